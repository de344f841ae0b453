/*
 * Runs two counter tasks, each inside GuardTask, so that a throw is logged and the counter loop
 * goes on. The first takes one reading of the clock and works in three steps: boot information
 * when next_time_ is reached, the container key on each turn that has one, then dictionary texts
 * when their interval has passed. Only the container key goes into the counter pack; the rest
 * leaves through TaskServices. The second hands the pack's time to the application-context
 * statistics.
 */
#include "noctild/agent/counter/task_agent_info.h"

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/task_guard.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::counter {

namespace {

using logutil::Infoln;
using logutil::Println;

constexpr int64_t kFirstResendMs = 300000;
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kNamesEveryMs = 300000;

constexpr uint8_t kTextObjectName = 13;
constexpr uint8_t kTextSpec = 53;
constexpr uint8_t kTextObjectKind = 57;
constexpr uint8_t kTextContainerId = 60;
constexpr uint8_t kTextObjectNode = 63;

}  // namespace

TaskAgentInfo::TaskAgentInfo(TaskServices& services, CounterClock& clock)
    : services_(services), clock_(clock), next_time_(clock.Now() + kFirstResendMs) {}

void TaskAgentInfo::process(tessel::pack::CounterPack1& pack) {
  GuardTask("NC321", "process Recover", [&] {
    const config::Config& cfg = config::GetConfig();
    const bool log = cfg.CounterLogEnabled;
    if (!cfg.CounterEnabledAgentInfo_) {
      if (log) Println("NC321-01", "Disable counter, agent info");
      return;
    }
    if (log) Println("NC321-02", "Start counter, agent info");
    const int64_t now = clock_.Now();
    if (now >= next_time_) {
      // Integer division rounds down to the full hour before one hour is added: 7500000 gives
      // 7200000 + 3600000 = 10800000. The time moves before BootInfo is called, so a null or
      // throwing call is not repeated until that hour.
      next_time_ = now / kHourMs * kHourMs + kHourMs;
      if (std::unique_ptr<tessel::pack::ParamPack> boot = services_.BootInfo()) {
        boot->Id = 2;
        boot->header.Time = now;
        Infoln("NC321-03", "CounterStaticAgentBootInfo", boot->ToString());
        services_.Send(std::move(boot));
      }
    }

    const ContainerState c = services_.Container();
    if (c.key != 0) {
      pack.ContainerKey = c.key;
      services_.SendText(kTextContainerId, c.id);
    }

    // The flag lets the first turn send whatever the clock reads, as last_name_sent_ starts at 0.
    if (!names_sent_ || now - last_name_sent_ >= kNamesEveryMs) {
      names_sent_ = true;
      last_name_sent_ = now;
      const AgentIdentity id = services_.Identity();
      if (!id.oname.empty()) services_.AddHashText(kTextObjectName, id.oid, id.oname);
      // A zero OKIND or ONODE is skipped, so no text is registered for it.
      if (cfg.OKIND != 0) services_.AddHashText(kTextObjectKind, cfg.OKIND, cfg.OKIND_NAME.Str());
      if (cfg.ONODE != 0) services_.AddHashText(kTextObjectNode, cfg.ONODE, cfg.ONODE_NAME.Str());
      if (!cfg.MtraceSpec.IsEmpty()) {
        services_.AddHashText(kTextSpec, cfg.MtraceSpecHash, cfg.MtraceSpec.Str());
      }
    }
  });
}

void TaskAppCtxStat::process(tessel::pack::CounterPack1& pack) {
  GuardTask("NC314-01", "TaskAppCtxStat.process Error", [&] {
    const config::Config& cfg = config::GetConfig();
    const bool enabled = cfg.AppContextEnabled;
    if (cfg.CounterLogEnabled)
      Println("NC314-02", enabled ? "Start AppContext" : "Disable AppContext");
    if (!enabled) return;
    services_.AppCtxProcess(pack.header.Time);
    if (cfg.CounterLogEnabled) {
      logutil::Printf("NC314-03", "AppCtxStat processed at time=%d", pack.header.Time);
    }
  });
}

}  // namespace noctild::counter
