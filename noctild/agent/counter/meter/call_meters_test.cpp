/*
 * Pins down, on one thread, what the call meters count and what a take hands over. A test feeds a
 * meter a few adds, takes the period and compares the plain bucket with the per-key table, then
 * often takes again to see that the first take emptied what it returned. The per-key tables depend
 * on configuration, so the tests that read them hold a ScopedConfig that is set up before the
 * meter and outlives it. Keys and Range turn table contents into vectors that can be compared
 * whole.
 */
#include "noctild/agent/counter/meter/call_meters.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"

namespace noctild::meter {
namespace {

using config::testing::ScopedConfig;

// Keeps the order of KeyArray, so a comparison checks the order of the keys as well as the set.
template <class B>
std::vector<int32_t> Keys(const StatMap<B>& m) {
  return m.KeyArray();
}

// Both ends are included: Range(44, 150) has 107 values.
std::vector<int32_t> Range(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(MeterSqlTest, BucketAndPerConnectionTable) {
  ScopedConfig cfg;
  MeterSQL m;
  m.Add(7, 10, false);
  m.Add(7, 30, true);
  m.Add(0, 5, false);  // no connection known: the bucket only
  m.AddFetch(12, 40);  // fetches: the bucket only
  KeyedPeriod<SQLBucket> p = m.Take(true);
  EXPECT_EQ(p.bucket.Count, 3);
  // 10 + 30 + 5: the add without a connection still counts in the bucket, while the table entry
  // for 7 below holds only 10 + 30.
  EXPECT_EQ(p.bucket.Time, 45);
  EXPECT_EQ(p.bucket.Error, 1);
  EXPECT_EQ(p.bucket.FetchCount, 12);
  EXPECT_EQ(p.bucket.FetchTime, 40);
  ASSERT_NE(p.stat, nullptr);
  EXPECT_EQ(Keys(*p.stat), std::vector<int32_t>{7});
  const SQLBucket b = p.stat->Get(7).value();
  EXPECT_EQ(b.Count, 2);
  EXPECT_EQ(b.Time, 40);
  EXPECT_EQ(b.Error, 1);
  // Fetches carry no connection, so the 12 fetched rows above must not show up under key 7.
  EXPECT_EQ(b.FetchCount, 0);

  // The take started a new period.
  p = m.Take(true);
  EXPECT_EQ(p.bucket.Count, 0);
  EXPECT_TRUE(p.stat->IsEmpty());
}

TEST(MeterSqlTest, TableKeepsTheNewest107Keys) {
  ScopedConfig cfg;
  MeterSQL m;
  for (int32_t h = 1; h <= 150; ++h) m.Add(h, 1, false);
  KeyedPeriod<SQLBucket> p = m.Take(true);
  EXPECT_EQ(p.bucket.Count, 150);
  // Of 150 connections the first 43 are pushed out, which leaves 44 to 150, oldest first. The
  // bucket above still counts all 150 adds.
  EXPECT_EQ(Keys(*p.stat), Range(44, 150));
}

TEST(MeterSqlTest, PerKeySwitches) {
  struct Case {
    std::string conf;
    int16_t app_type;
    bool keyed;
  };
  const Case cases[] = {
      {"", 4, true},
      {"noctil.sql_dbc_meter_enabled=false\nnoctil.httpc_host_meter_enabled=false\n", 4, false},
      {"", 20, false},  // partner types never keep per-key tables
      {"", 22, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf + std::to_string(c.app_type));
    // Made anew for each case and before the meters, so that their adds and takes run under that
    // case's settings.
    ScopedConfig cfg(c.conf, c.app_type);
    MeterSQL sql;
    MeterHTTPC httpc;
    sql.Add(9, 1, false);
    httpc.Add(9, 1, false);
    KeyedPeriod<SQLBucket> s = sql.Take(true);
    KeyedPeriod<HTTPCBucket> h = httpc.Take(true);
    EXPECT_EQ(s.bucket.Count, 1);
    EXPECT_EQ(h.bucket.Count, 1);
    // Switched off means an empty table, not a null one: Take(true) still returns something to
    // read.
    EXPECT_EQ(s.stat->Size(), c.keyed ? 1 : 0);
    EXPECT_EQ(h.stat->Size(), c.keyed ? 1 : 0);
  }
}

TEST(MeterSqlTest, TimesSaturateAndTakesWithoutTableKeepIt) {
  ScopedConfig cfg;
  MeterSQL m;
  const int32_t big = std::numeric_limits<int32_t>::max();
  m.AddFetch(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max());
  // One more on top of the 64-bit maximum must leave both sums at the maximum instead of wrapping
  // to a negative number.
  m.AddFetch(1, 1);
  m.Add(3, big, false);
  // Resets the bucket only; key 3 stays in the table through this call and through Take(false),
  // and comes out with the next Take(true).
  SQLBucket b = m.GetBucketReset();
  EXPECT_EQ(b.FetchCount, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(b.FetchTime, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(b.Time, big);
  // A take without the table leaves it to the next period.
  KeyedPeriod<SQLBucket> p = m.Take(false);
  EXPECT_EQ(p.stat, nullptr);
  p = m.Take(true);
  EXPECT_EQ(Keys(*p.stat), std::vector<int32_t>{3});
}

TEST(MeterSqlTest, ResetStatAndClear) {
  ScopedConfig cfg;
  MeterSQL m;
  m.Add(3, 10, false);
  m.ResetStat();
  KeyedPeriod<SQLBucket> p = m.Take(true);
  EXPECT_EQ(p.bucket.Count, 1);  // ResetStat leaves the bucket
  EXPECT_TRUE(p.stat->IsEmpty());
  m.Add(3, 10, false);
  // Unlike ResetStat, this drops the bucket too, so the add just before it leaves no trace.
  m.Clear();
  p = m.Take(true);
  EXPECT_EQ(p.bucket.Count, 0);
  EXPECT_TRUE(p.stat->IsEmpty());
}

TEST(MeterHttpcTest, HostHashZeroIsAHost) {
  ScopedConfig cfg;
  MeterHTTPC m;
  // For SQL a key of 0 means no connection and stays out of the table; here 0 is an ordinary key
  // and both adds must meet under it.
  m.Add(0, 20, true);
  m.Add(0, 30, false);
  KeyedPeriod<HTTPCBucket> p = m.Take(true);
  EXPECT_EQ(p.bucket.Count, 2);
  EXPECT_EQ(p.bucket.Time, 50);
  EXPECT_EQ(p.bucket.Error, 1);
  ASSERT_EQ(Keys(*p.stat), std::vector<int32_t>{0});
  EXPECT_EQ(p.stat->Get(0)->Count, 2);
}

TEST(MeterStatusTest, ClassesAndPerStatusTable) {
  struct Case {
    int32_t status;
    int b200, b400, b500;
    bool in_table;
  };
  // 302 and 600 belong to none of the three classes but still get a table entry, as does the
  // negative status. Status 0 is counted nowhere.
  const Case cases[] = {
      {200, 1, 0, 0, true}, {299, 1, 0, 0, true}, {302, 0, 0, 0, true},  {404, 0, 1, 0, true},
      {503, 0, 0, 1, true}, {0, 0, 0, 0, false},  {-200, 0, 0, 0, true}, {600, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScopedConfig cfg;
    MeterStatus m;
    m.Add(c.status, 15);
    const StatusBuckets b = m.GetBucketReset();
    EXPECT_EQ(b.Bucket200.Count, c.b200);
    EXPECT_EQ(b.Bucket400.Count, c.b400);
    EXPECT_EQ(b.Bucket500.Count, c.b500);
    // Summing over the classes also catches time booked to a wrong class: 404 must give 15 in
    // total, 302 must give 0.
    EXPECT_EQ(b.Bucket200.Time + b.Bucket400.Time + b.Bucket500.Time,
              15 * (c.b200 + c.b400 + c.b500));
    const auto stat = m.TakeStat();
    EXPECT_EQ(stat->ContainsKey(c.status), c.in_table);
    if (c.in_table) {
      EXPECT_EQ(stat->Get(c.status)->Time, 15);
    }
    // The first TakeStat emptied the table, so a second one straight after it finds nothing.
    EXPECT_TRUE(m.TakeStat()->IsEmpty());
  }
}

TEST(MeterStatusTest, SwitchOffKeepsOnlyTheClasses) {
  ScopedConfig cfg("noctil.tx_status_meter_enabled=false\n");
  MeterStatus m;
  m.Add(200, 1);
  m.Add(302, 1);
  EXPECT_EQ(m.GetBucketReset().Bucket200.Count, 1);
  EXPECT_TRUE(m.TakeStat()->IsEmpty());
}

TEST(MeterGatewayTest, NothingFedGivesZeroes) {
  MeterGateway m;
  const GatewayBucket empty = m.GetBucketReset();
  EXPECT_EQ(empty.Count, 0);
  EXPECT_EQ(empty.Time, 0);
  m.Add(1, 10, 4, 3, 1);
  m.Add(1, 10, 4, 3, 0);
  // The two adds sum to 10 + 10, 4 + 4 and 3 + 3; only the first has a nonzero last argument,
  // hence one error.
  const GatewayBucket b = m.GetBucketReset();
  EXPECT_EQ(b.Count, 2);
  EXPECT_EQ(b.ErrCount, 1);
  EXPECT_EQ(b.Time, 20);
  EXPECT_EQ(b.GWTime, 8);
  EXPECT_EQ(b.APITime, 6);
  EXPECT_EQ(m.GetBucketReset().Count, 0);
}

TEST(MeterConnPoolTest, TheLatestReportOfAPoolWins) {
  MeterConnPool m;
  m.AddDBConnPool(11, 3, 7);
  m.AddDBConnPool(12, 1, 1);
  m.AddDBConnPool(11, 5, 2);
  // Pool 11 was reported as 3 and 7, then as 5 and 2: the second report replaces the first and
  // nothing is added up.
  ConnPoolBucket b = m.GetBucketReset();
  EXPECT_EQ(b.GetActiveMap().Size(), 2);
  EXPECT_EQ(b.GetActiveMap().Get(11), 5);
  EXPECT_EQ(b.GetIdleMap().Get(11), 2);
  EXPECT_EQ(b.GetIdleMap().Get(12), 1);
  EXPECT_TRUE(m.GetBucketReset().GetActiveMap().IsEmpty());
  m.AddDBConnPool(11, 5, 2);
  m.Clear();
  EXPECT_TRUE(m.GetBucketReset().GetIdleMap().IsEmpty());
}

}  // namespace
}  // namespace noctild::meter
