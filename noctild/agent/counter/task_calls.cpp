/*
 * Moves what the call meters gathered in a period into the counter pack. Each process wraps its
 * work in GuardTask, checks the task's switch and only then takes from the meter, because taking
 * also empties it. The SQL and HTTP tasks copy totals from the bucket and build the per-key map
 * through FirstKeys. The pool task moves two ready maps instead, and runs a thread beside the
 * counter loop that keeps calling query_ and does not touch the pack.
 */
#include "noctild/agent/counter/task_calls.h"

#include <exception>
#include <memory>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/task_guard.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::counter {

namespace {

using logutil::Println;
using tessel::pack::CounterPack1;

// The pack's map of the first kMaxMeterKeys keys of a taken table, in its order; null when the
// table is null or empty.
template <class Out, class B, class F>
std::unique_ptr<tessel::hmap::IntKeyLinkedMap<Out>> FirstKeys(const meter::StatMap<B>* stat,
                                                              F&& convert) {
  if (stat == nullptr || stat->IsEmpty()) return nullptr;
  auto out = std::make_unique<tessel::hmap::IntKeyLinkedMap<Out>>(101, 0.75f);
  int n = 0;
  // Entries past the limit are left out of the map only: with 107 keys in the table the pack gets
  // 100 rows, while the bucket's totals still count the calls of the other 7.
  for (auto e = stat->Entries(); e.HasMoreElements() && n < kMaxMeterKeys; ++n) {
    const auto entry = e.NextElement();
    out->Put(entry.GetKey(), convert(entry.GetValue()));
  }
  return out;
}

}  // namespace

void TaskSql::process(CounterPack1& pack) {
  GuardTask("NC371", "process Recover", [&] { fill(pack); });
}

void TaskSql::fill(CounterPack1& pack) {
  const config::Config& cfg = config::GetConfig();
  if (!cfg.CounterEnabledSql_) {
    if (cfg.CounterLogEnabled) Println("NC371-01", "Disable counter, sql");
    return;
  }
  if (cfg.CounterLogEnabled) Println("NC371-02", "Start counter, sql");
  const bool per_connection = cfg.SqlDbcMeterEnabled;
  // With per_connection false there are no rows to copy, so SqlMeter becomes null while the totals
  // are still filled.
  meter::KeyedPeriod<meter::SQLBucket> p = meter_.Take(per_connection);
  pack.SqlTime = p.bucket.Time;
  pack.SqlCount = p.bucket.Count;
  pack.SqlError = p.bucket.Error;
  pack.SqlFetchCount = p.bucket.FetchCount;
  pack.SqlFetchTime = p.bucket.FetchTime;
  pack.SqlMeter = FirstKeys<tessel::pack::SqlMeter>(p.stat.get(), [](const meter::SQLBucket& b) {
    tessel::pack::SqlMeter m;
    m.Time = b.Time;
    m.Count = b.Count;
    m.Error = b.Error;
    m.FetchCount = b.FetchCount;
    m.FetchTime = b.FetchTime;
    return m;
  });
}

void TaskHttpc::process(CounterPack1& pack) {
  GuardTask("NC341", "process Recover", [&] { fill(pack); });
}

void TaskHttpc::fill(CounterPack1& pack) {
  const config::Config& cfg = config::GetConfig();
  if (!cfg.CounterEnabledHttpc_) {
    if (cfg.CounterLogEnabled) Println("NC341-01", "Disable counter, httpc");
    return;
  }
  if (cfg.CounterLogEnabled) Println("NC341-02", "Start counter, httpc");
  const bool per_host = cfg.HttpcHostMeterEnabled;
  meter::KeyedPeriod<meter::HTTPCBucket> p = meter_.Take(per_host);
  pack.HttpcTime = p.bucket.Time;
  pack.HttpcCount = p.bucket.Count;
  pack.HttpcError = p.bucket.Error;
  pack.HttpcMeter =
      FirstKeys<tessel::pack::HttpcMeter>(p.stat.get(), [](const meter::HTTPCBucket& b) {
        tessel::pack::HttpcMeter m;
        m.Time = b.Time;
        m.Count = b.Count;
        m.Error = b.Error;
        return m;
      });
}

// thread_ is the last member declared, so meter_, clock_ and query_ are set before Loop can use
// them.
TaskDbPoolForPython::TaskDbPoolForPython(meter::MeterConnPool& meter, CounterClock& clock,
                                         std::function<void()> query)
    : meter_(meter),
      clock_(clock),
      query_(std::move(query)),
      thread_([this](std::stop_token stop) { Loop(stop); }) {}

TaskDbPoolForPython::~TaskDbPoolForPython() {
  Stop();
}

void TaskDbPoolForPython::Stop() {
  // A joined thread is no longer joinable, which lets the destructor call Stop again after an
  // explicit call.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void TaskDbPoolForPython::Loop(std::stop_token stop) {
  constexpr int64_t kCheckMs = 100;
  constexpr int64_t kQueryMs = 5000;
  int64_t last = clock_.SystemNow();
  while (clock_.Sleep(kCheckMs, stop)) {
    try {
      const int64_t now = clock_.SystemNow();
      // Counts from the start of the last completed query: with last at 0, checks at 100 to 4900
      // continue and the one at 5000 asks.
      if (now - last < kQueryMs) continue;
      if (query_) query_();
      // Reached only when query_ returned; after a throw last keeps its old value and the next
      // check, 100 ms on, asks again.
      last = now;
    } catch (const std::exception& e) {
      Println("NC375-03", "QueryDbConnPool Recover", e.what());
    } catch (...) {
      Println("NC375-03", "QueryDbConnPool Recover", "unknown failure");
    }
  }
}

void TaskDbPoolForPython::process(CounterPack1& pack) {
  GuardTask("NC375", "process Recover", [&] {
    const config::Config& cfg = config::GetConfig();
    if (!cfg.CounterEnabledDBPool_) {
      if (cfg.CounterLogEnabled) Println("NC375-01", "Disable counter, db pool");
      return;
    }
    if (cfg.CounterLogEnabled) Println("NC375-02", "Start counter, db pool");
    meter::ConnPoolBucket b = meter_.GetBucketReset();
    pack.DbNumActive = std::move(b.Active);
    pack.DbNumIdle = std::move(b.InActive);
  });
}

}  // namespace noctild::counter
