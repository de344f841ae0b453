/*
 * The tests drive the reports with a hand-set clock and look at the packs sent, the texts
 * announced and the counts the meter holds. Except in the last test no thread runs: a test moves
 * the clock and calls RunDue itself, so the edges of a period are checked to the millisecond
 * without waiting.
 */
#include "noctild/agent/trace/conn_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/trace/trace_testing.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {
namespace {

namespace pk = tessel::pack;

struct Fixture {
  Fixture() { clock.clock = 10'000; }
  std::vector<const pk::TagCountPack*> Packs() {
    // The items are kept in the fixture because the returned pointers refer to their packs; do not
    // use them after the next call.
    items = sink.Items();
    std::vector<const pk::TagCountPack*> packs;
    for (const auto& item : items) {
      if (auto* p = dynamic_cast<const pk::TagCountPack*>(item.pack.get())) packs.push_back(p);
    }
    return packs;
  }
  // Times are offsets from the start, so At(1000) sets 11000, the deadline of a period opened at
  // 10000.
  void At(int64_t ms) { clock.clock = 10'000 + ms; }

  config::testing::ScopedConfig cfg;
  testing::HarnessClock clock;
  LastCountsConnPoolMeter meter;
  RecordingHashTextSink texts;
  data::testing::RecordingPackSink sink;
  data::testing::ScopedProcessSink scope{sink};
  // Declared after the meter, texts and clock it refers to, so that it is destroyed before them.
  ConnPoolReports reports{meter, texts, clock};
  std::vector<data::testing::QueuedPack> items;
};

const int32_t kA = tessel::hash::HashStr("db-a");
const int32_t kB = tessel::hash::HashStr("db-b");

TEST(ConnPoolReportsTest, EachReportLeavesAtOnceAsATagCountPack) {
  Fixture f;
  f.reports.AddDBConnPool(12, "db-a", 3, 4);
  const auto packs = f.Packs();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->Category, "db_pool_detail");
  EXPECT_EQ(packs[0]->GetTag("pool"), "db-a");
  EXPECT_EQ(packs[0]->Tags->GetLong("pid"), 12);
  EXPECT_EQ(packs[0]->FieldMap()->GetLong("act"), 3);
  EXPECT_EQ(packs[0]->FieldMap()->GetLong("idle"), 4);
  EXPECT_EQ(packs[0]->header.Time, f.clock.Now());
  EXPECT_EQ(f.texts.Records(), (std::vector<HashText>{{pk::TEXT_DB_URL, kA, "db-a"}}));
}

// Periods by the injected clock: what the meter holds after each step.
TEST(ConnPoolReportsTest, PeriodsSumProcessesAndReplaceAProcesssEarlierReport) {
  Fixture f;
  f.reports.AddDBConnPool(1, "db-a", 3, 1);
  f.At(300);
  f.reports.AddDBConnPool(2, "db-a", 4, 2);
  f.reports.AddDBConnPool(2, "db-b", 1, 1);
  f.At(999);
  EXPECT_FALSE(f.reports.RunDue()) << "the period lasts one second from its first report";
  EXPECT_FALSE(f.meter.Get(kA));
  f.At(1000);
  EXPECT_TRUE(f.reports.RunDue());
  // Process 1 gave (3, 1) and process 2 gave (4, 2), which add up to (7, 3).
  EXPECT_EQ(f.meter.Get(kA), std::make_pair(7, 3));
  EXPECT_EQ(f.meter.Get(kB), std::make_pair(1, 1));

  // The next period starts with the next report; a process reporting twice counts once.
  f.At(1200);
  f.reports.AddDBConnPool(1, "db-a", 5, 5);
  // Replaces (5, 5) of the same process, so the meter gets (6, 0) and not (11, 5). The deadline
  // stays at the 2200 set by the report before.
  f.reports.AddDBConnPool(1, "db-a", 6, 0);
  f.At(2199);
  EXPECT_FALSE(f.reports.RunDue());
  f.At(2200);
  EXPECT_TRUE(f.reports.RunDue());
  EXPECT_EQ(f.meter.Get(kA), std::make_pair(6, 0));
  EXPECT_EQ(f.meter.Get(kB), std::make_pair(1, 1)) << "not reported again: kept";
  EXPECT_FALSE(f.reports.RunDue()) << "nothing pending";
  // The replaced report counts here too, since sending does not depend on the sums.
  EXPECT_EQ(f.Packs().size(), 5u);
}

TEST(ConnPoolReportsTest, SumsAreBoundedAndClamped) {
  Fixture f;
  // The two processes add up to 4294967294, which reaches the meter as INT32_MAX.
  f.reports.AddDBConnPool(1, "big", INT32_MAX, 0);
  f.reports.AddDBConnPool(2, "big", INT32_MAX, 0);
  // "big" holds one of the 4096 places, so pool-0 to pool-4094 fill the rest and later names are
  // not summed.
  for (size_t i = 0; i < ConnPoolReports::kMaxPools + 10; ++i) {
    f.reports.AddDBConnPool(1, "pool-" + std::to_string(i), 1, 1);
  }
  f.At(1000);
  ASSERT_TRUE(f.reports.RunDue());
  EXPECT_EQ(f.meter.Get(tessel::hash::HashStr("big")), std::make_pair(INT32_MAX, 0));
  EXPECT_TRUE(f.meter.Get(tessel::hash::HashStr("pool-0")));
  EXPECT_FALSE(f.meter.Get(tessel::hash::HashStr("pool-4100"))) << "beyond the bound";
}

// The clock is never moved, so the period stays open; the test passes when Stop returns.
TEST(ConnPoolReportsTest, TimerThreadStopsAtOnce) {
  Fixture f;
  f.reports.Start();
  f.reports.AddDBConnPool(1, "db-a", 1, 1);
  f.reports.Stop();
}

}  // namespace
}  // namespace noctild::trace
