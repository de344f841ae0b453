/*
 * Drives the meter through its public calls, with a configuration and an alert state local to the
 * test. The counting tests add transactions, take the period and compare its figures with values
 * worked out by hand. The hit-map tests skip the adding: they hand the checks a prepared bucket
 * and an invented clock time, so that durations of 30 s and more pass without waiting. Order
 * matters there, because the meter remembers from one check to the next when a condition began.
 */
#include "noctild/agent/counter/meter/meter_service.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "tessel/lang/keys.h"
#include "tessel/testutil/allocation_watch.h"

namespace noctild::meter {
namespace {

using config::testing::ScopedConfig;
using tessel::service::TxRecord;

// The fixture configures this as the agent's project, so a caller with project 5 goes to the map
// by object id, and 7 or 99 to the one by project and object.
constexpr int64_t kOwnPcode = 5;

TxRecord Tx(int32_t elapsed, uint8_t error_level = 0) {
  TxRecord r;
  r.Elapsed = elapsed;
  r.ErrorLevel = error_level;
  return r;
}

// The order of the members matters: meter keeps a reference to alerts, so alerts is made before it
// and destroyed after it.
struct MeterFixture {
  explicit MeterFixture(std::string_view conf = "", int16_t app_type = 4) : cfg(conf, app_type) {
    // Runs after the meter is built, which is early enough because Add reads PCODE at each call.
    cfg.config().PCODE = kOwnPcode;
  }
  ScopedConfig cfg;
  alert::HitMapAlerts alerts;
  MeterService meter{alerts};
};

TEST(MeterServiceTest, ApdexClassesAndErrors) {
  struct Case {
    int32_t elapsed;
    uint8_t error_level;
    int satisfied, tolerated, error;
    uint8_t apdex;
    int32_t recorded_elapsed;
    int hit_slot;
  };
  // Both apdex bounds are inclusive: 1200 ms is still satisfied, 4800 ms still tolerated, and 4801
  // ms belongs to no class. The slots expected here fit steps of 125 ms: 1200 / 125 = 9.6 gives
  // slot 9, and 4800 and 4801 both give 38.
  const Case cases[] = {
      {1200, 0, 1, 0, 0, 2, 1200, 9},
      {4800, 0, 0, 1, 0, 1, 4800, 38},
      {4801, 0, 0, 0, 0, 0, 4801, 38},
      {100, 20, 0, 0, 1, 0, 100, 0},  // an error counts in no class
      {100, 19, 1, 0, 0, 2, 100, 0},
      {-5, 0, 1, 0, 0, 2, 0, 0},  // counted as 0 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.elapsed) + "/" + std::to_string(c.error_level));
    // A new meter for each case, so the bucket holds this one transaction.
    MeterFixture f;
    TxRecord r = Tx(c.elapsed, c.error_level);
    f.meter.Add(r, 0, 0, 0);
    EXPECT_EQ(r.Apdex, c.apdex);
    EXPECT_EQ(r.Elapsed, c.recorded_elapsed);
    HitBucket b = f.meter.GetAndResetBucket();
    EXPECT_EQ(b.Count, 1);
    EXPECT_EQ(b.CountTotal, 1);
    EXPECT_EQ(b.CountSatisfied, c.satisfied);
    EXPECT_EQ(b.CountTolerated, c.tolerated);
    EXPECT_EQ(b.Error, c.error);
    EXPECT_EQ(b.Timesum, c.recorded_elapsed);
    EXPECT_EQ(b.TimeSqrSum, int64_t{c.recorded_elapsed} * c.recorded_elapsed);
    // An error is a hit as well, so Hit is 1 in every case and Error tells them apart.
    EXPECT_EQ(b.Hitmap->Hit[c.hit_slot], 1);
    EXPECT_EQ(b.Hitmap->Error[c.hit_slot], c.error);
  }
}

TEST(MeterServiceTest, SumsAndTheTakeStartANewPeriod) {
  MeterFixture f;
  TxRecord a = Tx(100);
  a.DbcTime = 1;
  a.SqlTime = 20;
  a.HttpcTime = 30;
  TxRecord b = Tx(300);
  b.SqlTime = 5;
  f.meter.Add(a, 0, 0, 0);
  f.meter.Add(b, 0, 0, 0);
  f.meter.Arrival();
  f.meter.Arrival(2);
  f.meter.AddVirtualTx(-7, true);  // hit map only
  // Level 30 is above the error bound of 20, so this virtual transaction is an error too, in the
  // slot of 10000 ms.
  f.meter.AddVirtualTx(Tx(10000, 30));

  ServicePeriod p = f.meter.Take();
  // 1 + 2; neither finished nor virtual transactions add to the arrivals.
  EXPECT_EQ(p.arrival, 3);
  EXPECT_EQ(p.bucket.Count, 2);
  EXPECT_EQ(p.bucket.Timesum, 400);
  EXPECT_EQ(p.bucket.DbcSum, 1);
  EXPECT_EQ(p.bucket.SqlSum, 25);
  EXPECT_EQ(p.bucket.HttpcSum, 30);
  // 100 squared plus 300 squared: 10000 + 90000.
  EXPECT_EQ(p.bucket.TimeSqrSum, 100000);
  EXPECT_EQ(p.bucket.Hitmap->Hit[0], 2);  // 100 ms and the virtual -7
  EXPECT_EQ(p.bucket.Hitmap->Error[0], 1);
  EXPECT_EQ(p.bucket.Hitmap->Hit[2], 1);
  EXPECT_EQ(p.bucket.Hitmap->Hit[60], 1);
  EXPECT_EQ(p.bucket.Hitmap->Error[60], 1);

  // Nothing was added in between, so whatever shows up here would be left over from the first
  // period.
  ServicePeriod next = f.meter.Take();
  EXPECT_EQ(next.arrival, 0);
  EXPECT_EQ(next.bucket.Count, 0);
  EXPECT_EQ(next.bucket.Hitmap->Hit[0], 0);
}

TEST(MeterServiceTest, ForgedElapsedTimesSaturateTheSums) {
  MeterFixture f;
  // Three rounds are the fewest that reach the limit: two squares of the largest int32 add up to
  // just under the int64 maximum, and the third goes past it.
  for (int i = 0; i < 3; ++i) {
    TxRecord r = Tx(std::numeric_limits<int32_t>::max());
    r.DbcTime = r.SqlTime = r.HttpcTime = std::numeric_limits<int32_t>::max();
    f.meter.Add(r, 0, 0, 0);
  }
  HitBucket b = f.meter.GetAndResetBucket();
  EXPECT_EQ(b.TimeSqrSum, std::numeric_limits<int64_t>::max());
  // The plain time sum is nowhere near the limit and must be exact.
  EXPECT_EQ(b.Timesum, 3 * int64_t{std::numeric_limits<int32_t>::max()});
  EXPECT_EQ(b.Hitmap->Hit[119], 3);
}

TEST(MeterServiceTest, CallersGoToTheirMaps) {
  MeterFixture f;
  TxRecord same = Tx(100, 20);
  same.DbcTime = 1;
  same.SqlTime = 2;
  same.HttpcTime = 3;
  // Own project: lands in the map by object id and in the group of project 5, kind 1.
  f.meter.Add(same, kOwnPcode, 1, 77);
  TxRecord other = Tx(50);
  other.SqlTime = 9;
  // Two transactions of the same caller share one bucket: count 2, time 50 + 50.
  f.meter.Add(other, 99, 5, 88);
  f.meter.Add(other, 99, 5, 88);
  TxRecord none = Tx(10, 30);
  f.meter.Add(none, 0, 0, 0);

  ServicePeriod p = f.meter.Take();
  ASSERT_TRUE(p.callers);
  ASSERT_NE(p.by_oid, nullptr);
  ASSERT_EQ(p.by_oid->Size(), 1);
  const BucketSimple s = *p.by_oid->Get(77);
  EXPECT_EQ(s.Count, 1);
  EXPECT_EQ(s.Time, 100);
  EXPECT_EQ(s.Error, 1);

  // Another project's caller: its project-and-object bucket and its group bucket.
  ASSERT_NE(p.by_poid, nullptr);
  ASSERT_EQ(p.by_poid->Size(), 1);
  const BucketSimple o = *p.by_poid->Get(tessel::lang::NewPOID(99, 88));
  EXPECT_EQ(o.Count, 2);
  EXPECT_EQ(o.Time, 100);
  ASSERT_NE(p.by_pkind, nullptr);
  // Groups (99, 5) and (5, 1); the transaction without a caller makes no group.
  EXPECT_EQ(p.by_pkind->Size(), 2);
  EXPECT_EQ(p.by_pkind->Get(tessel::lang::NewPKIND(99, 5))->Count, 2);
  EXPECT_EQ(p.by_pkind->Get(tessel::lang::NewPKIND(kOwnPcode, 1))->Error, 1);

  EXPECT_EQ(p.unknown.Count, 1);
  EXPECT_EQ(p.unknown.Time, 10);
  EXPECT_EQ(p.unknown.Error, 1);

  // The maps left the meter: the next period starts empty.
  ServicePeriod next = f.meter.Take();
  EXPECT_TRUE(next.callers);
  EXPECT_EQ(next.by_oid, nullptr);
  EXPECT_EQ(next.by_pkind, nullptr);
  EXPECT_EQ(next.by_poid, nullptr);
  EXPECT_EQ(next.unknown.Count, 0);
}

TEST(MeterServiceTest, CallerSwitches) {
  struct Case {
    const char* conf;
    int16_t app_type;
    bool callers;
    bool pkind;
  };
  // Application types 20 and 21 have caller meters off, the latter even with the setting at true.
  // The second row turns off the group map alone.
  const Case cases[] = {
      {"", 4, true, true},
      {"noctil.tx_caller_meter_pkind_enabled=false\n", 4, true, false},
      {"noctil.tx_caller_meter_enabled=false\n", 4, false, false},
      {"", 20, false, false},  // partner types have no caller meters
      {"vantrelux.tx_caller_meter_enabled=true\n", 21, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.conf) + " type " + std::to_string(c.app_type));
    MeterFixture f(c.conf, c.app_type);
    TxRecord r = Tx(10);
    f.meter.Add(r, 99, 5, 88);
    f.meter.Add(r, 0, 0, 0);
    ServicePeriod p = f.meter.Take();
    EXPECT_EQ(p.callers, c.callers);
    EXPECT_EQ(p.by_poid != nullptr, c.callers);
    EXPECT_EQ(p.by_pkind != nullptr, c.pkind);
    // With caller meters off even the transaction without a caller is left out, while the bucket
    // still counts both.
    EXPECT_EQ(p.unknown.Count, c.callers ? 1 : 0);
    EXPECT_EQ(p.bucket.Count, 2);
  }
}

TEST(MeterServiceTest, CallerMapsKeepTheNewest307) {
  MeterFixture f;
  TxRecord r = Tx(1);
  // 310 callers for 307 places: the first three, 1 to 3, are pushed out, and 4 is the oldest one
  // left. Project 7 repeats the ids to check the same limit on the map by project and object.
  for (int32_t oid = 1; oid <= 310; ++oid) {
    f.meter.Add(r, kOwnPcode, 1, oid);
    f.meter.Add(r, 7, 1, oid);
  }
  f.meter.Add(r, kOwnPcode, 1, 310);  // an existing caller never evicts
  ServicePeriod p = f.meter.Take();
  ASSERT_NE(p.by_oid, nullptr);
  EXPECT_EQ(p.by_oid->Size(), kCallerMax);
  EXPECT_FALSE(p.by_oid->ContainsKey(3));
  EXPECT_TRUE(p.by_oid->ContainsKey(4));
  EXPECT_EQ(p.by_oid->Get(310)->Count, 2);
  ASSERT_NE(p.by_poid, nullptr);
  EXPECT_EQ(p.by_poid->Size(), kCallerMax);
  EXPECT_FALSE(p.by_poid->ContainsKey(tessel::lang::NewPOID(7, 3)));
  // The group map sees just two groups, one for each project, both of kind 1.
  EXPECT_EQ(p.by_pkind->Size(), 2);
}

TEST(MeterServiceTest, AddAllocatesNothingOnceTheCallerIsKnown) {
  if (!tessel::testutil::AllocationsWatched()) GTEST_SKIP() << "allocations are not watched";
  MeterFixture f;
  TxRecord r = Tx(10);
  // Covers the three ways a caller can go: own project, another project, none.
  const auto add_all = [&] {
    f.meter.Add(r, kOwnPcode, 1, 77);
    f.meter.Add(r, 99, 5, 88);
    f.meter.Add(r, 0, 0, 0);
    f.meter.Arrival();
    f.meter.AddVirtualTx(5, false);
  };
  // The first round may allocate, since it creates the callers' buckets and keys. The second finds
  // them with keys on the stack.
  add_all();
  EXPECT_EQ(tessel::testutil::LargestAllocation(add_all), 0u);
}

TEST(MeterServiceTest, ClearAndResetStat) {
  MeterFixture f;
  TxRecord r = Tx(10);
  f.meter.Add(r, kOwnPcode, 1, 77);
  f.meter.Add(r, 0, 0, 0);
  f.meter.Arrival();
  f.meter.ResetStat();  // callers only
  ServicePeriod p = f.meter.Take();
  // The transactions are still in the bucket although their callers were dropped.
  EXPECT_EQ(p.bucket.Count, 2);
  EXPECT_EQ(p.arrival, 1);
  EXPECT_EQ(p.by_oid, nullptr);
  EXPECT_EQ(p.unknown.Count, 0);

  f.meter.Add(r, kOwnPcode, 1, 77);
  // Unlike ResetStat, this drops the bucket too, so the transaction just added is gone from the
  // next period.
  f.meter.Clear();
  ServicePeriod q = f.meter.Take();
  EXPECT_EQ(q.bucket.Count, 0);
  EXPECT_EQ(q.bucket.Hitmap->Hit[0], 0);
  EXPECT_EQ(q.by_oid, nullptr);
}

// Hits in the first `n` slots from 20 on, errors in the first `errors` of them.
HitBucket BucketWithSlots(int n, int errors = 0, int from = tessel::pack::HITMAP_VERTICAL_INDEX) {
  // Fills the hit map alone and leaves the counts at 0, which is enough because the checks read
  // nothing else. The caller keeps from + n within the table; it is not checked here.
  HitBucket b;
  for (int i = 0; i < n; ++i) {
    b.Hitmap->Hit[from + i] = 1;
    if (i < errors) b.Hitmap->Error[from + i] = 1;
  }
  return b;
}

TEST(HitMapEventTest, VerticalEventAfterItsDurationThenHeldBack) {
  MeterFixture f("noctil._log_interval=0\n");
  const int64_t t = 1700000000000;
  const HitBucket wide = BucketWithSlots(75);
  EXPECT_EQ(f.meter.ProcessVerticalEvent(wide, t), nullptr);  // the condition starts
  // One millisecond short of the duration.
  EXPECT_EQ(f.meter.ProcessVerticalEvent(wide, t + 29999), nullptr);
  auto e = f.meter.ProcessVerticalEvent(wide, t + 30000);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Level, tessel::pack::WARNING);
  EXPECT_EQ(e->Title, "HITMAP_VERTICAL");
  EXPECT_EQ(e->Message, "HitMap vertical 75");
  EXPECT_EQ(e->Attr.Get("percent").value_or(""), "20");
  EXPECT_EQ(f.alerts.LastHitMapVerEvent(), t + 30000);

  // The condition holds again for 30 s, but the last event is not 300 s old.
  EXPECT_EQ(f.meter.ProcessVerticalEvent(wide, t + 35000), nullptr);
  // The 30 s since t + 35000 are over, so the meter asks the alert state, which answers nothing
  // just 35 s after the last event. The start is cleared all the same.
  EXPECT_EQ(f.meter.ProcessVerticalEvent(wide, t + 65000), nullptr);
  // 95 slots: fatal, once the interval has passed.
  const HitBucket wider = BucketWithSlots(95);
  // Starts the condition once more; the event comes 30 s later, 330 s after the last one.
  EXPECT_EQ(f.meter.ProcessVerticalEvent(wider, t + 330000), nullptr);
  auto fatal = f.meter.ProcessVerticalEvent(wider, t + 360000);
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->Level, tessel::pack::FATAL);
  EXPECT_EQ(fatal->Attr.Get("percent").value_or(""), "30");
}

TEST(HitMapEventTest, VerticalConditionBreaks) {
  struct Case {
    const char* conf;
    HitBucket second;
  };
  Case cases[] = {
      {"", BucketWithSlots(69)},  // below the warn percent
      {"noctil.hitmap_ver_event_error_only=true\n", BucketWithSlots(75, 69)},  // too few errors
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.conf);
    MeterFixture f(c.conf);
    const int64_t t = 1700000000000;
    // All 75 slots have errors, so this bucket meets the condition in both cases, with errors
    // required or not.
    EXPECT_EQ(f.meter.ProcessVerticalEvent(BucketWithSlots(75, 75), t), nullptr);
    EXPECT_EQ(f.meter.ProcessVerticalEvent(c.second, t + 20000), nullptr);  // clears the start
    // 30 s after the first call: had the start survived the break, an event would come here.
    // Instead the condition starts again and is due at t + 60000.
    EXPECT_EQ(f.meter.ProcessVerticalEvent(BucketWithSlots(75, 75), t + 30000), nullptr);
    EXPECT_NE(f.meter.ProcessVerticalEvent(BucketWithSlots(75, 75), t + 60000), nullptr);
  }
}

TEST(HitMapEventTest, HorizontalEventFromTheBaseTime) {
  struct Case {
    const char* conf;
    int hit_slot;
    bool error;
    const char* hitmap_time;  // nullptr: no event
  };
  // The reported time is that of the hit's slot, not the base time. Slot 60 stands for 10000 ms
  // and the slots after it for 500 ms each, so slot 65 gives 12500 and slot 70 gives 15000. A base
  // time of 999999 still leaves the last slot, 119, to be checked.
  const Case cases[] = {
      {"", 65, false, "12500"},
      {"", 59, false, nullptr},  // below the default base time's slot 60
      {"noctil.hitmap_hoirz_event_basetime=-1\n", 0, false, "0"},
      {"noctil.hitmap_hoirz_event_basetime=-2147483648\n", 3, false, "375"},
      {"noctil.hitmap_hoirz_event_basetime=999999\n", 119, false, "78000"},
      {"noctil.hitmap_horiz_event_error_only=true\n", 70, false, nullptr},
      {"noctil.hitmap_horiz_event_error_only=true\n", 70, true, "15000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.conf) + " slot " + std::to_string(c.hit_slot));
    MeterFixture f(c.conf);
    const HitBucket b = BucketWithSlots(1, c.error ? 1 : 0, c.hit_slot);
    const int64_t t = 1700000000000;
    EXPECT_EQ(f.meter.ProcessHorizontalEvent(b, t), nullptr);
    EXPECT_EQ(f.meter.ProcessHorizontalEvent(b, t + 29999), nullptr);
    auto e = f.meter.ProcessHorizontalEvent(b, t + 30000);
    if (c.hitmap_time == nullptr) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Level, tessel::pack::FATAL);
    EXPECT_EQ(e->Title, "HITMAP_HORIZONTAL");
    // The text is the same in every case with an event; the slot shows in the attribute below.
    EXPECT_EQ(e->Message, "response time is 30000 ms ");
    EXPECT_EQ(e->Attr.Get("hitmap_time").value_or(""), c.hitmap_time);
    // Held back for the interval.
    EXPECT_EQ(f.meter.ProcessHorizontalEvent(b, t + 60000), nullptr);
    // The duration is met again, but the last event is just 60 s old.
    EXPECT_EQ(f.meter.ProcessHorizontalEvent(b, t + 90000), nullptr);
  }
}

TEST(HitMapEventTest, HorizontalConditionBreaksWithoutAHit) {
  MeterFixture f;
  const int64_t t = 1700000000000;
  const HitBucket slow = BucketWithSlots(1, 0, 70);
  EXPECT_EQ(f.meter.ProcessHorizontalEvent(slow, t), nullptr);
  // An empty bucket has no slot at or past the base time, which clears the start.
  EXPECT_EQ(f.meter.ProcessHorizontalEvent(HitBucket(), t + 20000), nullptr);
  EXPECT_EQ(f.meter.ProcessHorizontalEvent(slow, t + 30000), nullptr);  // starts again
  EXPECT_NE(f.meter.ProcessHorizontalEvent(slow, t + 60000), nullptr);
}

}  // namespace
}  // namespace noctild::meter
