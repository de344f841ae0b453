/*
 * Every pool report takes two paths: it is sent out immediately, and its counts go into a pending
 * table keyed by pool and process. The report that opens a period sets a deadline; once that has
 * passed, RunDue takes the whole table and hands the meter one sum per pool. RunDue is called by
 * the timer loop or directly by an owner that runs no thread. One mutex covers table and deadline,
 * a second one the starting and stopping of the thread.
 */
#include "noctild/agent/trace/conn_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

#include "noctild/agent/counter/meter/call_meters.h"
#include "noctild/agent/data/send_modes.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {
namespace {

// Sums are built in 64 bits and saturated here; a plain narrowing would turn two counts of
// 2147483647 into -2.
int32_t Clamp(int64_t sum) {
  return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

}  // namespace

void LastCountsConnPoolMeter::AddDBConnPool(int32_t pool_hash, int32_t active, int32_t idle) {
  std::lock_guard lk(mu_);
  // A full table still takes new counts for a pool it already holds; only an unknown hash is
  // dropped.
  if (counts_.size() >= kMaxPools && !counts_.contains(pool_hash)) return;
  counts_[pool_hash] = {active, idle};
}

std::optional<std::pair<int32_t, int32_t>> LastCountsConnPoolMeter::Get(int32_t pool_hash) const {
  std::lock_guard lk(mu_);
  const auto it = counts_.find(pool_hash);
  if (it == counts_.end()) return std::nullopt;
  return it->second;
}

ConnPoolReports::ConnPoolReports(ConnPoolMeter& meter, HashTextSink& texts,
                                 const logutil::Clock& clock, bool start_timer)
    : meter_(meter), texts_(texts), clock_(clock), start_timer_(start_timer) {}

ConnPoolReports::~ConnPoolReports() {
  Stop();
}

void ConnPoolReports::SendConnPoolTagCount(int32_t pid, std::string_view pool, int32_t active,
                                           int32_t idle) {
  auto p = std::make_unique<tessel::pack::TagCountPack>();
  p->header.Time = clock_.Now();
  p->Category = "db_pool_detail";
  p->PutTag("pool", pool);
  p->Tags->PutLong("pid", pid);
  p->Put("act", active);
  p->Put("idle", idle);
  data::Send(std::move(p));
}

void ConnPoolReports::AddDBConnPool(int32_t pid, std::string_view pool, int32_t active,
                                    int32_t idle) {
  SendConnPoolTagCount(pid, pool, active, idle);
  const int32_t hash = tessel::hash::HashStr(pool);
  texts_.SendHashText(tessel::pack::TEXT_DB_URL, hash, pool);
  {
    std::lock_guard lk(mu_);
    // The linear search keeps the vector in first-report order, which is also the order in which
    // RunDue feeds the meter.
    auto it = pending_.begin();
    while (it != pending_.end() && it->first != hash) ++it;
    if (it == pending_.end()) {
      // This return may skip the deadline, because the table was filled by earlier reports and the
      // first of them set it.
      if (pending_.size() >= kMaxPools) return;
      pending_.emplace_back(hash, std::map<int32_t, std::pair<int32_t, int32_t>>{});
      it = std::prev(pending_.end());
    }
    auto& processes = it->second;
    if (processes.size() < kMaxProcesses || processes.contains(pid)) {
      processes[pid] = {active, idle};
    }
    // Later reports must not move the deadline, or steady reporting would put the feed off
    // forever: a period opened at 10000 is due at 11000 even if a report comes at 10900.
    if (deadline_) return;
    deadline_ = clock_.Monotonic() + kPeriodMs;
  }
  if (start_timer_) Start();
  cv_.notify_all();
}

bool ConnPoolReports::RunDue() {
  decltype(pending_) taken;
  {
    std::lock_guard lk(mu_);
    if (!deadline_ || clock_.Monotonic() < *deadline_) return false;
    // Table and deadline are taken under one lock, so a report that arrives during the feed opens
    // a new period.
    taken.swap(pending_);
    deadline_.reset();
  }
  for (const auto& [hash, processes] : taken) {
    int64_t active = 0, idle = 0;
    for (const auto& [pid, counts] : processes) {
      active += counts.first;
      idle += counts.second;
    }
    meter_.AddDBConnPool(hash, Clamp(active), Clamp(idle));
  }
  return true;
}

void ConnPoolReports::Start() {
  std::lock_guard lk(thread_mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { TimerLoop(stop); });
}

void ConnPoolReports::Stop() {
  // The timer loop never takes thread_mu_, so holding it during the join does not block the loop's
  // exit. Counts whose deadline has not come are not fed by Stop.
  std::lock_guard lk(thread_mu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = std::jthread();
}

void ConnPoolReports::TimerLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(mu_);
      // A stop request also ends this wait with no deadline set, so the stop check has to come
      // before deadline_ is read.
      cv_.wait(lk, stop, [this] { return deadline_.has_value(); });
      if (stop.stop_requested()) return;
      const int64_t wait = *deadline_ - clock_.Monotonic();
      if (wait > 0) {
        // The predicate is never true, so notifications do not cut this wait short; only the
        // timeout or a stop request ends it.
        cv_.wait_for(lk, stop, std::chrono::milliseconds(wait), [] { return false; });
      }
    }
    // RunDue checks the clock again, so waking too early only costs another turn of the loop.
    RunDue();
  }
}

namespace {

class ProcessConnPoolMeter final : public ConnPoolMeter {
 public:
  void AddDBConnPool(int32_t pool_hash, int32_t active, int32_t idle) override {
    meter::GetMeterConnPool().AddDBConnPool(pool_hash, active, idle);
  }
};

}  // namespace

ConnPoolMeter& GetConnPoolMeter() {
  static ProcessConnPoolMeter* meter = new ProcessConnPoolMeter;  // leaked
  return *meter;
}

ConnPoolReports& GetConnPoolReports() {
  static ConnPoolReports* reports = [] {
    // Leaked: its thread runs to the end.
    return new ConnPoolReports(GetConnPoolMeter(), DefaultHashTextSink(), logutil::SystemClock(),
                               /*start_timer=*/true);
  }();
  return *reports;
}

void AddDBConnPool(int32_t pid, std::string_view pool, int32_t active, int32_t idle) {
  GetConnPoolReports().AddDBConnPool(pid, pool, active, idle);
}

}  // namespace noctild::trace
