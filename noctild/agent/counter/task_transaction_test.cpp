/*
 * Feeds known transactions to a real service meter, runs the task on a new pack and checks the
 * pack's fields, the hit maps, events and log lines against figures worked out by hand. Each test
 * has its own TaskFixture, and the meter, host and clock in it are the ones the task refers to.
 * Transactions go in first and Process comes after; a run takes the meter's period, so later
 * additions belong to the next one.
 */
#include "noctild/agent/counter/task_transaction.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/counter_testing.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/keys.h"

namespace noctild::counter {
namespace {

using config::testing::ScopedConfig;
using tessel::pack::CounterPack1;
using tessel::service::TxRecord;
using testing::FakeCounterClock;
using testing::FakeCounterHost;

constexpr int64_t kPcode = 5;
constexpr int64_t kSlot = 1767776100000;

// Members are built in declaration order: the configuration is in force before the meter exists,
// and the meter, host and clock exist before the task that keeps references to them. Destruction
// runs the other way, so the task goes first.
struct TaskFixture {
  explicit TaskFixture(std::string_view conf = "", int16_t app_type = 4)
      : cfg("noctil._log_interval=0\n" + std::string(conf), app_type) {
    cfg.config().PCODE = kPcode;
    cfg.config().OKIND = 11;
    cfg.config().ONODE = 12;
  }

  // With the zero caller defaults the transaction has no known caller and is counted in
  // TxcallerUnknown, not in the caller maps.
  void Add(int32_t elapsed, uint8_t error_level = 0, int64_t caller_pcode = 0,
           int32_t caller_okind = 0, int32_t caller_oid = 0) {
    TxRecord r;
    r.Elapsed = elapsed;
    r.ErrorLevel = error_level;
    meter.Add(r, caller_pcode, caller_okind, caller_oid);
  }

  // Runs the task on a pack of the slot, as the loop builds it.
  std::unique_ptr<CounterPack1> Process(int64_t slot = kSlot, int64_t interval = 5000) {
    auto pack = tessel::pack::NewCounterPack1();
    // The hit map must repeat the pack's project, object and time, so they are set here. Its kind
    // and node are expected from the configuration, which is why the pack gets neither.
    pack->header.Pcode = kPcode;
    pack->header.Oid = 1234;
    pack->header.Time = slot;
    pack->CollectIntervalMs = interval;
    task.process(*pack);
    return pack;
  }

  ScopedConfig cfg;
  alert::HitMapAlerts alerts;
  meter::MeterService meter{alerts};
  FakeCounterHost host;
  FakeCounterClock clock;
  TaskTransaction task{meter, host, clock};
};

TEST(TaskTransactionTest, ServiceFigures) {
  TaskFixture f;
  f.Add(100);
  f.Add(300);
  for (int i = 0; i < 3; ++i) f.meter.Arrival();
  auto p = f.Process();
  EXPECT_EQ(p->ServiceCount, 2);
  EXPECT_EQ(p->ServiceTime, 400);
  EXPECT_EQ(p->ServiceError, 0);
  EXPECT_EQ(p->ApdexSatisfied, 2);
  EXPECT_EQ(p->ApdexTotal, 2);
  EXPECT_EQ(p->RespTime, 200);
  // 100^2 + 300^2 = 100000, so the variance is 100000 / 2 - 200^2 = 10000 and the deviation 100.
  // The percentiles follow: 200 + 1.28 * 100 = 328 and 200 + 1.64 * 100 = 364.
  EXPECT_EQ(p->TimeSqrSum, 100000);
  EXPECT_EQ(p->Resp90, 328);  // standard deviation 100
  EXPECT_EQ(p->Resp95, 364);
  EXPECT_FLOAT_EQ(p->Tps, 0.4f);
  EXPECT_FLOAT_EQ(p->ArrivalRate, 0.6f);

  ASSERT_EQ(f.host.HitMaps().size(), 1u);
  const auto& hm = *f.host.HitMaps()[0];
  EXPECT_EQ(hm.Hit[0], 1);
  EXPECT_EQ(hm.Hit[2], 1);
  EXPECT_EQ(hm.header.Time, kSlot);
  EXPECT_EQ(hm.header.Pcode, kPcode);
  EXPECT_EQ(hm.header.Oid, 1234);
  EXPECT_EQ(hm.header.Okind, 11);
  EXPECT_EQ(hm.header.Onode, 12);
}

// Times of 1 and 2 ms have a mean square of 2.5 and a squared mean of 2.25, so the deviation is
// 0.5, and 1 + 1.28 * 0.5 = 1.64 is cut to 1. Whole-number steps would give a variance of 2 - 1 =
// 1 and a Resp90 of 2.
TEST(TaskTransactionTest, DeviationOfShortTimesInFloatingPoint) {
  TaskFixture f;
  f.Add(1);
  f.Add(2);
  auto p = f.Process();
  EXPECT_EQ(p->RespTime, 1);
  EXPECT_EQ(p->Resp90, 1);
  EXPECT_EQ(p->Resp95, 1);
}

TEST(TaskTransactionTest, ErrorsAndTimesPerTransaction) {
  TaskFixture f;
  TxRecord r;
  r.Elapsed = 5000;
  r.DbcTime = 3;
  r.SqlTime = 30;
  r.HttpcTime = 10;
  r.ErrorLevel = 30;
  f.meter.Add(r, 0, 0, 0);
  // The reused record keeps DbcTime and HttpcTime, so their means stay 3 and 10, while SqlTime
  // averages (30 + 0) / 2 = 15.
  r.ErrorLevel = 0;
  r.SqlTime = 0;
  f.meter.Add(r, 0, 0, 0);
  auto p = f.Process();
  EXPECT_EQ(p->ServiceError, 1);
  EXPECT_EQ(p->ApdexSatisfied, 0);
  EXPECT_EQ(p->ApdexTolerated, 0);
  EXPECT_EQ(p->ApdexTotal, 2);
  EXPECT_FLOAT_EQ(p->TxDbcTime, 3);
  EXPECT_FLOAT_EQ(p->TxSqlTime, 15);
  EXPECT_FLOAT_EQ(p->TxHttpcTime, 10);
  EXPECT_EQ(p->Resp90, 5000);  // no spread
}

TEST(TaskTransactionTest, IdlePeriod) {
  TaskFixture f;
  auto p = f.Process();
  EXPECT_EQ(p->ServiceCount, 0);
  EXPECT_EQ(p->ServiceTime, 0);
  EXPECT_EQ(p->Tps, 0);
  EXPECT_EQ(p->RespTime, 0);
  EXPECT_EQ(p->Resp90, 0);
  EXPECT_EQ(p->Resp95, 0);
  // With caller meters on the unknown callers' meter is always there, the maps are not.
  ASSERT_TRUE(p->TxcallerUnknown.has_value());
  EXPECT_EQ(p->TxcallerUnknown->Count, 0);
  EXPECT_EQ(p->TxcallerOidMeter, nullptr);
  EXPECT_EQ(p->TxcallerGroupMeter, nullptr);
  EXPECT_EQ(p->TxcallerPOidMeter, nullptr);
  // The host's UpdatePOIDs is called and a hit map is sent without a single transaction, so
  // neither may depend on a non-empty bucket.
  EXPECT_EQ(f.host.UpdatePOIDs(), 1);
  EXPECT_EQ(f.host.HitMaps().size(), 1u);
}

// The per-object map is cut twice: of 310 ids the meter holds the last 307 (4 to 310), and the
// pack takes the first 300 of those, 4 to 303. The group meter, keyed by project and kind, still
// counts 310.
TEST(TaskTransactionTest, CallerMeters) {
  TaskFixture f;
  for (int32_t oid = 1; oid <= 310; ++oid) f.Add(10, 0, kPcode, 1, oid);
  f.Add(40, 20, 99, 5, 88);  // another project, kind 5
  f.Add(60, 0, 99, 5, 88);
  f.Add(7);
  auto p = f.Process();

  ASSERT_NE(p->TxcallerOidMeter, nullptr);
  EXPECT_EQ(p->TxcallerOidMeter->Size(), 300);  // of the 307 the meter kept
  EXPECT_EQ(p->TxcallerOidMeter->GetFirstKey(), 4);
  EXPECT_EQ(p->TxcallerOidMeter->GetLastKey(), 303);
  EXPECT_EQ(p->TxcallerOidMeter->Get(4)->Time, 10);

  // Callers of project 99 stay out of the per-object map and are keyed by project and object
  // together, since a bare object id would not tell projects apart.
  ASSERT_NE(p->TxcallerPOidMeter, nullptr);
  ASSERT_EQ(p->TxcallerPOidMeter->Size(), 1);
  const auto poid = *p->TxcallerPOidMeter->Get(tessel::lang::NewPOID(99, 88));
  EXPECT_EQ(poid.Count, 2);
  EXPECT_EQ(poid.Time, 100);
  EXPECT_EQ(poid.Error, 1);
  ASSERT_NE(p->TxcallerGroupMeter, nullptr);
  EXPECT_EQ(p->TxcallerGroupMeter->Get(tessel::lang::NewPKIND(99, 5))->Count, 2);
  EXPECT_EQ(p->TxcallerGroupMeter->Get(tessel::lang::NewPKIND(kPcode, 1))->Count, 310);
  ASSERT_TRUE(p->TxcallerUnknown.has_value());
  EXPECT_EQ(p->TxcallerUnknown->Count, 1);
  EXPECT_EQ(p->TxcallerUnknown->Time, 7);

  // The pack with full caller tables still writes.
  tessel::io::DataOutputX out;
  p->Write(out);
  EXPECT_GT(out.View().size(), 300u * 3);
}

// The hit map and the caller meters depend on the type separately: 9 and 1 get callers without a
// hit map, 20 and 22 get neither. The percentiles are filled for each type listed.
TEST(TaskTransactionTest, ByApplicationType) {
  struct Case {
    int16_t app_type;
    bool hitmap;
    bool callers;
  };
  const Case cases[] = {{4, true, true},    {2, true, true},   {3, true, true},  {7, true, true},
                        {8, true, true},    {10, true, true},  {9, false, true}, {1, false, true},
                        {20, false, false}, {22, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app_type);
    TaskFixture f("", c.app_type);
    f.Add(100);
    f.Add(300);
    auto p = f.Process();
    EXPECT_EQ(f.host.HitMaps().size(), c.hitmap ? 1u : 0u);
    EXPECT_EQ(p->Resp90, 328);
    EXPECT_EQ(p->TxcallerUnknown.has_value(), c.callers);
    EXPECT_EQ(f.host.UpdatePOIDs(), c.callers ? 1 : 0);
  }
}

TEST(TaskTransactionTest, SwitchedOffTakesNothing) {
  TaskFixture f("noctil._counter_enabled_tranx=false\nnoctil._counter_log_enabled=true\n");
  f.Add(100);
  auto p = f.Process();
  EXPECT_EQ(p->ServiceCount, 0);
  EXPECT_TRUE(f.host.HitMaps().empty());
  EXPECT_EQ(f.cfg.log().Count("NC391-01"), 1u);
  EXPECT_EQ(f.meter.Take().bucket.Count, 1);  // still in the meter

  f.cfg.Set("noctil._counter_enabled_tranx", "true");
  f.Process();
  EXPECT_EQ(f.cfg.log().Count("NC391-02"), 1u);
}

TEST(TaskTransactionTest, ThirtySecondMeansWithSpikesSmoothed) {
  TaskFixture f("noctil.service_metrics_spike_enabled=true\n");
  // Periods of 10, 0 and 40 transactions of 100, -, 400 ms, then one outside the window.
  const int counts[] = {10, 0, 40};
  const int32_t times[] = {100, 0, 400};
  std::unique_ptr<CounterPack1> p;
  for (int i = 0; i < 3; ++i) {
    for (int n = 0; n < counts[i]; ++n) f.Add(times[i]);
    p = f.Process(kSlot + 5000 * i);
  }
  // Periods weigh the same however busy they were: rates of 2, 0 and 8 average to 10 / 3, and the
  // response times to 166 in whole numbers. Weighting by transactions would give 17000 / 50 = 340.
  EXPECT_FLOAT_EQ(p->Tps, (2.0f + 0.0f + 8.0f) / 3);
  EXPECT_EQ(p->RespTime, (100 + 0 + 400) / 3);
  p = f.Process(kSlot + 5000 * 9);  // the window holds only this idle period
  EXPECT_EQ(p->Tps, 0);
  EXPECT_EQ(p->RespTime, 0);
}

TEST(TaskTransactionTest, HitMapEventsAreSent) {
  TaskFixture f(
      "noctil.hitmap_horiz_event_enabled=true\nnoctil.hitmap_ver_event_enabled=true\n"
      "noctil.hitmap_horiz_event_duration=0\nnoctil.hitmap_ver_event_duration=0\n");
  for (int32_t slot = 20; slot < 120; ++slot) {
    f.Add(tessel::pack::HitMapPack1::HitMapTime(slot));
  }
  f.Process();
  const auto events = f.host.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->Title, "HITMAP_HORIZONTAL");
  EXPECT_EQ(events[0]->Attr.Get("hitmap_time").value_or(""), "10000");
  EXPECT_EQ(events[1]->Title, "HITMAP_VERTICAL");
  EXPECT_EQ(events[1]->Level, tessel::pack::FATAL);
  // The time of the last vertical event is kept in the alerts object that the meter was built
  // with, and it comes from the injected clock.
  EXPECT_EQ(f.alerts.LastHitMapVerEvent(), f.clock.SystemNow());
}

TEST(TaskTransactionTest, DebugLine) {
  TaskFixture f("noctil.debug_tx_counter_enabled=true\n");
  f.Add(100);
  f.meter.Arrival();
  f.Process();
  EXPECT_TRUE(f.cfg.log().Contains(
      "[NC391-03] No Counter service_cnt=1, service_resp=100, apdex=1, 0, 1, arrival=1, "));
}

}  // namespace
}  // namespace noctild::counter
