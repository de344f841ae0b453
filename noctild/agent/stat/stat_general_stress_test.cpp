/*
 * Races three writers against a thread that closes windows, then checks that no count was lost or
 * sent twice. Each writer adds to one table while the sending thread moves a fake clock on and
 * ticks the window sender, which takes the records away between updates. Once the threads have
 * joined, one more tick sends what is left, and the counts in the recorded packs are summed per
 * table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/stat/stat_general.h"
#include "noctild/agent/stat/stat_tables.h"
#include "noctild/agent/stat/timing_sender.h"
#include "noctild/util/logutil/log_testing.h"
#include "tessel/lang/pack/stat_general_pack.h"

namespace noctild::stat {
namespace {

namespace pk = tessel::pack;

// Three writers count into the domain, status and address tables while the window sender sends
// all thirteen tables again and again: every count leaves in exactly one window.
TEST(GeneralStatStressTest, WindowSendsAgainstWriters) {
  config::testing::ScopedConfig cfg(
      "noctil.stat_zip_enabled=false\nnoctil.stat_ipurl_enabled=true\n"
      "noctil.stat_1m_enabled=true\n");
  logutil::testing::FakeClock clock;
  data::testing::RecordingPackSink sink;
  data::Sender sender(sink, data::testing::FixedIdentity(5, 6, "o"), clock);
  trace::RecordingHashTextSink texts;
  StatEnv env{&sender, &texts, &clock, {}};
  OwnedStatTables stats(env);
  OwnedGeneralTables general(env);
  TimingSender window(TimingEnv{
      &clock, [&] { return WindowTablesOf(stats.View(), general.View()); }, nullptr, false});

  constexpr int kWrites = 20000;
  std::atomic<int> writers_left{3};
  auto writer = [&](int which) {
    for (int i = 0; i < kWrites; ++i) {
      // Fifty keys stay far under the cap of 700, whose evictions would drop counts; each key is
      // counted 400 times.
      const int32_t key = i % 50;
      // Runs while GetService holds the table's lock, so a send cannot take the record halfway
      // through the update. A refused key gives null and would leave the sum short of kWrites.
      const auto count = [](TimeCount* r) {
        if (r != nullptr) CountTransaction(*r, false, 1);
      };
      if (which == 0) general.domain->GetService(key, 1, count);
      if (which == 1) general.status.Add(200 + key, 1, 1, 0);
      if (which == 2) general.ip_url.GetService(key, 1, count);
    }
    // Lowered only after the writer's last count, so the sending loop runs for as long as a writer
    // is active.
    --writers_left;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) threads.emplace_back(writer, w);
  std::thread sending([&] {
    while (writers_left.load() > 0) {
      clock.Advance(60000);
      window.Tick();
    }
  });
  for (std::thread& t : threads) t.join();
  sending.join();
  clock.Advance(60000);
  window.Tick();  // the last window

  int64_t dom = 0, status = 0, ip = 0;
  for (const data::testing::QueuedPack& q : sink.Take()) {
    auto p = std::dynamic_pointer_cast<pk::StatGeneralPack>(q.pack);
    if (!p) continue;
    int64_t sum = 0;
    auto counts = p->Get("count");
    for (int64_t i = 0; i < counts->Size(); ++i) sum += counts->GetLong(i);
    if (p->Id == "dom") dom += sum;
    if (p->Id == "url-status") status += sum;
    if (p->Id == "ip-url") ip += sum;
  }
  EXPECT_EQ(dom, kWrites);
  EXPECT_EQ(status, kWrites);
  EXPECT_EQ(ip, kWrites);
}

}  // namespace
}  // namespace noctild::stat
