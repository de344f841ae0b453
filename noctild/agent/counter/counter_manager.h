// noctild::counter: the counter loop. Once per slot of server time (max(_counter_interval, 5000)
// ms, slots on multiples of the period) it builds a CounterPack1, lets the task list fill it and
// sends it; while the identity has no project code or object id it builds nothing.
//
// Threads: the loop runs on its own thread (Start/Stop). With `counter_timeout` the tasks of a
// turn run on a run thread of their own, at most one at a time: the run fills a pack of its own
// and, after every task, leaves a copy of it (as bytes) for the loop. At the time-out the loop
// sends that copy, the fields of the tasks that finished; the late run goes on with its own pack,
// which nobody sends, runs no further task and ends by itself. While it is alive, the next turns
// start no run and send the header only. A run's state is shared by the loop and the run thread
// (`Run::mu` guards the copy and the abandon mark); the tasks, clock and host outlive both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/counter/task.h"
#include "tessel/lang/pack/counter_pack.h"

namespace noctild::counter {

struct TaskEntry {
  std::string_view name;
  std::shared_ptr<Task> task;
};
using TaskList = std::vector<TaskEntry>;

// Makes the task of a name ("TaskTransaction", "TaskActiveStatShm", ...).
using TaskMaker = std::function<std::shared_ptr<Task>(std::string_view name)>;

// The task list in its fixed order for an application type, with the system task of container
// mode or of the host.
TaskList BuildTaskList(int32_t app_type, bool container_mode, const TaskMaker& make);

// Sets the pack's ApType to the application type (20, 21 and 22 as 6), then runs every task in
// order on the caller's thread. checkpoint, when given, is called once before the first task and
// after each task; when it answers false no further task runs.
void ExecuteTasks(tessel::pack::CounterPack1& pack, const TaskList& tasks,
                  const std::function<bool()>& checkpoint = {});

// Waits until the server-time slot of `period` ms that holds now has passed: first up to three
// whole seconds towards `next`, then in steps of 200 ms. False when stop was requested.
bool sleepx(CounterClock& clock, int64_t next, int64_t period, std::stop_token stop);

// The period: _counter_interval, at least 5000 ms.
int64_t CounterPeriod();

class CounterManager {
 public:
  // Reads the period and the start time (`last`) from the clock now. The clock and host must
  // outlive the manager.
  CounterManager(TaskList tasks, CounterClock& clock, CounterHost& host);
  // Stops the loop and waits for a run still alive.
  ~CounterManager();
  CounterManager(const CounterManager&) = delete;
  CounterManager& operator=(const CounterManager&) = delete;

  // Starts the loop thread (once).
  void Start();
  // Ends the loop at once (also in the middle of a wait) and joins it. A run still alive is left
  // to end by itself.
  void Stop();
  // Whether the loop has ended because `shutdown` was set.
  bool ShutDown() const;
  // Whether a time-out run of the tasks is still alive. On the thread that runs the turns.
  bool RunInFlight() const;

  // One turn: waits for the next slot, then builds, fills and sends the slot's pack. False when
  // stop was requested. Public for tests, which drive turns without the thread.
  bool Turn(std::stop_token stop = {});
  // What the loop does when `shutdown` is set: logs NC211-03 and clears the meters.
  void Shutdown();

  int64_t period() const { return period_; }

 private:
  struct Run;

  void Loop(std::stop_token stop);
  // Runs the tasks on a run thread and waits up to `timeout` ms; answers the pack to send.
  std::unique_ptr<tessel::pack::CounterPack1> RunWithTimeout(
      std::unique_ptr<tessel::pack::CounterPack1> pack, int32_t timeout, std::stop_token stop);
  // Whether a run is still alive; joins one that has ended.
  bool RunAlive();

  const std::shared_ptr<const TaskList> tasks_;
  CounterClock& clock_;
  CounterHost& host_;
  const int64_t period_;
  // The loop's (the thread running Turn).
  int64_t last_;
  int64_t next_;
  std::shared_ptr<Run> run_;
  std::thread run_thread_;

  std::jthread loop_;
  std::atomic<bool> shut_down_{false};
};

// Called once by the boot after the collector link is up: builds the process's task list for the
// agent's application type (starting the shared-block loop for PHP), starts the container client
// in container mode and starts the loop; returns at once. Later calls do nothing.
void StartCounterManager();
// At agent shutdown: ends the counter loop and closes the shared-block task. The manager itself
// is never destroyed.
void StopCounterManager();

}  // namespace noctild::counter
