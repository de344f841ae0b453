// noctild::counter: the realtime-users task. Once per period it takes the realtime-users meter's
// sketch and sends it as a RealtimeUserPack stamped with the counter pack's time; the counter
// pack itself gets nothing.
//
// Threads: `process` runs on the counter thread (or the run thread of a counter time-out).
#pragma once

#include <memory>

#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/counter/meter/meter_users.h"
#include "noctild/agent/counter/task.h"

namespace noctild::counter {

class TaskRealtimeUser final : public Task {
 public:
  // Both must outlive the task.
  TaskRealtimeUser(meter::MeterUsers& meter, CounterHost& host) : meter_(meter), host_(host) {}
  void process(tessel::pack::CounterPack1& pack) override;

 private:
  void fill(const tessel::pack::CounterPack1& pack);
  meter::MeterUsers& meter_;
  CounterHost& host_;
};

// Builds the task after a first walk of the meter (it forgets the ids already out of the think
// time); a failure of that walk is logged (NC362) and the task is built all the same.
std::shared_ptr<TaskRealtimeUser> NewTaskRealtimeUser(meter::MeterUsers& meter, CounterHost& host);

}  // namespace noctild::counter
