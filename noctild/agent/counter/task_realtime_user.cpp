/*
 * Sends the meter's user sketch in a pack of its own on each turn that both switches allow. The
 * counter pack is only read, for its header, so both packs carry the same one; the sketch leaves
 * through the host. GuardTask logs a throw from any of these steps.
 */
#include "noctild/agent/counter/task_realtime_user.h"

#include <exception>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/task_guard.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/realtime_user_pack.h"

namespace noctild::counter {

using logutil::Println;

void TaskRealtimeUser::process(tessel::pack::CounterPack1& pack) {
  GuardTask("NC361", "process Recover", [&] { fill(pack); });
}

void TaskRealtimeUser::fill(const tessel::pack::CounterPack1& pack) {
  const config::Config& cfg = config::GetConfig();
  if (!cfg.RealtimeUserEnabled) {
    if (cfg.CounterLogEnabled) Println("NC361-02", "Disable RealtimeUserEnabled");
    return;
  }
  if (!cfg.CounterEnabledUser_) {
    if (cfg.CounterLogEnabled) Println("NC361-01", "Disable counter, user");
    return;
  }
  if (cfg.CounterLogEnabled) Println("NC361-03", "Start counter, user");
  const tessel::hll::HyperLogLog sketch = meter_.GetRealtimeUsers();
  auto out = std::make_unique<tessel::pack::RealtimeUserPack>();
  out->header = pack.header;
  out->Logbits = sketch.GetBytes();
  host_.Send(std::move(out));
}

// Reads the sketch once and discards it; a std::exception from that read is logged and the task is
// still created.
std::shared_ptr<TaskRealtimeUser> NewTaskRealtimeUser(meter::MeterUsers& meter, CounterHost& host) {
  try {
    meter.GetRealtimeUsers();
  } catch (const std::exception& e) {
    Println("NC362", "NewTaskRealtimeUser Recover", e.what());
  }
  return std::make_shared<TaskRealtimeUser>(meter, host);
}

}  // namespace noctild::counter
