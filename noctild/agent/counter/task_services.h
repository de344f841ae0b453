// noctild::counter: what the process, host and agent tasks take from other modules: the
// identity, the host's processor and memory readings, the self and real-time-user meters, the
// container link's values, the send and text operations, the boot pack, the extension intake's
// active-state queries, the application-context collector and the live transactions. The running
// agent uses ProcessTaskServices(); tests give a fake (counter_testing.h), so that a task is
// driven alone and what it hands out is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/param_pack.h"

namespace noctild::trace {
class TraceContextManager;
}

namespace noctild::counter {

// Processor times of the whole host, seconds. Total holds neither guest time (user and nice
// already do).
struct SysCpuInfo {
  double Total = 0, User = 0, System = 0, Idle = 0, Nice = 0, Iowait = 0, Irq = 0, Softirq = 0,
         Steal = 0, Guest = 0, GuestNice = 0;
};

struct SysMemInfo {
  uint64_t VirtualTotal = 0, VirtualUsed = 0, VirtualFree = 0;
  double VirtualUsedPercent = 0;
  uint64_t SwapTotal = 0, SwapUsed = 0, SwapFree = 0;
  double SwapUsedPercent = 0;
};

struct AgentIdentity {
  int64_t pcode = 0;
  int32_t oid = 0;
  std::string oname;
  int32_t ip = 0;  // IPv4, most significant byte first
  int32_t public_ip = 0;
  std::string meter_ip;
};

// The container link's values (all 0 or empty outside container mode).
struct ContainerState {
  int32_t key = 0;  // CRC-32 of id; 0 while the id is unknown
  std::string id;
  float metering = 0;          // the node agent's last figure
  int64_t node_recv_time = 0;  // server time (ms) of the node agent's last reply; 0 before one
};

// One live transaction as the census sees it.
struct LiveTransaction {
  int64_t txid = 0;
  int64_t start_time = 0;  // ms, agent clock
  int64_t user_id = 0;     // WClientId
};

class TaskServices {
 public:
  virtual ~TaskServices() = default;

  virtual AgentIdentity Identity() = 0;

  // Host readings; nullopt when they cannot be read.
  virtual std::optional<SysCpuInfo> GetCPUTimes() = 0;
  virtual std::optional<SysMemInfo> GetSysMemInfo() = 0;
  // The used percentage of the disk mounted exactly at path; 0 when none is.
  virtual double GetSysDiskUsedPercent(const std::string& path) = 0;

  // The self meter and the real-time users.
  virtual void AddMeterSelfCpu(float percent) = 0;
  virtual void AddMeterSelfMem(int64_t kib) = 0;
  virtual void AddActiveMeterUsers(int64_t user_id) = 0;

  virtual ContainerState Container() = 0;

  // The normal send; the text dictionary's two entries.
  virtual void Send(tessel::pack::PackPtr pack) = 0;
  virtual void SendText(uint8_t kind, std::string_view text) = 0;
  virtual void AddHashText(uint8_t kind, int32_t hash, std::string_view text) = 0;
  // A copy of the boot information pack; nullptr before the boot stored one.
  virtual std::unique_ptr<tessel::pack::ParamPack> BootInfo() = 0;

  // The extension intake (languages other than PHP): starts the active-stack requests once;
  // asks every peer for its active-state counts; takes one answer (waits up to timeout_ms, ends
  // at once on a stop request; nothing after either).
  virtual void GetActiveStackDump() = 0;
  virtual void QueryActiveStats() = 0;
  virtual std::optional<std::vector<int16_t>> TakeActiveStats(int64_t timeout_ms,
                                                              std::stop_token stop) = 0;

  // The application-context statistics collector's Process (pack time, ms): it sends what ended
  // since its last send when more than a second passed since its previous call.
  virtual void AppCtxProcess(int64_t time) = 0;

  // visit for every live transaction under the tracing lock (the visit must take no lock but
  // its own leaf locks); then, with the lock released, the census ends lost ones.
  virtual void ForEachLive(const std::function<void(const LiveTransaction&)>& visit) = 0;
  // Ends a lost transaction (takes the tracing lock itself).
  virtual void RemoveLostContext(int64_t txid) = 0;
};

// The running agent's services: the host readings (noctild::sys; nullopt when the host could not
// be read), the self meter and the realtime users (package meter), the container registration's
// values (noctild::kube), the active-stack loop and the active-state query (noctild::active)
// with the intake's ActiveStatsChan, the process's application-context collector and tracing's
// table of live transactions. Never destroyed.
TaskServices& ProcessTaskServices();
// The same over another table of live transactions (tests; the manager outlives the services).
std::unique_ptr<TaskServices> NewProcessTaskServices(trace::TraceContextManager& live);

// v as a 64-bit integer, toward zero; 0 for NaN and infinities, saturated beyond the range.
int64_t FiniteToInt64(double v);

}  // namespace noctild::counter
