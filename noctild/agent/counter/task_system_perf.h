// noctild::counter: the host tasks. TaskHeapMem (HeapTot = physical memory), TaskPackVersion
// (Version, and the heap figures in KiB for version 0), TaskSystemPerf (the host's processor
// shares over the period, memory, swap and disk percentages, CpuCores, HostIp) and, in container
// mode, TaskSystemPerfKube (the master agent's metering value).
//
// TaskSystemPerf needs one period for its baseline: the first period sets no processor figure.
// Its total is the sum of the differences of user, system, iowait, irq, steal, idle, nice and
// softirq; guest time is not added, since user and nice already hold it.
#pragma once

#include <cstdint>
#include <optional>

#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/counter/task.h"
#include "noctild/agent/counter/task_services.h"

namespace noctild::counter {

class TaskHeapMem final : public Task {
 public:
  explicit TaskHeapMem(TaskServices& services) : services_(services) {}
  void process(tessel::pack::CounterPack1& pack) override;

 private:
  TaskServices& services_;
};

class TaskPackVersion final : public Task {
 public:
  void process(tessel::pack::CounterPack1& pack) override;
};

class TaskSystemPerf final : public Task {
 public:
  // services and clock outlive the task; cpus: the logical processors counted at start.
  TaskSystemPerf(TaskServices& services, CounterClock& clock, int32_t cpus);
  void process(tessel::pack::CounterPack1& pack) override;
  // Zeroes the processor, memory and disk fields.
  static void clear(tessel::pack::CounterPack1& pack);

 private:
  TaskServices& services_;
  CounterClock& clock_;
  const int32_t cpus_;
  std::optional<SysCpuInfo> old_cpu_times_;  // the counter thread's
  int64_t old_time_ = 0;
};

class TaskSystemPerfKube final : public Task {
 public:
  TaskSystemPerfKube(TaskServices& services, CounterClock& clock, int32_t cpus)
      : services_(services), clock_(clock), cpus_(cpus) {}
  void process(tessel::pack::CounterPack1& pack) override;
  static void clear(tessel::pack::CounterPack1& pack) { TaskSystemPerf::clear(pack); }

 private:
  TaskServices& services_;
  CounterClock& clock_;
  const int32_t cpus_;
  float last_metering_ = 0;  // the counter thread's
};

}  // namespace noctild::counter
