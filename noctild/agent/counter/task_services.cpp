#include "noctild/agent/counter/task_services.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>

#include "noctild/agent/counter/boot_info.h"
#include "noctild/agent/counter/meter/meter_self.h"
#include "noctild/agent/counter/meter/meter_users.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/agent/data/text_dictionary.h"
#include "noctild/agent/secure/process_host.h"
#include "noctild/agent/trace/trace_context_manager.h"
#include "noctild/util/sys/host_metrics.h"

namespace noctild::counter {

namespace {

class ProcessServices final : public TaskServices {
 public:
  // live: null for the process's table (made on first use).
  explicit ProcessServices(trace::TraceContextManager* live) : live_(live) {}

  AgentIdentity Identity() override {
    const auto id = secure::GetSecurityMaster().Snapshot();
    return AgentIdentity{id->pcode, id->oid, id->oname, id->ip, id->public_ip, id->meter_ip};
  }

  // The host readings: none when the host could not be read.
  std::optional<SysCpuInfo> GetCPUTimes() override {
    const sys::Reading<sys::SysCpuInfo> r = sys::GetCPUTimes();
    if (!r.ok()) return std::nullopt;
    const sys::SysCpuInfo& c = r.value;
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

  // Stand-in until the container link is in the tree.
  ContainerState Container() override { return {}; }

  void Send(tessel::pack::PackPtr pack) override { data::Send(std::move(pack)); }
  void SendText(uint8_t kind, std::string_view text) override { data::SendText(kind, text); }
  void AddHashText(uint8_t kind, int32_t hash, std::string_view text) override {
    data::AddHashText(kind, hash, text);
  }
  std::unique_ptr<tessel::pack::ParamPack> BootInfo() override {
    return CounterStaticAgentBootInfo();
  }

  // Stand-ins until the intake's text requests are in the tree: nothing is asked, nothing comes.
  void GetActiveStackDump() override {}
  void QueryActiveStats() override {}
  std::optional<std::vector<int16_t>> TakeActiveStats(int64_t timeout_ms,
                                                      std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> g(mu);
    cv.wait_for(g, stop, std::chrono::milliseconds(timeout_ms), [] { return false; });
    return std::nullopt;
  }

  // Stand-in until the application-context collector is in the tree.
  void AppCtxProcess(int64_t) override { app_ctx.fetch_add(1, std::memory_order_relaxed); }

  void ForEachLive(const std::function<void(const LiveTransaction&)>& visit) override {
    Live().ForEachContext([&](const trace::TraceContext& c) {
      visit(LiveTransaction{c.Txid, c.StartTime, c.WClientId});
    });
  }
  void RemoveLostContext(int64_t txid) override { Live().RemoveLostContext(txid); }

  std::atomic<int64_t> app_ctx{0};

 private:
  trace::TraceContextManager& Live() {
    return live_ != nullptr ? *live_ : trace::GetTraceContextManager();
  }
  trace::TraceContextManager* const live_;
};

}  // namespace

TaskServices& ProcessTaskServices() {
  static TaskServices* const s = new ProcessServices(nullptr);  // leaked: used until exit
  return *s;
}

std::unique_ptr<TaskServices> NewProcessTaskServices(trace::TraceContextManager& live) {
  return std::make_unique<ProcessServices>(&live);
}

int64_t FiniteToInt64(double v) {
  if (!std::isfinite(v)) return 0;
  constexpr double kMax = 9.2233720368547748e18;  // below 2^63, exactly representable
  if (v >= kMax) return std::numeric_limits<int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace noctild::counter
