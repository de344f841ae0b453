// Tracing threads add to the SQL, HTTP-call, status, pool and user meters while the counter and
// tag tasks take every 5 ms: every add lands in exactly one period, per-key tables included.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/meter/call_meters.h"
#include "noctild/agent/counter/meter/meter_users.h"

namespace noctild::meter {
namespace {

// Checks by totals that no add is lost or counted twice while takes run against adds. The writer
// threads count themselves out through an atomic, and the test thread keeps taking and summing
// until it reads zero. It then joins the writers and takes once more, because adds made after the
// last take in the loop would otherwise be missing from the sums. StatCount adds up the counts of
// a taken per-key table, with a null table as 0, so the table can be set against the plain bucket
// of the same meter.
template <class B>
int64_t StatCount(const StatMap<B>* m) {
  int64_t n = 0;
  if (m == nullptr) return 0;
  for (auto e = m->Values(); e.HasMoreElements();) n += e.NextValue().Count;
  return n;
}

TEST(CallMetersStressTest, TakesSeeEveryAddExactlyOnce) {
  config::testing::ScopedConfig cfg;
  MeterSQL sql;
  MeterHTTPC httpc;
  MeterStatus status;
  MeterConnPool pools;
  MeterUsers users;

  constexpr int kThreads = 8;
  constexpr int kAdds = 20000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) {
        sql.Add(1 + i % 50, 2, i % 4 == 0);  // 50 connections: the table never drops one
        sql.AddFetch(3, 1);
        httpc.Add(i % 20, 1, false);
        status.Add(i % 2 == 0 ? 200 : 503, 1);
        pools.AddDBConnPool(t, i, i);
        users.AddMeterUsers(1 + i % 500);
      }
      // Comes after the thread's last add, so a zero seen by the test thread means that no more
      // adds follow.
      running.fetch_sub(1);
    });
  }

  int64_t sql_count = 0, sql_time = 0, sql_errors = 0, fetches = 0, sql_keyed = 0;
  int64_t httpc_count = 0, httpc_keyed = 0, s200 = 0, s500 = 0, status_keyed = 0, pool_takes = 0;
  const auto take = [&] {
    KeyedPeriod<SQLBucket> s = sql.Take(true);
    sql_count += s.bucket.Count;
    sql_time += s.bucket.Time;
    sql_errors += s.bucket.Error;
    fetches += s.bucket.FetchCount;
    sql_keyed += StatCount(s.stat.get());
    KeyedPeriod<HTTPCBucket> h = httpc.Take(true);
    httpc_count += h.bucket.Count;
    httpc_keyed += StatCount(h.stat.get());
    // The classes and the table are taken by two calls here, so an add can land between them and
    // the two may differ within one round. Only their totals over the whole run are compared.
    const StatusBuckets b = status.GetBucketReset();
    s200 += b.Bucket200.Count;
    s500 += b.Bucket500.Count;
    status_keyed += StatCount(status.TakeStat().get());
    // Counts the takes that found at least one pool; reports replace each other per pool, so there
    // is no sum to check.
    pool_takes += pools.GetBucketReset().GetActiveMap().Size() > 0;
    users.GetRealtimeUsers();
  };
  while (running.load() > 0) {
    take();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& th : threads) th.join();
  take();

  const int64_t all = int64_t{kThreads} * kAdds;
  EXPECT_EQ(sql_count, all);
  EXPECT_EQ(sql_time, 2 * all);
  // i % 4 == 0 holds for 5000 of a thread's 20000 adds, so 8 threads give 40000 errors out of
  // 160000.
  EXPECT_EQ(sql_errors, all / 4);
  EXPECT_EQ(fetches, 3 * all);
  EXPECT_EQ(sql_keyed, all);
  EXPECT_EQ(httpc_count, all);
  EXPECT_EQ(httpc_keyed, all);
  EXPECT_EQ(s200, all / 2);
  EXPECT_EQ(s500, all / 2);
  EXPECT_EQ(status_keyed, all);
  EXPECT_GT(pool_takes, 0);
  // The threads repeat the same ids 1 to 500, so 160000 adds leave 500 distinct users, and the
  // GetRealtimeUsers calls must not have dropped them.
  EXPECT_EQ(users.Size(), 500);
}

// A status take hands over its class buckets and its per-status table from one instant: in every
// period the 2xx class counts exactly the 200 entries, although adds run during the takes.
TEST(CallMetersStressTest, AStatusTakeKeepsItsClassesAndItsTableInOnePeriod) {
  config::testing::ScopedConfig cfg;
  MeterStatus status;
  constexpr int kThreads = 4;
  constexpr int kAdds = 20000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) status.Add(200, 1);
      running.fetch_sub(1);
    });
  }
  int64_t total = 0, periods = 0, mismatched = 0;
  const auto take = [&] {
    const StatusPeriod p = status.Take();
    const std::optional<StatusBucket> keyed = p.stat->Get(200);
    // A period without adds has no entry for 200; it counts as 0 and must then match an empty 2xx
    // bucket.
    const int64_t in_table = keyed ? keyed->Count : 0;
    if (in_table != p.buckets.Bucket200.Count) ++mismatched;
    total += p.buckets.Bucket200.Count;
    ++periods;
  };
  while (running.load() > 0) take();
  for (std::thread& th : threads) th.join();
  take();
  EXPECT_EQ(mismatched, 0) << "of " << periods << " periods";
  EXPECT_EQ(total, int64_t{kThreads} * kAdds);
}

}  // namespace
}  // namespace noctild::meter
