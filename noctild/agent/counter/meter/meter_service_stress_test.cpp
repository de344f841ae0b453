// Tracing threads add while the counter task takes every 5 ms: every transaction lands wholly in
// exactly one period.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/meter/meter_service.h"
#include "tessel/lang/keys.h"

namespace noctild::meter {
namespace {

// The takes split the run at arbitrary points, so no single period is checked: the periods are
// added up and compared with totals worked out from the loop alone. A lost or doubled transaction
// would shift a sum.
TEST(MeterServiceStressTest, TakesSeeEveryAddExactlyOnce) {
  config::testing::ScopedConfig cfg;
  cfg.config().PCODE = 5;
  alert::HitMapAlerts alerts;
  MeterService meter(alerts);

  constexpr int kThreads = 8;
  constexpr int kAdds = 20000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) {
        tessel::service::TxRecord r;
        r.Elapsed = i % 1000;
        r.SqlTime = 1;
        r.ErrorLevel = i % 10 == 0 ? 20 : 0;
        // Few distinct callers take part: 4 in the own project, 8 in the other (one for each
        // thread) and 2 groups. That is far below the maps' limit of 307, so no bucket is pushed
        // out with its counts.
        switch (i % 3) {
          case 0:
            meter.Add(r, 5, 1, 1 + i % 4);  // same project
            break;
          case 1:
            meter.Add(r, 9, 2, 100 + t);  // another project
            break;
          default:
            meter.Add(r, 0, 0, 0);
            break;
        }
        meter.Arrival();
        meter.AddVirtualTx(i % 2000, false);
      }
      running.fetch_sub(1);
    });
  }

  int64_t count = 0, timesum = 0, sqlsum = 0, errors = 0, arrival = 0, hits = 0;
  int64_t by_oid = 0, by_poid = 0, by_pkind = 0, unknown = 0;
  const auto take = [&] {
    ServicePeriod p = meter.Take();
    count += p.bucket.Count;
    timesum += p.bucket.Timesum;
    sqlsum += p.bucket.SqlSum;
    errors += p.bucket.Error;
    arrival += p.arrival;
    for (int32_t h : p.bucket.Hitmap->Hit) hits += h;
    if (p.by_oid) {
      for (auto e = p.by_oid->Values(); e.HasMoreElements();) by_oid += e.NextValue().Count;
    }
    if (p.by_poid) {
      for (auto e = p.by_poid->Values(); e.HasMoreElements();) by_poid += e.NextValue().Count;
    }
    if (p.by_pkind) {
      for (auto e = p.by_pkind->Values(); e.HasMoreElements();) by_pkind += e.NextValue().Count;
    }
    unknown += p.unknown.Count;
  };
  while (running.load() > 0) {
    take();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& th : threads) th.join();
  // Collects what was added after the loop's last take; with the threads joined, nothing can
  // follow it.
  take();

  // For one thread: 20 rounds of 0 to 999 ms make 9990000 ms, with 2000 errors and 6666
  // transactions without a caller.
  int64_t want_timesum = 0, want_errors = 0, want_unknown = 0;
  for (int i = 0; i < kAdds; ++i) {
    want_timesum += i % 1000;
    want_errors += i % 10 == 0;
    want_unknown += i % 3 == 2;
  }
  const int64_t all = int64_t{kThreads} * kAdds;
  EXPECT_EQ(count, all);
  EXPECT_EQ(timesum, kThreads * want_timesum);
  EXPECT_EQ(sqlsum, all);
  EXPECT_EQ(errors, kThreads * want_errors);
  EXPECT_EQ(arrival, all);
  // Each pass puts one real and one virtual transaction into the hit map: 320000 hits for 160000
  // counted transactions.
  EXPECT_EQ(hits, 2 * all);
  EXPECT_EQ(unknown, kThreads * want_unknown);
  EXPECT_EQ(by_oid + by_poid + unknown, all);
  EXPECT_EQ(by_pkind, by_oid + by_poid);
}

}  // namespace
}  // namespace noctild::meter
