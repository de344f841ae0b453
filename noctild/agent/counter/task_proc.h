// noctild::counter: TaskProc, the monitored application's processes (app_process_name) and the
// agent's own process: CpuProc (percent of all processors), HeapUse (bytes), Cputime (processor
// ms used per second), and the agent's CPU and memory for the self meter.
//
// Two readings: the process list with rates (default), and the direct process-table reading
// (process_psutil_enabled) through a ProcessCache, which a rebuild thread fills. Processor time
// per pid is compared with the previous period's; a pid whose counter went down adds 0. Rates
// divide by the monotonic ms between the readings; without a positive interval a period gives no
// rate figure (and nothing non-finite reaches the pack).
//
// Threads: process runs on the counter thread. At most one cache rebuild runs at a time, on its
// own thread, filling the cache that later readings use (the cache locks itself); the task joins
// it when it is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "noctild/agent/counter/task.h"
#include "noctild/agent/counter/task_services.h"
#include "noctild/util/sys/process_info.h"

namespace noctild::counter {

class TaskProc final : public Task {
 public:
  // probe and services outlive the task; mono_ms is a monotonic clock; cpus the logical
  // processors counted at start.
  TaskProc(sys::ProcessProbe& probe, TaskServices& services, std::function<int64_t()> mono_ms,
           int32_t cpus);
  ~TaskProc() override;
  TaskProc(const TaskProc&) = delete;
  TaskProc& operator=(const TaskProc&) = delete;

  void process(tessel::pack::CounterPack1& pack) override;

  sys::ProcessReadings processInfoOld(std::string_view name);
  sys::ProcessReadings processInfoPsutil(std::string_view name);
  // Starts a rebuild of the cache unless one is running.
  void initCacheFullAsync(std::string name);

  // For tests: waits until no rebuild runs.
  void WaitForRebuild();
  sys::ProcessCache& cache() { return cache_; }

 private:
  sys::ProcessProbe& probe_;
  TaskServices& services_;
  const std::function<int64_t()> mono_ms_;
  const int32_t num_cpu_;

  // The counter thread's.
  bool has_old_ = false;
  int64_t old_time_ = 0;
  std::map<int32_t, double> old_cpu_time_;
  double old_self_cpu_time_ = 0;
  int32_t last_process_cache_reset_ = 0;

  sys::ProcessCache cache_;
  std::atomic<bool> rebuilding_{false};
  std::thread rebuild_;  // the counter thread's (started and joined there, or in ~TaskProc)
};

}  // namespace noctild::counter
