// The running agent's bindings of the commands.
//
// Stand-ins, until their modules are in the tree: the relay of requests to the extensions, the
// active-transaction map, and the agent's self-statistics (its nine series, empty).
#include "noctild/agent/control/control.h"
#include "noctild/agent/counter/boot_info.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/agent/topology/status_detector.h"
#include "noctild/dotnet/dotnet.h"
#include "noctild/net/link.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/util/cmdutil/cmdutil.h"

namespace noctild::control {

namespace {

std::shared_ptr<tessel::value::MapValue> SelfStat() {
  auto m = tessel::value::NewMapValue();
  for (const char* k : {"packetTime", "packet", "packetMax", "cpuTime", "cpu", "cpuMax", "memTime",
                        "mem", "memMax"}) {
    m->Put(k, tessel::value::NewListValue());
  }
  return m;
}

}  // namespace

ControlServices ProcessServices() {
  ControlServices s;
  s.start_receiver = [] { net::GetLink().InitReceiver(); };
  s.take = [](int64_t timeout_ms, std::stop_token stop) {
    return net::GetLink().GetRecvBuffer().Take(timeout_ms, stop);
  };
  s.send_response = [](std::unique_ptr<tessel::pack::ParamPack> p) {
    data::SendResponse(std::move(p));
  };
  s.send_udp_session = [](int32_t, int64_t, int64_t, int64_t) {};
  s.active_transactions = [] { return tessel::value::NewMapValue(); };
  s.agent_stat = SelfStat;
  s.boot_info = [] { return counter::CounterStaticAgentBootInfo(); };
  s.php_info = [] { return tessel::cmdutil::GetPHPInfo(); };
  s.php_modules = [] { return tessel::cmdutil::GetPHPModuleInfo(); };
  s.framework_version = [] { return dotnet::GetDotnetVersion(); };
  s.iis_version = [] { return dotnet::GetIISVersion(); };
  s.dotnet_modules = [](std::stop_token stop) { return dotnet::CollectModuleDependencies(stop); };
  s.topology = [] { return topology::StatusDetector().Process()->ToBytes(); };
  return s;
}

}  // namespace noctild::control
