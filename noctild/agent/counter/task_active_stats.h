// noctild::counter: TaskActiveStatsForPython, the live active-state counts of extensions of
// other languages (application types 2, 3 and 8). Each period sets ActiveStat to the sums of the
// answers gathered since the last query and schedules the next query 4 s later; so a period's
// values are the answers to the query sent 4 s after the period before.
//
// Threads: Start starts two threads: the receiver adds every answer of exactly five counts into
// the sums (others are dropped); the querier, every 100 ms, sends a due query after zeroing the
// sums. Both share the sums and the due time with process under mu_. Stop wakes and joins them.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <thread>

#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/counter/task.h"
#include "noctild/agent/counter/task_services.h"

namespace noctild::counter {

class TaskActiveStatsForPython final : public Task {
 public:
  TaskActiveStatsForPython(TaskServices& services, CounterClock& clock);
  ~TaskActiveStatsForPython() override;
  TaskActiveStatsForPython(const TaskActiveStatsForPython&) = delete;
  TaskActiveStatsForPython& operator=(const TaskActiveStatsForPython&) = delete;

  // init: starts the receiver and the querier (once).
  void Start();
  void Stop();
  void process(tessel::pack::CounterPack1& pack) override;

  // One receiver step and one querier step, for tests driving the task without its threads.
  void Receive(const std::vector<int16_t>& counts);
  void QueryIfDue();

 private:
  TaskServices& services_;
  CounterClock& clock_;
  std::mutex mu_;
  std::array<int16_t, 5> acc_{};  // guarded by mu_
  int64_t next_query_ = 0;        // guarded by mu_; 0 = none pending
  std::jthread receiver_, querier_;
};

}  // namespace noctild::counter
