/*
 * Runs the tag counter tasks once per time slot on one background thread. The boot call builds the
 * list and a manager and starts its loop; each turn waits for the slot to change, reads the clock
 * again and hands the tasks packs stamped with that slot's start. The period is fixed at
 * construction, while the identity and the on/off switch are read anew each turn. The stop token
 * goes into each sleep, so Stop can end a wait early.
 */
#include "noctild/agent/countertag/tag_counter_manager.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "noctild/agent/config/config.h"
#include "noctild/agent/countertag/tag_task_performance_counter.h"
#include "noctild/agent/countertag/tag_tasks.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/proc/process_reader.h"

namespace noctild::countertag {

namespace {

using logutil::Println;

// Longer than the 3000 ms first wait, so that this wait crosses at most one boundary. It also
// keeps a zero or negative setting from becoming the divisor.
constexpr int64_t kMinPeriodMs = 5000;
constexpr int64_t kFirstWaitMs = 3000;
constexpr int64_t kPollMs = 200;

// Rounds down, not towards zero: with a period of 5000, 12000 is in slot 2 and -1 in slot -1.
// `period` must be positive.
int64_t SlotOf(int64_t t, int64_t period) {
  int64_t q = t / period;
  if (t % period < 0) --q;
  return q;
}

}  // namespace

int64_t TagCounterPeriod() {
  return std::max<int64_t>(config::GetConfig().TagCountInterval, kMinPeriodMs);
}

bool WaitNextPeriod(counter::CounterClock& clock, int64_t period, std::stop_token stop) {
  // Noted before sleeping, so a boundary crossed during the first wait counts: from 4900 with a
  // period of 5000 the sleep ends at 7900, already in slot 1, and no poll is needed.
  const int64_t slot = SlotOf(clock.Now(), period);
  if (!clock.Sleep(kFirstWaitMs, stop)) return false;
  while (SlotOf(clock.Now(), period) == slot) {
    if (!clock.Sleep(kPollMs, stop)) return false;
  }
  return !stop.stop_requested();
}

TagCounterManager::TagCounterManager(TaskList tasks, counter::CounterClock& clock, TagHost& host)
    : tasks_(std::move(tasks)), clock_(clock), host_(host), period_(TagCounterPeriod()) {}

TagCounterManager::~TagCounterManager() {
  Stop();
}

void TagCounterManager::Start() {
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) {
    for (;;) {
      try {
        if (!Turn(stop)) return;
      } catch (const std::exception& e) {
        Println("NC140001", "TagCounterManager Recover ", e.what());
        // Keeps a turn that fails at once from spinning.
        if (!clock_.Sleep(1000, stop)) return;
      }
    }
  });
}

void TagCounterManager::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
}

bool TagCounterManager::Turn(std::stop_token stop) {
  if (!WaitNextPeriod(clock_, period_, stop)) return false;
  RunTasks(clock_.Now());
  return true;
}

void TagCounterManager::RunTasks(int64_t now) {
  const config::Config& cfg = config::GetConfig();
  const AgentIdentity id = host_.Identity();
  if (id.pcode == 0 || id.oid == 0 || !cfg.TagCounterEnabled) return;
  const int64_t start = SlotOf(now, period_) * period_;
  for (const std::shared_ptr<Task>& task : tasks_) {
    // Each task needs its own pack because process takes ownership of it.
    auto pack = tessel::pack::NewTagCountPack();
    pack->header.Pcode = id.pcode;
    pack->header.Oid = id.oid;
    pack->header.Okind = cfg.OKIND;
    pack->header.Onode = cfg.ONODE;
    pack->header.Time = start;
    pack->PutTag("oname", id.oname);
    task->process(std::move(pack));
  }
}

TaskList BuildTagTaskList(TagHost& host, counter::CounterClock& clock, int32_t cpus) {
  TaskList list;
  list.push_back(std::make_shared<TagTaskMetering>(host, clock, cpus));
  list.push_back(std::make_shared<TagTaskTxStatus>(host));
  list.push_back(std::make_shared<TagTaskTxGateway>(host));
  list.push_back(std::make_shared<TagTaskPerformanceCounter>(
      host, std::shared_ptr<platform::perf::PerfCounterSource>(
                platform::perf::NewLinuxPerfCounterSource())));
  list.push_back(std::make_shared<TagTaskOSSLog>(host, cpus));
  return list;
}

void StartTagCounterManager() {
  static std::once_flag once;
  // If the start-up throws, the flag stays unset and a later call tries again.
  std::call_once(once, [] {
    counter::CounterClock& clock = counter::SystemCounterClock();
    TagHost& host = ProcessTagHost();
    auto* manager = new TagCounterManager(  // never destroyed: runs for the process's life
        BuildTagTaskList(host, clock, platform::proc::LogicalCpuCount()), clock, host);
    manager->Start();
  });
}

}  // namespace noctild::countertag
