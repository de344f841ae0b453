/*
 * Connects the counter tasks to the process-wide modules: each call is forwarded to the module
 * that owns the data, and its result is copied into the plain structs the tasks know. The
 * adapter's only state is an optional pointer to a table of live transactions, so two instances
 * differ only in which table they walk. A number helper at the end turns doubles into 64-bit
 * integers without an out-of-range cast.
 */
#include "noctild/agent/counter/task_services.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "noctild/agent/active/active_stack.h"
#include "noctild/agent/active/udp/queries.h"
#include "noctild/agent/appctx/app_ctx_stat_collector.h"
#include "noctild/agent/counter/boot_info.h"
#include "noctild/agent/counter/meter/meter_self.h"
#include "noctild/agent/counter/meter/meter_users.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/agent/data/text_dictionary.h"
#include "noctild/agent/kube/kube_client.h"
#include "noctild/agent/secure/process_host.h"
#include "noctild/agent/trace/trace_context_manager.h"
#include "noctild/extension/active_stats_channel.h"
#include "noctild/util/sys/host_metrics.h"

namespace noctild::counter {

namespace {

class ProcessServices final : public TaskServices {
 public:
  // live: null for the process's table (made on first use).
  explicit ProcessServices(trace::TraceContextManager* live) : live_(live) {}

  AgentIdentity Identity() override {
    // All the fields are copied from this one snapshot, so they belong together even if the
    // identity changes meanwhile.
    const auto id = secure::GetSecurityMaster().Snapshot();
    return AgentIdentity{id->pcode, id->oid, id->oname, id->ip, id->public_ip, id->meter_ip};
  }

  // The host readings: none when the host could not be read.
  std::optional<SysCpuInfo> GetCPUTimes() override {
    const sys::Reading<sys::SysCpuInfo> r = sys::GetCPUTimes();
    if (!r.ok()) return std::nullopt;
    const sys::SysCpuInfo& c = r.value;
    // The initializer goes by position and must follow the field order of counter::SysCpuInfo. All
    // the fields are doubles, so two swapped ones would still compile.
    return SysCpuInfo{c.Total, c.User,    c.System, c.Idle,  c.Nice,     c.Iowait,
                      c.Irq,   c.Softirq, c.Steal,  c.Guest, c.GuestNice};
  }
  std::optional<SysMemInfo> GetSysMemInfo() override {
    const sys::Reading<sys::SysMemInfo> r = sys::GetSysMemInfo();
    if (!r.ok()) return std::nullopt;
    const sys::SysMemInfo& m = r.value;
    return SysMemInfo{m.VirtualTotal, m.VirtualUsed, m.VirtualFree, m.VirtualUsedPercent,
                      m.SwapTotal,    m.SwapUsed,    m.SwapFree,    m.SwapUsedPercent};
  }
  double GetSysDiskUsedPercent(const std::string& path) override {
    return sys::GetSysDiskUsedPercent(path);
  }

  // The self meter and the realtime users.
  void AddMeterSelfCpu(float percent) override {
    meter::GetInstanceMeterSelf().AddMeterSelfCpu(percent);
  }
  void AddMeterSelfMem(int64_t kib) override { meter::GetInstanceMeterSelf().AddMeterSelfMem(kib); }
  void AddActiveMeterUsers(int64_t user_id) override {
    meter::GetMeterUsers().AddActiveMeterUsers(user_id);
  }

  // The container registration's values: each is one word, written whole by its client thread.
  ContainerState Container() override {
    const kube::NodeFigures& f = kube::Figures();
    return ContainerState{kube::ContainerKey(), kube::ContainerId(), f.Metering.load(),
                          f.NodeRecvTime.load()};
  }

  void Send(tessel::pack::PackPtr pack) override { data::Send(std::move(pack)); }
  void SendText(uint8_t kind, std::string_view text) override { data::SendText(kind, text); }
  void AddHashText(uint8_t kind, int32_t hash, std::string_view text) override {
    data::AddHashText(kind, hash, text);
  }
  std::unique_ptr<tessel::pack::ParamPack> BootInfo() override {
    return CounterStaticAgentBootInfo();
  }

  // The intake's requests to the extensions and the channel their counts come back on.
  void GetActiveStackDump() override { active::GetActiveStackDump(); }
  void QueryActiveStats() override { active::QueryActiveStats(); }
  std::optional<std::vector<int16_t>> TakeActiveStats(int64_t timeout_ms,
                                                      std::stop_token stop) override {
    // An empty result covers both a timeout and a stop request; a caller that must tell them apart
    // has to look at its stop token.
    const std::optional<extension::ActiveStatsCounts> counts =
        extension::GetActiveStatsChan().TakeFor(std::chrono::milliseconds(timeout_ms), stop);
    if (!counts) return std::nullopt;
    return std::vector<int16_t>(counts->begin(), counts->end());
  }

  void AppCtxProcess(int64_t time) override {
    appctx::GetIntanceAppCtxStatCollector().Process(time);
  }

  void ForEachLive(const std::function<void(const LiveTransaction&)>& visit) override {
    // Each visit gets a temporary holding three copied values, so the visitor may keep a copy of
    // it but not the reference.
    Live().ForEachContext([&](const trace::TraceContext& c) {
      visit(LiveTransaction{c.Txid, c.StartTime, c.WClientId});
    });
  }
  void RemoveLostContext(int64_t txid) override { Live().RemoveLostContext(txid); }

 private:
  // Looks the table up on each call instead of in the constructor, so building the services does
  // not create the process's table.
  trace::TraceContextManager& Live() {
    return live_ != nullptr ? *live_ : trace::GetTraceContextManager();
  }
  // Not owned. Null selects the process's table, and the choice is fixed for the object's life.
  trace::TraceContextManager* const live_;
};

}  // namespace

TaskServices& ProcessTaskServices() {
  // The local static is initialized once even when several threads make the first call. Since the
  // object is never deleted, threads still running during exit can go on using it.
  static TaskServices* const s = new ProcessServices(nullptr);  // leaked: used until exit
  return *s;
}

// Only the two live-transaction calls go to the given table; the meters, sends and host readings
// remain those of the process.
std::unique_ptr<TaskServices> NewProcessTaskServices(trace::TraceContextManager& live) {
  return std::make_unique<ProcessServices>(&live);
}

// The range is checked before the cast because converting a double that does not fit is undefined
// behaviour. For example, 2.9 gives 2, -2.9 gives -2 and 1e19 gives the largest int64_t.
int64_t FiniteToInt64(double v) {
  if (!std::isfinite(v)) return 0;
  // The largest int64_t, 2^63 - 1, has no exact double and would round up to 2^63, so comparing
  // with it would let 2^63 itself reach the cast.
  constexpr double kMax = 9.2233720368547748e18;  // below 2^63, exactly representable
  if (v >= kMax) return std::numeric_limits<int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace noctild::counter
