/*
 * Gathers counts that arrive at their own pace and hands the running sums to each counter pack.
 * process copies the sums out and sets a deadline; once it passes, the querier thread clears the
 * sums and asks for new counts, which the receiver thread adds as they come. The mutex is released
 * before the query goes out, so a slow send holds up neither of the others.
 */
#include "noctild/agent/counter/task_active_stats.h"

#include <exception>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/task_guard.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::counter {

namespace {

using logutil::Println;

constexpr int64_t kQueryDelayMs = 4000;
constexpr int64_t kStepMs = 100;

void LogThreadFailure(std::string_view what) {
  Println("NC313-03", "TaskActiveStatsForPython Recover ", what);
}

}  // namespace

TaskActiveStatsForPython::TaskActiveStatsForPython(TaskServices& services, CounterClock& clock)
    : services_(services), clock_(clock) {}

TaskActiveStatsForPython::~TaskActiveStatsForPython() {
  Stop();
}

void TaskActiveStatsForPython::Start() {
  if (receiver_.joinable()) return;
  receiver_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      try {
        if (auto counts = services_.TakeActiveStats(kStepMs, stop)) Receive(*counts);
      } catch (const std::exception& e) {
        LogThreadFailure(e.what());
        // The pause keeps a call that fails at once from spinning, and a stop request ends it
        // early.
        if (!clock_.Sleep(kStepMs, stop)) return;
      } catch (...) {
        LogThreadFailure("unknown failure");
        if (!clock_.Sleep(kStepMs, stop)) return;
      }
    }
  });
  querier_ = std::jthread([this](std::stop_token stop) {
    while (clock_.Sleep(kStepMs, stop)) {
      try {
        QueryIfDue();
      } catch (const std::exception& e) {
        LogThreadFailure(e.what());
      } catch (...) {
        LogThreadFailure("unknown failure");
      }
    }
  });
}

void TaskActiveStatsForPython::Stop() {
  // Both threads are told to stop before either is joined, so their endings overlap. The joinable
  // checks allow a call before Start or a second one.
  receiver_.request_stop();
  querier_.request_stop();
  if (receiver_.joinable()) receiver_.join();
  if (querier_.joinable()) querier_.join();
}

void TaskActiveStatsForPython::Receive(const std::vector<int16_t>& counts) {
  if (counts.size() != acc_.size()) return;
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < acc_.size(); ++i) {
    // Adding as unsigned makes an overflow wrap: 32767 + 1 becomes -32768.
    acc_[i] =
        static_cast<int16_t>(static_cast<uint16_t>(acc_[i]) + static_cast<uint16_t>(counts[i]));
  }
}

void TaskActiveStatsForPython::QueryIfDue() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (next_query_ == 0 || clock_.Now() < next_query_) return;
    next_query_ = 0;
    // Clearing comes before the query, so no answer to it can be wiped.
    acc_.fill(0);
  }
  services_.QueryActiveStats();
}

void TaskActiveStatsForPython::process(tessel::pack::CounterPack1& pack) {
  GuardTask("NC313", "process Recover", [&] {
    const config::Config& cfg = config::GetConfig();
    std::lock_guard<std::mutex> g(mu_);
    // Set before the switch is checked, so queries go on even while the counter is off.
    next_query_ = clock_.Now() + kQueryDelayMs;
    const bool log = cfg.CounterLogEnabled;
    if (!cfg.CounterEnabledActiveStats_) {
      if (log) Println("NC313-01", "Disable counter, active_stats");
      return;
    }
    if (log) Println("NC313-02", "Start counter, active_stats");
    pack.ActiveStat.assign(acc_.begin(), acc_.end());
  });
}

}  // namespace noctild::counter
