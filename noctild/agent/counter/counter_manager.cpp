/*
 * Runs a periodic loop that, once per time slot, builds a counter pack, has a fixed list of tasks
 * fill it and hands it to the host. Loop repeats Turn, which waits in sleepx for the slot to
 * change, stamps the header and runs the tasks, either on the loop thread or, with a time-out set,
 * on a second one. That thread and the loop share one Run, whose mutex guards the byte copy left
 * after each task and the mark that ends the run early. StartCounterManager wires up the process's
 * tasks; StopCounterManager ends the loop before closing the tasks kept for that.
 */
#include "noctild/agent/counter/counter_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "noctild/agent/active/udp/queries.h"
#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/meter/meter_service.h"
#include "noctild/agent/counter/task_active_stat_shm.h"
#include "noctild/agent/counter/task_active_stats.h"
#include "noctild/agent/counter/task_active_tran_count.h"
#include "noctild/agent/counter/task_agent_info.h"
#include "noctild/agent/counter/task_calls.h"
#include "noctild/agent/counter/task_proc.h"
#include "noctild/agent/counter/task_realtime_user.h"
#include "noctild/agent/counter/task_system_perf.h"
#include "noctild/agent/counter/task_transaction.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/proc/process_reader.h"
#include "tessel/io/io_error.h"

namespace noctild::counter {

namespace {

using logutil::Infoln;
using logutil::Println;
using tessel::pack::CounterPack1;

constexpr int64_t kMinPeriodMs = 5000;
constexpr int64_t kFirstWaitMaxMs = 3000;
// Bounds how late a turn notices the boundary: about one step, plus whatever the sleep itself
// overshoots.
constexpr int64_t kPollMs = 200;
// After a turn failed, the loop waits this long before the next one, so a failure that repeats
// at once cannot spin the thread.
constexpr int64_t kFailurePauseMs = 1000;

// Rounds down to a multiple of `period`, which must be positive. In C++ the remainder of a
// negative t is negative, so it is lifted first: t = -1 with period 5000 gives r = 4999 and slot
// -5000, while t = 12345 gives 10000.
int64_t SlotStart(int64_t t, int64_t period) {
  int64_t r = t % period;
  if (r < 0) r += period;
  return t - r;
}

int16_t ReportedApType(int32_t app_type) {
  return static_cast<int16_t>(app_type >= 20 && app_type <= 22 ? 6 : app_type);
}

// A name the list builder does not know: a task that sets nothing.
class PendingTask final : public Task {
 public:
  void process(CounterPack1&) override {}
};

void LogExecuteFailure(const CounterPack1& pack, std::string_view what) {
  Println("NC300-01", "ExecuteTasks t=", pack.header.Time, ", Recover ", what);
}

// ExecuteTasks under the guard that keeps a failure escaping it from the loop.
void GuardedExecute(CounterPack1& pack, const TaskList& tasks,
                    const std::function<bool()>& checkpoint) {
  // On a run thread an escaping exception would terminate the process; on the loop thread it would
  // leave Turn before the pack is sent. Whatever the tasks wrote before the throw stays in the
  // pack.
  try {
    ExecuteTasks(pack, tasks, checkpoint);
  } catch (const std::exception& e) {
    LogExecuteFailure(pack, e.what());
  } catch (...) {
    LogExecuteFailure(pack, "unknown failure");
  }
}

void LogTimeout(int32_t timeout, int64_t time) {
  Println("NC300", "Counter timeout conf=", timeout, ", t=", time);
}

void LogTurnFailure(std::string_view what) {
  Println("NC300-02", "CounterManager Recover ", what);
}

// The pack of the bytes a run left; the header fields of `header` when they do not read back.
std::unique_ptr<CounterPack1> PackOfBytes(const tessel::io::Bytes& bytes,
                                          const CounterPack1& header) {
  try {
    tessel::pack::PackPtr p = tessel::pack::ToPack(bytes);
    if (auto* counter = dynamic_cast<CounterPack1*>(p.get())) {
      // Ownership moves only after the cast has succeeded; without the release both pointers would
      // delete the pack. A pack of another type stays with `p` and is freed there.
      p.release();
      return std::unique_ptr<CounterPack1>(counter);
    }
  } catch (const tessel::io::ReadError&) {
  }
  auto pack = tessel::pack::NewCounterPack1();
  pack->header = header.header;
  pack->ApType = header.ApType;
  pack->Duration = header.Duration;
  pack->CollectIntervalMs = header.CollectIntervalMs;
  return pack;
}

}  // namespace

// List order is run order, so it also decides what a timed-out turn can report: only fields of
// tasks placed before the slow one. Application type 8 in container mode, for example, ends with
// TaskSystemPerfKube, TaskActiveStatsForPython, TaskAppCtxStat.
TaskList BuildTaskList(int32_t app_type, bool container_mode, const TaskMaker& make) {
  TaskList list;
  // TaskEntry keeps the name as a view, so names must outlive the list; the string literals below
  // do.
  const auto add = [&](std::string_view name) { list.push_back(TaskEntry{name, make(name)}); };
  add("TaskTransaction");
  add("TaskActiveTranCount");
  add("TaskRealtimeUser");
  add("TaskHttpc");
  add("TaskSql");
  add("TaskAgentInfo");
  add("TaskProc");
  add("TaskHeapMem");
  add("TaskPackVersion");
  add(container_mode ? "TaskSystemPerfKube" : "TaskSystemPerf");
  switch (app_type) {
    case 3:
      add("TaskActiveStatsForPython");
      add("TaskDbPoolForPython");
      break;
    case 4:
      add("TaskActiveStatShm");
      break;
    case 2:
    case 8:
      add("TaskActiveStatsForPython");
      break;
    default:
      break;
  }
  add("TaskAppCtxStat");
  return list;
}

void ExecuteTasks(CounterPack1& pack, const TaskList& tasks,
                  const std::function<bool()>& checkpoint) {
  // Replaces the raw type Turn put in the pack, so 21 becomes 6 here, while a pack sent without
  // running the tasks keeps 21.
  pack.ApType = ReportedApType(config::GetConfig().AppType);
  // Asked before the first task so that the copy a timed run leaves already has the mapped type,
  // even if that first task never returns in time.
  if (checkpoint && !checkpoint()) return;
  for (const TaskEntry& t : tasks) {
    // A throw leaves the loop at once: the tasks after it are skipped for this turn.
    t.task->process(pack);
    if (checkpoint && !checkpoint()) return;
  }
}

bool sleepx(CounterClock& clock, int64_t next, int64_t period, std::stop_token stop) {
  const int64_t now = clock.Now();
  // The slot is taken from the present time, not from `next`. If the previous turn ran past
  // `next`, this waits out the slot now running; that slot gets no pack of its own and the
  // following pack's interval covers it.
  const int64_t s = SlotStart(now, period);
  // Whole seconds only, so the sleep stops short of the boundary and polling covers the rest: 2300
  // ms left gives 2000, 4900 gives 3000, 400 or a negative remainder gives 0.
  const int64_t w = std::clamp<int64_t>((next - now) / 1000 * 1000, 0, kFirstWaitMaxMs);
  if (w > 0 && !clock.Sleep(w, stop)) return false;
  // Tests for a different slot rather than a later one, so a clock stepped backwards out of the
  // slot ends the wait too.
  while (SlotStart(clock.Now(), period) == s) {
    if (!clock.Sleep(kPollMs, stop)) return false;
  }
  return !stop.stop_requested();
}

int64_t CounterPeriod() {
  return std::max<int64_t>(config::GetConfig().CountInterval, kMinPeriodMs);
}

// One run of the tasks on a thread of its own.
struct CounterManager::Run {
  // Held through a shared_ptr by both the loop and the run thread, so a late run can still write
  // here after the loop has moved on.
  std::unique_ptr<CounterPack1> pack;  // the run thread's until `finished`
  std::mutex mu;
  tessel::io::Bytes done;  // guarded by mu: the pack as the last finished task left it
  bool abandoned = false;  // guarded by mu: the loop has sent `done`; run no further task
  std::atomic<bool> finished{false};
};

// Members are initialised in the order the class declares them: `next_` reads `last_` and
// `period_`, so those must stay declared before it.
CounterManager::CounterManager(TaskList tasks, CounterClock& clock, CounterHost& host)
    : tasks_(std::make_shared<const TaskList>(std::move(tasks))),
      clock_(clock),
      host_(host),
      period_(CounterPeriod()),
      last_(clock.Now()),
      next_(SlotStart(last_, period_) + period_) {}

// The loop goes first, so no turn can replace `run_thread_` while it is joined here. Destroying a
// joinable std::thread would terminate the process, hence the wait, which lasts as long as the
// late task does.
CounterManager::~CounterManager() {
  Stop();
  if (run_thread_.joinable()) run_thread_.join();
}

void CounterManager::Start() {
  // A loop that ended through `shutdown` stays joinable until Stop, so Start does nothing then;
  // after Stop it can start a new loop.
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

// The request interrupts the clock's waits. With no time-out set the tasks run on the loop thread,
// and the join then waits until they are through.
void CounterManager::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
}

bool CounterManager::ShutDown() const {
  return shut_down_.load();
}

void CounterManager::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    bool failed = false;
    try {
      // Looked at between turns only, so a change made during a turn takes effect once that turn
      // has returned.
      if (config::GetConfig().Shutdown) {
        Shutdown();
        return;
      }
      if (!Turn(stop)) return;
    } catch (const std::exception& e) {
      LogTurnFailure(e.what());
      failed = true;
    } catch (...) {
      LogTurnFailure("unknown failure");
      failed = true;
    }
    if (failed && !clock_.Sleep(kFailurePauseMs, stop)) return;
  }
}

void CounterManager::Shutdown() {
  Println("NC211-03", "Shutdown CounterManager and clear meter");
  host_.ClearMeters();
  // Set last, so whoever sees ShutDown() answer true knows the meters have been cleared.
  shut_down_.store(true);
}

bool CounterManager::Turn(std::stop_token stop) {
  const config::Config& cfg = config::GetConfig();
  const bool debug = cfg.DebugCounterEnabled;
  if (debug) {
    const AgentIds ids = host_.Identity();
    Infoln("DEBUG", "CounterManger go pcode=", ids.pcode, ",oid=", ids.oid);
  }
  if (!sleepx(clock_, next_, period_, stop)) return false;

  const int64_t now = clock_.Now();
  const int64_t slot = SlotStart(now, period_);
  next_ = slot + period_;
  // Read again because the ids may have arrived during the wait.
  const AgentIds ids = host_.Identity();
  // Leaves `last_` alone, so the first pack sent covers all the time since the start.
  if (ids.pcode == 0 || ids.oid == 0) return true;

  auto pack = tessel::pack::NewCounterPack1();
  pack->header.Pcode = ids.pcode;
  pack->header.Oid = ids.oid;
  pack->header.Okind = cfg.OKIND;
  pack->header.Onode = cfg.ONODE;
  // The slot's start, not the moment of waking: a turn at 100 ms past the boundary still carries
  // the boundary. The real elapsed time is in CollectIntervalMs.
  pack->header.Time = slot;
  pack->ApType = cfg.AppType;
  pack->CollectIntervalMs = now - last_;
  // Rounds to whole seconds with an exact half going down: 2500 ms gives 2999 / 1000 = 2, 2501 ms
  // gives 3. A clock that went back gives 0 through the clamp.
  pack->Duration = static_cast<int32_t>(
      std::clamp<int64_t>((now - last_ + 499) / 1000, 0, std::numeric_limits<int32_t>::max()));
  // Moved before the check below, so an interval too short to send (500 ms or less) is dropped,
  // not added to the next one.
  last_ = now;
  if (pack->Duration <= 0) {
    if (debug) Infoln("DEBUG", "duration continue ", pack->Duration);
    return true;
  }

  if (cfg.CounterEnabled) {
    const int32_t timeout = cfg.CounterTimeout;
    if (timeout <= 0) {
      GuardedExecute(*pack, *tasks_, {});
    } else {
      pack = RunWithTimeout(std::move(pack), timeout, stop);
      // Null means stop was requested during the wait; nothing is sent for this slot.
      if (pack == nullptr) return false;
    }
  }
  if (debug) {
    Infoln("DEBUG", "Send CounterManager t=", pack->header.Time, ", d=", pack->Duration,
           ", e=", clock_.Now() - now);
  }
  // Gives the pack away, so the debug line that reads it has to come first.
  host_.Send(std::move(pack));
  host_.ReloadParamKey();
  return true;
}

bool CounterManager::RunInFlight() const {
  return run_ != nullptr && !run_->finished.load(std::memory_order_acquire);
}

// Also clears the way for a new run: assigning to a std::thread that is still joinable would
// terminate the process. Once `finished` is set the thread has only its wake-up left to do, so the
// join is short.
bool CounterManager::RunAlive() {
  if (run_ == nullptr) return false;
  if (!run_->finished.load(std::memory_order_acquire)) return true;
  if (run_thread_.joinable()) run_thread_.join();
  run_.reset();
  return false;
}

std::unique_ptr<CounterPack1> CounterManager::RunWithTimeout(std::unique_ptr<CounterPack1> pack,
                                                             int32_t timeout,
                                                             std::stop_token stop) {
  if (RunAlive()) {
    // The last run is still busy: nothing more is started, the header goes out alone.
    LogTimeout(timeout, pack->header.Time);
    return pack;
  }
  auto run = std::make_shared<Run>();
  // Seeds the copy with the header alone, so a time-out before the first checkpoint still has
  // something to send.
  run->done = tessel::pack::ToBytesPack(*pack);
  // The loop's own copy of the header fields, since after the move below the pack belongs to the
  // run thread and must not be read here until it has finished.
  const auto header = tessel::pack::NewCounterPack1();
  header->header = pack->header;
  header->ApType = pack->ApType;
  header->Duration = pack->Duration;
  header->CollectIntervalMs = pack->CollectIntervalMs;
  run->pack = std::move(pack);
  CounterClock& clock = clock_;
  run_ = run;
  // Captures the run and the task list by shared ownership and the clock by reference, but not
  // `this`, so the run never touches the manager's fields.
  run_thread_ = std::thread([run, tasks = tasks_, &clock] {
    CounterPack1& p = *run->pack;
    GuardedExecute(p, *tasks, [&] {
      // Serialised before the lock is taken, so the loop never waits for it at the time-out.
      tessel::io::Bytes bytes = tessel::pack::ToBytesPack(p);
      std::lock_guard<std::mutex> g(run->mu);
      if (run->abandoned) return false;
      run->done = std::move(bytes);
      return true;
    });
    // The release pairs with the acquire loads in the loop: whoever sees true also sees all the
    // tasks wrote. The wake comes after it so that WaitFor finds the condition already met.
    run->finished.store(true, std::memory_order_release);
    clock.Wake();
  });

  const bool finished = clock_.WaitFor(
      timeout, [&run] { return run->finished.load(std::memory_order_acquire); }, stop);
  if (finished) {
    RunAlive();  // joins it
    return std::move(run->pack);
  }
  tessel::io::Bytes done;
  {
    // Marking and taking happen under one lock, so no checkpoint can replace the copy in between
    // or write it afterwards. A run that finishes just before this lock has its last copy taken in
    // the same way.
    std::lock_guard<std::mutex> g(run->mu);
    run->abandoned = true;
    done = std::move(run->done);
  }
  // Comes after the mark, so on stop too the late run starts no further task.
  if (stop.stop_requested()) return nullptr;
  LogTimeout(timeout, header->header.Time);
  return PackOfBytes(done, *header);
}

namespace {

// The process's counter loop and the tasks it must close; never destroyed.
struct ProcessCounter {
  std::mutex mu;
  CounterManager* manager = nullptr;             // guarded by mu
  std::shared_ptr<TaskActiveStatShm> shm;        // guarded by mu
  std::shared_ptr<TaskDbPoolForPython> db_pool;  // guarded by mu
};

// Converts to the base pointer because the maker lambda below has no declared return type: its
// returns must all have exactly the same type.
template <class T, class... A>
std::shared_ptr<Task> Made(A&&... args) {
  return std::make_shared<T>(std::forward<A>(args)...);
}

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ProcessCounter& TheProcessCounter() {
  static ProcessCounter* const p = new ProcessCounter();  // leaked: see above
  return *p;
}

}  // namespace

void StartCounterManager() {
  ProcessCounter& pc = TheProcessCounter();
  std::lock_guard<std::mutex> g(pc.mu);
  if (pc.manager != nullptr) return;
  const config::Config& cfg = config::GetConfig();
  const bool container = !cfg.PodName.IsEmpty();
  CounterHost& host = ProcessCounterHost();
  CounterClock& clock = SystemCounterClock();
  // BuildTaskList calls this before it returns, so the reference captures stay valid and `pc` is
  // written under the mutex held here.
  TaskList tasks = BuildTaskList(cfg.AppType, container, [&](std::string_view name) {
    if (name == "TaskTransaction") {
      return std::shared_ptr<Task>(
          std::make_shared<TaskTransaction>(meter::GetMeterService(), host, clock));
    }
    if (name == "TaskActiveStatShm") {
      // The typed pointer is kept beside the list's base pointer because StopCounterManager needs
      // Close, as it needs Stop of the pool task.
      pc.shm = NewTaskActiveStatShm();
      return std::shared_ptr<Task>(pc.shm);
    }
    TaskServices& services = ProcessTaskServices();
    const int32_t cpus = platform::proc::LogicalCpuCount();
    if (name == "TaskActiveTranCount") return Made<TaskActiveTranCount>(services, clock);
    if (name == "TaskAgentInfo") return Made<TaskAgentInfo>(services, clock);
    if (name == "TaskProc") {
      return Made<TaskProc>(sys::SystemProcessProbe(), services, MonotonicMs, cpus);
    }
    if (name == "TaskHeapMem") return Made<TaskHeapMem>(services);
    if (name == "TaskPackVersion") return Made<TaskPackVersion>();
    if (name == "TaskSystemPerf") return Made<TaskSystemPerf>(services, clock, cpus);
    if (name == "TaskSystemPerfKube") return Made<TaskSystemPerfKube>(services, clock, cpus);
    if (name == "TaskAppCtxStat") return Made<TaskAppCtxStat>(services);
    if (name == "TaskActiveStatsForPython") {
      auto task = std::make_shared<TaskActiveStatsForPython>(services, clock);
      task->Start();  // its two threads run for the life of the process
      return std::shared_ptr<Task>(task);
    }
    if (name == "TaskRealtimeUser") {
      return std::shared_ptr<Task>(NewTaskRealtimeUser(meter::GetMeterUsers(), host));
    }
    if (name == "TaskHttpc") return Made<TaskHttpc>(meter::GetMeterHTTPC());
    if (name == "TaskSql") return Made<TaskSql>(meter::GetMeterSQL());
    if (name == "TaskDbPoolForPython") {
      pc.db_pool = std::make_shared<TaskDbPoolForPython>(meter::GetMeterConnPool(), clock,
                                                         [] { active::QueryDbConnPool(); });
      return std::shared_ptr<Task>(pc.db_pool);
    }
    // An entry must never be null, since ExecuteTasks calls through the pointer unchecked.
    return std::shared_ptr<Task>(std::make_shared<PendingTask>());
  });
  if (container) host.StartContainerClient();
  pc.manager = new CounterManager(std::move(tasks), clock, host);  // never destroyed
  pc.manager->Start();
}

void StopCounterManager() {
  ProcessCounter& pc = TheProcessCounter();
  std::lock_guard<std::mutex> g(pc.mu);
  // First, so no new turn can run the two tasks while they are being closed. The manager pointer
  // stays set, which makes a later StartCounterManager do nothing.
  if (pc.manager != nullptr) pc.manager->Stop();
  if (pc.shm != nullptr) pc.shm->Close();
  if (pc.db_pool != nullptr) pc.db_pool->Stop();
}

}  // namespace noctild::counter
