// noctild::counter: TaskActiveTranCount, the census of the live transactions. Each period it
// counts every live transaction into ActSvcCount and, by age, into ActSvcSlice (normal below
// trace_active_transaction_slow_time, slow below trace_active_transaction_very_slow_time, else
// very slow), refreshes the real-time user of each, and ends as lost every transaction older
// than trace_active_transaction_lost_time (still counted this period).
//
// Lock order: the walk runs under the tracing lock and refreshes users inside it (tracing lock,
// then the users' lock, as tracing's own start does); the lost transactions are ended after the
// lock is released, since ending one takes it again.
#pragma once

#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/counter/task.h"
#include "noctild/agent/counter/task_services.h"

namespace noctild::counter {

class TaskActiveTranCount final : public Task {
 public:
  // Starts the extensions' active-stack requests for application types other than 4, 8, 21 and
  // 23. services and clock outlive the task.
  TaskActiveTranCount(TaskServices& services, CounterClock& clock);
  void process(tessel::pack::CounterPack1& pack) override;

 private:
  TaskServices& services_;
  CounterClock& clock_;
};

}  // namespace noctild::counter
