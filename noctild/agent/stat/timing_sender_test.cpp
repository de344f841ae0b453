/*
 * Drives the window sender through simulated time and compares the recorded table calls with the
 * expected ones. Most tests use a fixture whose sleep advances a fake clock, so RunLoop passes
 * through minutes without real waiting, and a hook after each sleep decides when to stop or to
 * switch the configuration. Other tests set the clock by hand and call Tick for one look at a
 * time. The last two leave the fixture aside: one runs the real thread, the other the real
 * statistics tables.
 */
#include "noctild/agent/stat/timing_sender.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/stat/stat_general.h"
#include "noctild/agent/stat/stat_tables.h"
#include "noctild/util/logutil/log_testing.h"

namespace noctild::stat {
namespace {

// 2026-01-07 10:02:30 UTC.
constexpr int64_t k100230 = 1767780150000;
// Two and a half minutes after k100230 and the first multiple of five minutes past it, so it is
// the first boundary at either window length that falls on a five-minute mark.
constexpr int64_t k100500 = 1767780300000;
constexpr int64_t kMinute = 60000;

// A sender over thirteen recording tables and a fake clock; its sleep moves the clock, so RunLoop
// runs simulated time, and calls `on_sleep` after each wait.
struct SenderFixture {
  explicit SenderFixture(std::string_view conf = "", int64_t now = k100230)
      : cfg(conf), clock(now) {
    for (const char* name : kNames) {
      tables.push_back(
          WindowTable{name,
                      [this, name](int64_t t) {
                        events.push_back(std::string(name) + " send " + std::to_string(t));
                      },
                      [this, name] { events.push_back(std::string(name) + " clear"); }});
    }
    // The list is copied out at each boundary, so a test may replace an entry of `tables` after
    // construction and the sender will pick it up.
    sender = std::make_unique<TimingSender>(TimingEnv{&clock, [this] { return tables; },
                                                      [this](int64_t ms, std::stop_token) {
                                                        // The clock moves before the hook runs, so on_sleep
                                                        // sees the time at which the wait ended.
                                                        clock.Advance(ms);
                                                        if (on_sleep) on_sleep();
                                                      },
                                                      false});
  }

  // The times at which StatTranx (the first table) was sent.
  std::vector<int64_t> SendTimes() const {
    std::vector<int64_t> out;
    // The blank after the name keeps StatTranxDomain and the other longer names from matching.
    const std::string prefix = "StatTranx send ";
    for (const std::string& e : events) {
      if (e.starts_with(prefix)) out.push_back(std::stoll(e.substr(prefix.size())));
    }
    return out;
  }

  static constexpr const char* kNames[] = {
      "StatTranx",     "StatTranxDomain", "StatTranxMtCaller", "StatTranxLogin", "StatTranxReferer",
      "StatSql",       "StatHttpc",       "StatError",         "StatRemoteIp",   "StatRemoteIPURL",
      "StatUserAgent", "StatTranxStatus", "StatTranxGateway"};

  config::testing::ScopedConfig cfg;
  logutil::testing::FakeClock clock;
  std::vector<WindowTable> tables;
  std::vector<std::string> events;
  std::function<void()> on_sleep;
  std::unique_ptr<TimingSender> sender;
};

// Runs the loop until `until` (clock) and stops it.
void RunUntil(SenderFixture& f, int64_t until) {
  std::stop_source stop;
  // The hook refers to the local stop source, so it must not be called once this function has
  // returned.
  f.on_sleep = [&] {
    if (f.clock.Now() >= until) stop.request_stop();
  };
  f.sender->RunLoop(stop.get_token());
}

TEST(TimingSenderTest, FiveMinuteWindowsFromHalfPastTwo) {
  SenderFixture f;
  // The extra second lets the loop send at 10:15:00 and then stop in the first slice of the pause
  // that follows. Since a stop clears nothing, the events hold sends only.
  RunUntil(f, k100500 + 10 * kMinute + 1000);
  EXPECT_EQ(f.SendTimes(),
            (std::vector<int64_t>{k100500, k100500 + 5 * kMinute, k100500 + 10 * kMinute}));
  ASSERT_GE(f.events.size(), 13u);
  // The first thirteen events are the whole first boundary, which checks the table order and the
  // common time stamp together.
  for (size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(f.events[i],
              std::string(SenderFixture::kNames[i]) + " send " + std::to_string(k100500));
  }
}

TEST(TimingSenderTest, OneMinuteWindowsStampTheMinuteWithinASecond) {
  SenderFixture f("noctil.stat_1m_enabled=true\n");
  std::vector<int64_t> seen_at;
  std::stop_source stop;
  f.on_sleep = [&] {
    if (f.clock.Now() >= k100230 + 3 * kMinute) stop.request_stop();
  };
  // Replaces the first table's send to measure how far the clock has run past the stamped minute;
  // it still records the event, because SendTimes reads from there.
  f.tables[0].send = [&](int64_t t) {
    f.events.push_back("StatTranx send " + std::to_string(t));
    seen_at.push_back(f.clock.Now() - t);
  };
  f.sender->RunLoop(stop.get_token());
  // From 10:02:30 the minutes begin after 30, 90 and 150 seconds. The 30-second pause after each
  // send ends well before the next one.
  EXPECT_EQ(f.SendTimes(),
            (std::vector<int64_t>{k100230 + 30000, k100230 + 90000, k100230 + 150000}));
  // Ticks are a second apart, so a minute is noticed less than 1000 ms after it begins.
  for (int64_t late : seen_at) EXPECT_LT(late, 1000);
}

TEST(TimingSenderTest, SwitchingTheWindowLengthIsABoundary) {
  SenderFixture f;
  f.clock.Advance(1000);
  // 10:02:31 lies in the window noted by the constructor.
  EXPECT_FALSE(f.sender->Tick());
  f.cfg.Set("noctil.stat_1m_enabled", "true");
  EXPECT_TRUE(f.sender->Tick()) << "sent at once";
  // The clock shows 10:02:31 and the stamp is cut down to 10:02:00, which is 31 seconds earlier.
  EXPECT_EQ(f.SendTimes(), (std::vector<int64_t>{k100230 + 1000 - 31000}));
  EXPECT_FALSE(f.sender->Tick());
  f.cfg.Set("noctil.stat_1m_enabled", "false");
  // The number falls from 13684922 to 2736984 here, yet the change of length alone makes it a
  // boundary.
  EXPECT_TRUE(f.sender->Tick());
}

TEST(TimingSenderTest, StatisticsOffClearsEveryTable) {
  SenderFixture f("noctil.stat_enabled=false\n");
  f.clock.SetNow(k100500);
  // Tick reports the boundary even though the tables were cleared and not sent.
  EXPECT_TRUE(f.sender->Tick());
  ASSERT_EQ(f.events.size(), 13u);
  for (size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(f.events[i], std::string(SenderFixture::kNames[i]) + " clear");
  }
}

// After a backward step of the clock or the offset, nothing goes until the last boundary's
// window is passed again.
TEST(TimingSenderTest, BackwardStepSendsNoWindowTwice) {
  SenderFixture f("noctil.stat_1m_enabled=true\n");
  f.clock.SetNow(k100500 + 500);
  // Notes window 13684925 as the highest; the steps below give 13684923, 13684924 and 13684925
  // again, and only 13684926 passes it.
  EXPECT_TRUE(f.sender->Tick());
  f.clock.SetNow(k100500 - 2 * kMinute);  // the offset steps back two minutes
  EXPECT_FALSE(f.sender->Tick());
  f.clock.SetNow(k100500 - kMinute + 10);
  EXPECT_FALSE(f.sender->Tick());
  f.clock.SetNow(k100500 + 10);
  EXPECT_FALSE(f.sender->Tick()) << "10:05:00 was sent already";
  f.clock.SetNow(k100500 + kMinute + 10);
  EXPECT_TRUE(f.sender->Tick());
  EXPECT_EQ(f.SendTimes(), (std::vector<int64_t>{k100500, k100500 + kMinute}));
}

TEST(TimingSenderTest, ShutdownInThePauseClearsAndEnds) {
  SenderFixture f;
  bool set = false;
  int sleeps_after = 0;
  f.on_sleep = [&] {
    if (set) ++sleeps_after;
    // No event exists before the first boundary, so this first holds in the first slice of the
    // pause; one more sleep after that would be counted above.
    if (!set && !f.events.empty()) {
      f.cfg.Set("noctil.shutdown", "true");
      set = true;
    }
  };
  // A default stop token has no stop state, so only the shutdown switch can end the loop.
  f.sender->RunLoop(std::stop_token());  // returns by itself
  EXPECT_EQ(sleeps_after, 0) << "the pause ends at the shutdown";
  EXPECT_EQ(f.cfg.log().WithCode("NC211-08"),
            (std::vector<std::string>{"[NC211-08] Shutdown TimingSender"}));
  // Thirteen sends from the boundary, then thirteen clears from the shutdown.
  ASSERT_EQ(f.events.size(), 26u);
  for (size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(f.events[13 + i], std::string(SenderFixture::kNames[i]) + " clear");
  }
}

TEST(TimingSenderTest, FailureEndsTheBoundaryAndTheRestWaitsForTheNext) {
  SenderFixture f;
  // The third table throws, so the two before it are recorded and the ten after it are not
  // reached.
  f.tables[2].send = [](int64_t) { throw std::runtime_error("broken"); };
  f.clock.SetNow(k100500);
  // The exception is caught and logged inside the boundary, so Tick still answers true.
  EXPECT_TRUE(f.sender->Tick());
  EXPECT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.cfg.log().Count("NC541"), 1u);
  EXPECT_TRUE(f.cfg.log().Contains("TimingSender run:for: "));
}

TEST(TimingSenderTest, ThreadStopsAtOnce) {
  config::testing::ScopedConfig cfg;
  logutil::testing::FakeClock clock;
  // The null sleep selects the real wait on the condition variable, which the stop token can
  // interrupt.
  TimingSender sender(TimingEnv{&clock, [] { return std::vector<WindowTable>{}; }, nullptr, true});
  sender.Start();
  sender.Stop();  // ends the one-second wait at once
  // A stop returns ahead of the shutdown branch, so its message must not appear.
  EXPECT_FALSE(cfg.log().Has("NC211-08"));
}

// The process's list: all thirteen tables in their order, each table's own Send.
TEST(TimingSenderTest, ProcessTablesInOrder) {
  config::testing::ScopedConfig cfg("noctil.stat_zip_enabled=false\n");
  logutil::testing::FakeClock clock;
  data::testing::RecordingPackSink sink;
  data::Sender sender(sink, data::testing::FixedIdentity(5, 6, "o"), clock);
  trace::RecordingHashTextSink texts;
  StatEnv env{&sender, &texts, &clock, {}};
  OwnedStatTables stats(env);
  OwnedGeneralTables general(env);
  std::vector<std::string> names;
  // The rows hold copies of the table pointers, so the views are needed only during the call; the
  // owning objects must live on.
  for (const WindowTable& t : WindowTablesOf(stats.View(), general.View())) {
    names.emplace_back(t.name);
  }
  EXPECT_EQ(names, std::vector<std::string>(std::begin(SenderFixture::kNames),
                                            std::end(SenderFixture::kNames)));
  general.status.Add(200, 1, 5, 0);
  stats.remote_ip.IncRemoteIp(7);
  for (const WindowTable& t : WindowTablesOf(stats.View(), general.View())) t.send(k100500);
  // Only the two tables filled above produce a pack; the eleven empty ones add none.
  ASSERT_EQ(sink.Items().size(), 2u);
  EXPECT_EQ(sink.Items()[0].pack->GetTime(), k100500);
  EXPECT_EQ(sink.Items()[1].pack->GetTime(), k100500);
}

}  // namespace
}  // namespace noctild::stat
