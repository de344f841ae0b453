/*
 * Checks the SQL, HTTP-call and connection-pool tasks against their meters, under a scoped
 * configuration and, for the pool task, a fake clock. The usual path is to feed a meter, run
 * process on a fresh pack and read the pack's fields; for SQL and the pools a switched-off task is
 * also checked by reading the meter afterwards, which must still hold the period. The last test
 * looks at the query thread instead: its times come from the fake clock and can be compared
 * exactly, while real time only bounds the wait.
 */
#include "noctild/agent/counter/task_calls.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/counter_testing.h"

namespace noctild::counter {
namespace {

using config::testing::ScopedConfig;
using tessel::pack::CounterPack1;
using testing::FakeCounterClock;

std::unique_ptr<CounterPack1> NewPack() {
  auto pack = tessel::pack::NewCounterPack1();
  pack->header.Time = 1767776100000;
  return pack;
}

TEST(TaskSqlTest, FieldsAndTheFirst100Connections) {
  ScopedConfig cfg("noctil._log_interval=0\n");
  meter::MeterSQL m;
  TaskSql task(m);
  // Key and time are both h, so rows can be told apart; every tenth call fails, which gives 15
  // errors in 150 calls.
  for (int32_t h = 1; h <= 150; ++h) m.Add(h, h, h % 10 == 0);
  m.AddFetch(30, 7);
  auto pack = NewPack();
  task.process(*pack);
  EXPECT_EQ(pack->SqlCount, 150);
  // 1 + 2 + ... + 150 = 11325, so calls whose connection row was dropped still count in the total.
  EXPECT_EQ(pack->SqlTime, 150 * 151 / 2);
  EXPECT_EQ(pack->SqlError, 15);
  EXPECT_EQ(pack->SqlFetchCount, 30);
  EXPECT_EQ(pack->SqlFetchTime, 7);
  ASSERT_NE(pack->SqlMeter, nullptr);
  const std::vector<int32_t> keys = pack->SqlMeter->KeyArray();
  ASSERT_EQ(keys.size(), 100u);  // the table kept 44..150; the pack carries its first 100
  EXPECT_EQ(keys.front(), 44);
  EXPECT_EQ(keys.back(), 143);
  const tessel::pack::SqlMeter s = pack->SqlMeter->Get(50).value();
  EXPECT_EQ(s.Count, 1);
  EXPECT_EQ(s.Time, 50);
  EXPECT_EQ(s.Error, 1);
  EXPECT_EQ(s.Actx, 0);

  // The next period starts empty: no per-connection map at all.
  auto idle = NewPack();
  task.process(*idle);
  EXPECT_EQ(idle->SqlCount, 0);
  EXPECT_EQ(idle->SqlMeter, nullptr);
}

TEST(TaskHttpcTest, FieldsAndHosts) {
  ScopedConfig cfg("noctil._log_interval=0\n");
  meter::MeterHTTPC m;
  TaskHttpc task(m);
  // Key 0 is a key like the others here and gets a row of its own.
  m.Add(0, 10, false);
  m.Add(77, 20, true);
  m.Add(77, 30, false);
  auto pack = NewPack();
  task.process(*pack);
  EXPECT_EQ(pack->HttpcCount, 3);
  EXPECT_EQ(pack->HttpcTime, 60);
  EXPECT_EQ(pack->HttpcError, 1);
  ASSERT_NE(pack->HttpcMeter, nullptr);
  EXPECT_EQ(pack->HttpcMeter->KeyArray(), (std::vector<int32_t>{0, 77}));
  EXPECT_EQ(pack->HttpcMeter->Get(77)->Time, 50);
  EXPECT_EQ(pack->HttpcMeter->Get(77)->Error, 1);
}

TEST(TaskCallsTest, Switches) {
  struct Case {
    std::string conf;
    int16_t app_type;
    bool counted, keyed;
    std::vector<std::string> codes;  // logged
  };
  // The last case sets no option: application type 21 alone turns the per-key tables off while the
  // totals go on.
  const Case cases[] = {
      {"", 4, true, true, {}},
      {"noctil._counter_log_enabled=true\n", 4, true, true, {"NC371-02", "NC341-02"}},
      {"noctil._counter_enabled_sql=false\nnoctil._counter_enabled_httpc=false\n"
       "noctil._counter_log_enabled=true\n",
       4,
       false,
       false,
       {"NC371-01", "NC341-01"}},
      {"noctil.sql_dbc_meter_enabled=false\nnoctil.httpc_host_meter_enabled=false\n",
       4,
       true,
       false,
       {}},
      {"", 21, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf + std::to_string(c.app_type));
    ScopedConfig cfg("noctil._log_interval=0\n" + c.conf, c.app_type);
    meter::MeterSQL sql;
    meter::MeterHTTPC httpc;
    TaskSql task_sql(sql);
    TaskHttpc task_httpc(httpc);
    sql.Add(3, 5, false);
    httpc.Add(4, 6, false);
    auto pack = NewPack();
    task_sql.process(*pack);
    task_httpc.process(*pack);
    EXPECT_EQ(pack->SqlCount, c.counted ? 1 : 0);
    EXPECT_EQ(pack->HttpcCount, c.counted ? 1 : 0);
    EXPECT_EQ(pack->SqlMeter != nullptr, c.keyed);
    EXPECT_EQ(pack->HttpcMeter != nullptr, c.keyed);
    for (const std::string& code : c.codes) EXPECT_TRUE(cfg.log().Has(code)) << code;
    if (!c.counted) {
      // A switched-off task leaves the period in the meter.
      EXPECT_EQ(sql.GetBucketReset().Count, 1);
    }
  }
}

TEST(TaskDbPoolForPythonTest, PoolMapsAndSwitch) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    ScopedConfig cfg(on ? "" : "_counter_enabled_db_pool=false\n", 3);  // no "noctil." for 3
    FakeCounterClock clock;
    clock.OnSleep([](int64_t before, int64_t) { return before; });  // the thread stands still
    meter::MeterConnPool m;
    // The empty query is never called: Loop tests it first, and the standing clock never reaches 5
    // s.
    TaskDbPoolForPython task(m, clock, {});
    m.AddDBConnPool(1, 4, 6);
    // A second report for key 1 replaces the first: the pack must show 2 and 8, not the sums 6 and
    // 14.
    m.AddDBConnPool(1, 2, 8);
    auto pack = NewPack();
    task.process(*pack);
    if (on) {
      ASSERT_NE(pack->DbNumActive, nullptr);
      EXPECT_EQ(pack->DbNumActive->Get(1), 2);
      EXPECT_EQ(pack->DbNumIdle->Get(1), 8);
    } else {
      // The pack keeps its empty maps and the period stays in the meter.
      EXPECT_TRUE(pack->DbNumActive == nullptr || pack->DbNumActive->IsEmpty());
      EXPECT_EQ(m.GetBucketReset().GetActiveMap().Get(1), 2);
    }
  }
}

TEST(TaskDbPoolForPythonTest, AsksForPoolReportsEvery5s) {
  ScopedConfig cfg("", 3);
  FakeCounterClock clock;
  const int64_t start = clock.SystemNow();
  std::mutex mu;
  std::vector<int64_t> asked;  // guarded by mu
  std::atomic<bool> enough{false};
  // Each 100-ms check moves the fake clock by 100 ms; once three queries happened it stands still.
  clock.OnSleep([&](int64_t before, int64_t ms) { return enough ? before : before + ms; });
  TaskDbPoolForPython task(meter::GetMeterConnPool(), clock, [&] {
    std::lock_guard<std::mutex> g(mu);
    // Runs on the task's own thread, so asked needs the lock; the time is stored relative to
    // start.
    asked.push_back(clock.SystemNow() - start);
    if (asked.size() == 3) enough = true;
  });
  // A real-time limit, so that a thread that stops asking fails the test after 20 s and does not
  // hang it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!enough && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Joins the thread, so no query or sleep can be added while the results are compared.
  task.Stop();
  std::lock_guard<std::mutex> g(mu);
  // Each query falls on the 50th check after the last one, 50 x 100 ms = 5000 ms; the stopped
  // clock rules out a fourth.
  EXPECT_EQ(asked, (std::vector<int64_t>{5000, 10000, 15000}));
  for (int64_t ms : clock.Sleeps()) EXPECT_EQ(ms, 100);
}

}  // namespace
}  // namespace noctild::counter
