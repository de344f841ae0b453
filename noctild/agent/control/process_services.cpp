// The running agent's bindings of the commands: the link's received packs and replies, the relay
// of requests to the extensions (extension::SendUdpSession: UDP only, from the intake's listening
// socket to every peer it has heard from), the live transactions (active::ActiveStacks), the self
// meter's statistics (meter::MeterSelf), the boot information, the interpreter's pages, the .NET
// readings and the topology node.
//
// Each binding runs on the command thread, which holds no lock when it calls one: the relay copies
// the peer list under the list's lock, the live list holds ctxLock only while it reads, the
// statistics hold the meter's lock only while they copy.
#include "noctild/agent/control/control.h"

#include "noctild/agent/active/active_stack.h"
#include "noctild/agent/counter/boot_info.h"
#include "noctild/agent/counter/meter/meter_self.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/agent/topology/status_detector.h"
#include "noctild/dotnet/dotnet.h"
#include "noctild/extension/requests.h"
#include "noctild/net/link.h"
#include "tessel/util/cmdutil/cmdutil.h"

namespace noctild::control {

ControlServices ProcessServices(ProcessModules modules) {
  ControlServices s;
  s.start_receiver = [] { net::GetLink().InitReceiver(); };
  s.take = [](int64_t timeout_ms, std::stop_token stop) {
    return net::GetLink().GetRecvBuffer().Take(timeout_ms, stop);
  };
  s.send_response = [](std::unique_ptr<tessel::pack::ParamPack> p) {
    data::SendResponse(std::move(p));
  };
  s.send_udp_session = [session = modules.session](int32_t code, int64_t argument,
                                                   std::span<const int64_t> numbers) {
    if (session != nullptr) {
      extension::SendUdpSession(*session, code, argument, numbers);
    } else {
      extension::SendUdpSession(code, argument, numbers);
    }
  };
  s.active_transactions = [stacks = modules.stacks] {
    return (stacks != nullptr ? *stacks : active::GetActiveStacks()).GetActiveTxList();
  };
  s.agent_stat = [self = modules.self] {
    return (self != nullptr ? *self : meter::GetInstanceMeterSelf()).GetMeterSelfStat();
  };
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
