// noctild::countertag: the tag counter loop. Once per slot of server time
// (max(tag_counter_interval, 5000) ms, read once at start; slots on multiples of the period) it
// gives every task of its list, in order, a fresh TagCountPack stamped with the identity, the
// period's start and the "oname" tag; each task sends it, sends packs of its own, or sends nothing.
// While the identity has no project code or object id, or tag_counter_enabled is off, a period does
// nothing.
//
// Waiting: three seconds after the previous period, then a look at the slot every 200 ms, so a
// period begins within 200 ms after its slot boundary, never before it.
//
// Threads: the loop runs on its own thread (Start/Stop; it keeps running after the agent's
// shutdown switch). Tasks run only on it, so their state needs no lock. Each task catches its own
// failures; the loop guards each turn as well.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/countertag/tag_host.h"
#include "tessel/lang/pack/tag_count_pack.h"

namespace noctild::countertag {

class Task {
 public:
  virtual ~Task() = default;
  virtual void process(std::unique_ptr<tessel::pack::TagCountPack> pack) = 0;
};

using TaskList = std::vector<std::shared_ptr<Task>>;

// tag_counter_interval, at least 5000 ms.
int64_t TagCounterPeriod();

// Waits for the next slot as the loop does; false when stop was requested.
bool WaitNextPeriod(counter::CounterClock& clock, int64_t period, std::stop_token stop);

class TagCounterManager {
 public:
  // Reads the period now. clock and host outlive the manager.
  TagCounterManager(TaskList tasks, counter::CounterClock& clock, TagHost& host);
  ~TagCounterManager();
  TagCounterManager(const TagCounterManager&) = delete;
  TagCounterManager& operator=(const TagCounterManager&) = delete;

  void Start();
  void Stop();
  // One period: waits for the next slot, then runs the tasks. False when stop was requested.
  bool Turn(std::stop_token stop = {});
  // The tasks of the slot that holds `now` (no wait).
  void RunTasks(int64_t now);
  int64_t period() const { return period_; }

 private:
  const TaskList tasks_;
  counter::CounterClock& clock_;
  TagHost& host_;
  const int64_t period_;
  std::jthread loop_;
};

// The process's task list in its fixed order: metering, status, gateway, performance counters,
// log collector.
TaskList BuildTagTaskList(TagHost& host, counter::CounterClock& clock, int32_t cpus);

// Called once by the boot: builds the task list and starts the loop; later calls do nothing.
void StartTagCounterManager();

}  // namespace noctild::countertag
