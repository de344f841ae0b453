/*
 * Starts the agent's workers in a fixed order and reports once what the agent runs on.
 * BootWindowsService drives a BootSteps object; once the link is connected it takes an
 * AgentInfoSource from it, and sendAgentInfo turns that source into a pack that is logged, sent
 * and kept for the counter module. The build's version texts are shared between threads behind one
 * mutex, while the pack also reads and writes the process environment.
 */
#include "noctild/agent/boot/boot.h"

#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/boot_info.h"
#include "noctild/agent/secure/process_host.h"
#include "noctild/dotnet/dotnet.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/env/env.h"
#include "tessel/util/dateutil/clock.h"
#include "tessel/util/openstack/openstack.h"

namespace noctild::boot {

namespace {

namespace env = platform::env;

std::mutex g_version_mu;               // a leaf
std::string g_version = "1.0.0";       // guarded by g_version_mu
std::string g_buildno = "1575015397";  // guarded by g_version_mu

// These types report framework and runtime versions in place of the agent version and build
// number.
bool IsDotnet(int16_t app_type) {
  return app_type == 7 || app_type == 22;
}

}  // namespace

void SetVersion(std::string_view version, std::string_view buildno) {
  std::lock_guard<std::mutex> g(g_version_mu);
  g_version = version;
  g_buildno = buildno;
}

// The copy is made while the lock is held, so the caller's text stays unaffected by a later
// SetVersion.
std::string AgentVersion() {
  std::lock_guard<std::mutex> g(g_version_mu);
  return g_version;
}

std::string BuildNo() {
  std::lock_guard<std::mutex> g(g_version_mu);
  return g_buildno;
}

AgentInfoSource BootSteps::AgentInfo() {
  return ProcessAgentInfoSource();
}

// The clock, runtime version and cloud check are passed as callables, so nothing is asked until
// the pack is built or sent, and the runtime version is asked only for types 7 and 22.
AgentInfoSource ProcessAgentInfoSource() {
  config::Config& conf = config::GetConfig();
  // Holding one snapshot makes pcode, oid and oname come from the same identity object.
  const std::shared_ptr<const secure::Identity> id = secure::GetSecurityMaster().Snapshot();
  AgentInfoSource s;
  s.app_type = conf.AppType;
  s.home = config::GetNoctilHome();
  s.pcode = id->pcode;
  s.oid = id->oid;
  s.okind = conf.OKIND;
  s.onode = conf.ONODE;
  s.oname = id->oname;
  s.pid = ::getpid();
  s.now = [] { return tessel::dateutil::Now(); };
  s.host = &platform::host::SystemHostInfo();
  s.runtime_version = [] { return dotnet::GetDotnetRuntimeVersion(); };
  s.is_kic = [] { return tessel::openstack::IsKIC(); };
  return s;
}

// The order of the Put calls is the order of the keys in the pack, which the boot test compares in
// full.
std::unique_ptr<tessel::pack::ParamPack> BuildAgentInfo(const AgentInfoSource& source) {
  platform::host::HostInfo& host = *source.host;
  auto p = std::make_unique<tessel::pack::ParamPack>();
  p->Id = AGENT_BOOT_ENV;
  p->header.Pcode = source.pcode;
  p->header.Oid = source.oid;
  p->header.Okind = source.okind;
  p->header.Onode = source.onode;
  p->header.Time = source.now();

  const int16_t t = source.app_type;
  // Types 4 and 8 give the agent's own version, the .NET types the tracer's, and the rest, such as
  // type 3, whatever NOCTIL_VERSION holds.
  if (t == 4 || t == 8) {
    p->PutString("noctil.version", AgentVersion());
  } else if (IsDotnet(t)) {
    p->PutString("noctil.version", dotnet::GetTraceVersion(host));
  } else {
    p->PutString("noctil.version", env::Get("NOCTIL_VERSION"));
  }
  if (IsDotnet(t)) {
    p->PutString("framework.version", dotnet::GetDotnetVersion(host));
    p->PutString("runtime.version", source.runtime_version());
  } else {
    p->PutString("noctil.agent_version", AgentVersion());
    p->PutString("noctil.agent_buildno", BuildNo());
  }
  p->PutString("noctil.home", source.home);
  env::Set("noctil.starttime", std::to_string(source.now()));
  p->PutString("noctil.starttime", env::Get("noctil.starttime"));
  p->PutString("noctil.oname", source.oname);
  for (const char* name : {"noctil.name", "noctil.ip", "noctil.port", "noctil.hostname",
                           "noctil.type", "noctil.process"}) {
    p->PutString(name, env::Get(name));
  }
  p->PutString("noctil.pid", std::to_string(source.pid));
  p->PutString("os.arch", platform::host::ArchName());
  p->PutString("os.name", "linux");
  p->PutString("os.productname", dotnet::GetOSProductName(host));
  p->PutString("os.buildnumber", dotnet::GetOSCurrentBuildNumber(host));
  p->PutString("os.cpucore", std::to_string(host.UsableCpuCount()));
  p->PutString("os.cpuvendor", host.CpuModel().value_or(""));
  const int64_t memory = host.PhysicalMemoryBytes();
  // A size of 0 is logged but does not stop the pack: os.memory is then sent as "0".
  if (memory == 0) logutil::Println("NC846", " GetMemorySize Recover");
  p->PutString("os.memory", std::to_string(memory));
  return p;
}

void sendAgentInfo(BootSteps& steps, const AgentInfoSource& source) {
  std::unique_ptr<tessel::pack::ParamPack> pack = BuildAgentInfo(source);
  logutil::Infoln("NC002", " Agent boot info\n" + pack->ToString());
  if (source.is_kic()) {
    pack->PutString("CLOUD_PLATFORM", "kic");
    env::Set("CLOUD_PLATFORM", "kic");
  }
  // The link owns what it is handed, so it gets a copy and this pack remains usable for the next
  // line.
  steps.SendSecureFlush(counter::CopyParamPack(*pack));
  counter::SetCounterStaticAgentBootInfo(*pack);
}

void BootWindowsService(std::stop_token stop, BootSteps& steps) {
  try {
    config::GetConfig();
    steps.StartProfileSender();
    // Leaving here skips StopCounter too, as the counter loop has not been started yet.
    if (!steps.StartNet() || stop.stop_requested()) return;
    steps.StartUdp();
    sendAgentInfo(steps, steps.AgentInfo());
    steps.StartControlHandler();
    steps.StartCounter();
    steps.StartTagCounter();
    steps.StartPprof();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> g(mu);
    // The predicate never holds and nobody notifies this local variable, so only the stop request
    // ends the wait; a spurious wake-up goes back to waiting.
    cv.wait(g, stop, [] { return false; });
    g.unlock();
    steps.StopCounter();
  } catch (...) {
    logutil::Println("NC001", " Recover", std::current_exception());
  }
}

}  // namespace noctild::boot
