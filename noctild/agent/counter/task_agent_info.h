// noctild::counter: TaskAgentInfo re-sends the agent's identity: the boot information pack five
// minutes after start and then at every full hour of server time, the container key and id in
// container mode, and at most every five minutes the dictionary texts of the object name (13),
// kind (57), node (63) and distributed-trace spec (53). TaskAppCtxStat drives the
// application-context statistics once per period.
#pragma once

#include <cstdint>

#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/counter/task.h"
#include "noctild/agent/counter/task_services.h"

namespace noctild::counter {

class TaskAgentInfo final : public Task {
 public:
  // The first re-send is due 300000 ms after construction.
  TaskAgentInfo(TaskServices& services, CounterClock& clock);
  void process(tessel::pack::CounterPack1& pack) override;

  int64_t nextTime() const { return next_time_; }

 private:
  TaskServices& services_;
  CounterClock& clock_;
  int64_t next_time_;           // the counter thread's
  int64_t last_name_sent_ = 0;  // the counter thread's; 0 = never
  bool names_sent_ = false;
};

class TaskAppCtxStat final : public Task {
 public:
  explicit TaskAppCtxStat(TaskServices& services) : services_(services) {}
  void process(tessel::pack::CounterPack1& pack) override;

 private:
  TaskServices& services_;
};

}  // namespace noctild::counter
