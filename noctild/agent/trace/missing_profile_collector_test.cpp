#include "noctild/agent/trace/missing_profile_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/trace/trace_testing.h"
#include "noctild/extension/dispatch.h"
#include "noctild/extension/intake_testing.h"
#include "noctild/extension/udp_manager.h"
#include "tessel/lang/pack/sql_rec.h"
#include "tessel/lang/pack/stat_sql_pack.h"
#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"

namespace noctild::trace {
namespace {

namespace udp = tessel::udp;
using testing::TraceHarness;

constexpr int64_t kTx = 7;
constexpr int64_t kStartTime = 1000;

// What one parked message is: a method step told apart by its elapsed time, or an end at a time.
struct Msg {
  enum Kind { kStep, kEnd, kSql } kind;
  int32_t value;  // the step's elapsed, or the end's time after the start
};
Msg S(int32_t elapsed) {
  return {Msg::kStep, elapsed};
}
Msg E(int32_t after_start) {
  return {Msg::kEnd, after_start};
}

// A pooled message of transaction txid, as the intake decodes it.
udp::UdpPackPtr Pooled(int64_t txid, Msg m) {
  udp::UdpPackPtr p;
  switch (m.kind) {
    case Msg::kStep: {
      p = udp::CreatePack(udp::TX_METHOD, 10110);
      auto& method = static_cast<udp::UdpTxMethodPack&>(*p);
      method.Method = "step" + std::to_string(m.value);
      method.Elapsed = m.value;
      method.Time = kStartTime + 10;
      break;
    }
    case Msg::kEnd: {
      p = udp::CreatePack(udp::TX_END, 10110);
      auto& end = static_cast<udp::UdpTxEndPack&>(*p);
      end.Time = kStartTime + m.value;
      end.Host = "shop";
      end.Uri = "/cart";
      break;
    }
    case Msg::kSql: {
      p = udp::CreatePack(udp::TX_SQL, 10110);
      auto& sql = static_cast<udp::UdpTxSqlPack&>(*p);
      sql.Dbc = "mysql://db/app";
      sql.Sql = "select 1";
      sql.Elapsed = m.value;
      sql.Time = kStartTime + 10;
      break;
    }
  }
  p->Txid = txid;
  p->Process();
  return p;
}

class MissingCollectorTest : public ::testing::Test {
 protected:
  explicit MissingCollectorTest(std::string_view conf = "", int64_t max_tx = 3,
                                int64_t max_messages = 100)
      : h(conf),
        live_before(udp::LivePacks()),
        collector(MissingEnv{[this](const udp::UdpPack& m) { Put(m); }, &h.times, max_tx,
                             max_messages, false}) {}

  void Put(const udp::UdpPack& m) {
    if (on_put) on_put(m);
    h.Put(m);
  }
  void Park(int64_t txid, std::initializer_list<Msg> msgs) {
    for (const Msg& m : msgs) collector.Add(txid, Pooled(txid, m));
  }
  void StartAndReplay(int64_t txid) {
    h.Put(TraceHarness::Start(txid, "shop", "/cart", kStartTime));
    collector.AddTxid(txid);
    collector.RunOnce(0);
  }
  // The elapsed times of the ended transaction's steps (empty when it did not end).
  std::vector<int32_t> EndedSteps(int32_t* elapsed = nullptr) {
    ContextPtr c = h.TakeEnded();
    if (c == nullptr) return {};
    if (elapsed != nullptr) *elapsed = c->Elapsed;
    std::vector<int32_t> out;
    for (const auto& s : c->Profile->GetSteps()) out.push_back(s->GetElapsed());
    return out;
  }

  TraceHarness h;
  const int64_t live_before;
  std::function<void(const udp::UdpPack&)> on_put;
  MissingProfileCollector collector;
};

// Messages parked before the start, and messages the intake parks while the replay applies the
// first of them: the steps in arrival order, the last end applied last.
TEST_F(MissingCollectorTest, ReplayAppliesStepsInArrivalOrderAndTheLastEndLast) {
  struct Case {
    const char* name;
    std::vector<Msg> before, during;
    std::vector<int32_t> steps;
    int32_t elapsed;
  };
  const Case cases[] = {
      {"steps then end", {S(2), S(4), E(100)}, {}, {2, 4}, 100},
      {"end first", {E(150), S(3), S(5)}, {}, {3, 5}, 150},
      {"two ends, the later applies", {S(2), E(100), S(4), E(200)}, {}, {2, 4}, 200},
      {"step and end while replaying", {S(2), S(4)}, {S(6), E(300)}, {2, 4, 6}, 300},
      {"end parked before, step while replaying", {S(2), E(100)}, {S(6)}, {2, 6}, 100},
      {"only an end", {E(120)}, {}, {}, 120},
  };
  int64_t txid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++txid;
    for (const Msg& m : c.before) collector.Add(txid, Pooled(txid, m));
    bool injected = false;
    on_put = [&](const udp::UdpPack&) {
      if (injected) return;
      injected = true;
      for (const Msg& m : c.during) {
        ASSERT_TRUE(collector.ContainsTxid(txid)) << "a replaying txid is still held";
        collector.Add(txid, Pooled(txid, m));
      }
    };
    StartAndReplay(txid);
    int32_t elapsed = -1;
    EXPECT_EQ(EndedSteps(&elapsed), c.steps);
    EXPECT_EQ(elapsed, c.elapsed);
    EXPECT_FALSE(collector.ContainsTxid(txid));
    EXPECT_FALSE(h.manager->ContainsTxid(txid));
    EXPECT_EQ(collector.Messages(), 0);
    EXPECT_EQ(udp::LivePacks(), live_before) << "every parked pack is back in its pool";
    on_put = nullptr;
  }
}

TEST_F(MissingCollectorTest, ReplayRequests) {
  // A start without parked messages queues nothing.
  collector.AddTxid(1);
  EXPECT_EQ(collector.Queued(), 0);
  // A second request for a queued entry does not queue it twice.
  Park(2, {S(1)});
  collector.AddTxid(2);
  collector.AddTxid(2);
  EXPECT_EQ(collector.Queued(), 1);
  EXPECT_TRUE(collector.ContainsTxid(2)) << "a queued txid is still held";
  // A request for a txid whose replay already ran finds nothing.
  h.Put(TraceHarness::Start(2, "shop", "/cart", kStartTime));
  collector.RunOnce(0);
  EXPECT_FALSE(collector.ContainsTxid(2));
  collector.AddTxid(2);
  EXPECT_EQ(collector.Queued(), 0);
}

// AddIfHeld parks only under a txid the table holds, in any state, and hands the message back
// once the replay has drained it (the intake then applies it to the live transaction).
TEST_F(MissingCollectorTest, AddIfHeldParksOnlyWhileTheTableHoldsTheTxid) {
  EXPECT_NE(collector.AddIfHeld(1, Pooled(1, S(1))), nullptr) << "an empty table";
  Park(2, {S(1)});
  EXPECT_NE(collector.AddIfHeld(1, Pooled(1, S(1))), nullptr) << "another txid";
  EXPECT_EQ(collector.AddIfHeld(2, Pooled(2, S(2))), nullptr) << "parked";
  collector.Hold(2);
  EXPECT_EQ(collector.AddIfHeld(2, Pooled(2, S(3))), nullptr) << "starting";
  h.Put(TraceHarness::Start(2, "shop", "/cart", kStartTime));
  collector.AddTxid(2);
  EXPECT_EQ(collector.AddIfHeld(2, Pooled(2, E(100))), nullptr) << "queued";
  EXPECT_EQ(collector.Messages(), 4);
  collector.RunOnce(0);
  EXPECT_EQ(EndedSteps(), (std::vector<int32_t>{1, 2, 3}));
  udp::UdpPackPtr late = collector.AddIfHeld(2, Pooled(2, S(4)));
  EXPECT_NE(late, nullptr) << "drained: the message is handed back";
  EXPECT_EQ(collector.Transactions(), 0) << "no new entry for a txid whose replay ran";
  late = nullptr;
  EXPECT_EQ(udp::LivePacks(), live_before);
}

TEST_F(MissingCollectorTest, FailingMessageLosesOnlyItselfAndReturnsItsPack) {
  Park(kTx, {S(2), S(4), E(100)});
  on_put = [](const udp::UdpPack& m) {
    if (m.Elapsed == 2) throw std::runtime_error("boom");
  };
  StartAndReplay(kTx);
  EXPECT_EQ(EndedSteps(), (std::vector<int32_t>{4}));
  EXPECT_EQ(h.cfg.log().Count("NC676"), 1u);
  EXPECT_TRUE(h.cfg.log().Contains("boom"));
  EXPECT_EQ(udp::LivePacks(), live_before);
}

TEST_F(MissingCollectorTest, FullTableEvictsTheOldestParkedEntryFirst) {
  Park(1, {S(1), E(100)});
  Park(2, {S(1)});
  Park(3, {S(1)});
  Park(4, {S(1)});  // the fourth txid: 1 goes
  EXPECT_FALSE(collector.ContainsTxid(1));
  EXPECT_EQ(collector.Transactions(), 3);
  EXPECT_EQ(collector.Messages(), 3);

  collector.AddTxid(2);  // queued: parked ones go before it
  Park(5, {S(1)});
  EXPECT_TRUE(collector.ContainsTxid(2));
  EXPECT_FALSE(collector.ContainsTxid(3));
  collector.AddTxid(4);
  collector.AddTxid(5);
  Park(6, {S(1)});  // every entry queued: the oldest of them goes
  EXPECT_FALSE(collector.ContainsTxid(2));
  EXPECT_TRUE(collector.ContainsTxid(4));
  EXPECT_EQ(collector.Queued(), 2) << "an evicted entry leaves the queue too";
  EXPECT_EQ(collector.Transactions(), 3);
  EXPECT_EQ(udp::LivePacks() - live_before, 3);
}

class MissingCollectorMessageBoundTest : public MissingCollectorTest {
 protected:
  MissingCollectorMessageBoundTest() : MissingCollectorTest("", 2000, 4) {}
};

TEST_F(MissingCollectorMessageBoundTest, TooManyMessagesEvictTheOldestEntry) {
  Park(1, {S(1), S(2), S(3)});
  Park(2, {S(1)});
  EXPECT_EQ(collector.Messages(), 4);
  Park(2, {S(2)});
  EXPECT_FALSE(collector.ContainsTxid(1));
  EXPECT_EQ(collector.Messages(), 2);
  EXPECT_EQ(udp::LivePacks() - live_before, 2);
  // One transaction alone beyond the bound: its own oldest messages cannot stay either.
  Park(3, {S(1), S(2), S(3), S(4), S(5)});
  EXPECT_LE(collector.Messages(), 4);
  EXPECT_EQ(udp::LivePacks() - live_before, collector.Messages());
}

class MissingCollectorPurgeTest : public MissingCollectorTest {
 protected:
  explicit MissingCollectorPurgeTest(std::string_view conf = "") : MissingCollectorTest(conf) {}

  // The SQL statistics of service 0 (what a step without live transaction feeds).
  int64_t SqlCount() {
    h.tables.sql.Send(1);
    int64_t n = 0;
    for (const data::testing::QueuedPack& q : h.sink.Items()) {
      if (auto p = std::dynamic_pointer_cast<tessel::pack::StatSqlPack>(q.pack)) {
        for (const tessel::pack::SqlRec& r : p->GetRecords()) n += r.CountTotal;
      }
    }
    return n;
  }
};

TEST_F(MissingCollectorPurgeTest, AStepWhoseStartNeverComesReachesOnlyTheStatistics) {
  Park(kTx, {Msg{Msg::kSql, 3}, E(100)});
  h.clock += 10001;
  collector.RunOnce(0);  // a purge, but the entry is young
  EXPECT_TRUE(collector.ContainsTxid(kTx));
  h.clock += 10000;
  collector.RunOnce(0);  // too soon for the next purge
  h.clock += 10000;
  collector.RunOnce(0);  // 30,001 ms old at this purge
  EXPECT_FALSE(collector.ContainsTxid(kTx));
  EXPECT_EQ(SqlCount(), 1);
  EXPECT_EQ(h.TakeEnded(), nullptr) << "the end is dropped";
  EXPECT_FALSE(h.cfg.log().Has("NC674")) << "logging is off";
  EXPECT_EQ(udp::LivePacks(), live_before);
}

TEST_F(MissingCollectorPurgeTest, QueuedEntriesAreNotPurged) {
  Park(kTx, {S(2), E(100)});
  h.Put(TraceHarness::Start(kTx, "shop", "/cart", kStartTime));
  collector.AddTxid(kTx);
  h.clock += 60000;
  collector.Purge();
  EXPECT_TRUE(collector.ContainsTxid(kTx));
  collector.RunOnce(0);
  EXPECT_EQ(EndedSteps(), (std::vector<int32_t>{2}));
}

// A start applied just as its parked messages grow stale: Hold keeps them from the purge, so the
// end is replayed rather than dropped.
TEST_F(MissingCollectorPurgeTest, HeldEntriesAreNotPurged) {
  Park(kTx, {S(2), E(100)});
  h.clock += 60000;
  collector.Hold(kTx);
  collector.Purge();
  EXPECT_TRUE(collector.ContainsTxid(kTx));
  h.Put(TraceHarness::Start(kTx, "shop", "/cart", kStartTime));
  collector.AddTxid(kTx);
  EXPECT_EQ(collector.Queued(), 1);
  collector.RunOnce(0);
  EXPECT_EQ(EndedSteps(), (std::vector<int32_t>{2}));
  EXPECT_EQ(udp::LivePacks(), live_before);
}

// The purge's lines under the two switches.
TEST(MissingCollectorLinesTest, PurgeLinesFollowTheirSwitches) {
  struct Case {
    const char* conf;
    std::vector<std::string> lines;  // in order
  };
  const Case cases[] = {
      {"", {}},
      {"noctil.profile_missing_txid_log_enabled=true\n",
       {"[NC672] count 1, request count0", "[NC674] Clear. end txid=7,url=shop/cart,elapsed=0"}},
      {"noctil.profile_missing_txid_log_enabled=true\nnoctil.debug_profile_missing_txid_enabled="
       "true\n",
       {"[DEBUG-NC672] count 1, request count0", "[DEBUG-NC673] Clear. Remove txid=7 t=",
        "[NC674] Clear. end txid=7,url=shop/cart,elapsed=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    TraceHarness h(c.conf);
    MissingProfileCollector collector(
        MissingEnv{[&](const udp::UdpPack& m) { h.Put(m); }, &h.times, 10, 10, false});
    collector.Purge();  // nothing parked: no count line without the debug switch
    collector.Add(kTx, Pooled(kTx, S(1)));
    collector.Add(kTx, Pooled(kTx, E(100)));
    h.clock += 30001;
    std::vector<std::string> got;
    collector.Purge();
    for (const std::string& l : h.cfg.log().Lines()) {
      if (l.find("NC67") != std::string::npos) got.push_back(l);
    }
    if (c.lines.size() == 3) {
      ASSERT_EQ(got.size(), 4u) << "the empty purge's debug count line first";
      EXPECT_EQ(got[0], "[DEBUG-NC672] count 0, request count0");
      got.erase(got.begin());
    }
    ASSERT_EQ(got.size(), c.lines.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.lines[i])) << got[i];
  }
}

// The replayed end's line is a debug line only: nothing without both switches.
TEST(MissingCollectorLinesTest, ReplayedEndLineOnlyWithBothSwitches) {
  struct Case {
    const char* conf;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"noctil.profile_missing_txid_log_enabled=true\n", {}},
      {"noctil.debug_profile_missing_txid_enabled=true\n", {}},
      {"noctil.profile_missing_txid_log_enabled=true\nnoctil.debug_profile_missing_txid_enabled="
       "true\n",
       {"[DEBUG-NC675] Exec end txid=7,url=shop/cart,elapsed=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    TraceHarness h(c.conf);
    MissingProfileCollector collector(
        MissingEnv{[&](const udp::UdpPack& m) { h.Put(m); }, &h.times, 10, 10, false});
    collector.Add(kTx, Pooled(kTx, E(100)));
    h.Put(TraceHarness::Start(kTx, "shop", "/cart", kStartTime));
    collector.AddTxid(kTx);
    collector.RunOnce(0);
    std::vector<std::string> got;
    for (const std::string& l : h.cfg.log().Lines()) {
      if (l.find("NC675") != std::string::npos) got.push_back(l);
    }
    EXPECT_EQ(got, c.lines);
  }
}

// The intake's dispatcher over the collector and the live transactions: a step and the end that
// arrive after the start while its replay is still queued are parked and replayed too.
TEST(MissingCollectorDispatchTest, MessagesBehindTheStartWaitForTheReplay) {
  namespace ext = extension;
  TraceHarness h;
  const int64_t live_before = udp::LivePacks();
  MissingProfileCollector collector(
      MissingEnv{[&](const udp::UdpPack& m) { h.Put(m); }, &h.times, 2000, 65536, false});
  ext::ManagerTracing tracing(*h.manager);
  ext::CollectorMissingBuffer missing(collector);
  ext::MessageDispatcher dispatcher({&tracing, &missing, nullptr});
  ext::UdpManager manager(dispatcher, ext::ManagerSettings{});
  manager.ProcessMessages(ext::testing::Message(udp::TX_MSG, kTx));
  manager.ProcessMessages(ext::testing::Message(udp::TX_START, kTx));
  manager.ProcessMessages(ext::testing::Concat(
      {ext::testing::Message(udp::TX_METHOD, kTx), ext::testing::Message(udp::TX_END, kTx)}));
  EXPECT_TRUE(h.manager->ContainsTxid(kTx)) << "the end waits for the replay";
  EXPECT_EQ(collector.Messages(), 3);
  collector.RunOnce(0);
  ContextPtr ended = h.TakeEnded();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Profile->GetSteps().size(), 2u);
  // Once drained, the txid's messages go straight to tracing again.
  EXPECT_FALSE(collector.ContainsTxid(kTx));
  EXPECT_EQ(udp::LivePacks(), live_before);
}

TEST(MissingCollectorThreadTest, TheThreadReplaysAndStopsAtOnce) {
  TraceHarness h;
  MissingProfileCollector collector(
      MissingEnv{[&](const udp::UdpPack& m) { h.Put(m); }, &h.times, 2000, 65536, true});
  collector.Start();
  collector.Add(kTx, Pooled(kTx, S(2)));
  collector.Add(kTx, Pooled(kTx, E(100)));
  h.Put(TraceHarness::Start(kTx, "shop", "/cart", kStartTime));
  collector.AddTxid(kTx);
  for (int i = 0; i < 2000 && collector.ContainsTxid(kTx); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(collector.ContainsTxid(kTx));
  collector.Stop();  // ends the 5-second take at once
  ContextPtr ended = h.TakeEnded();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Profile->GetSteps().size(), 1u);
}

}  // namespace
}  // namespace noctild::trace
