/*
 * Drives the statistics tables through their public calls and checks the keys, sums, limits, packs
 * and log codes that result. Each test builds a StatFixture, whose sender queues packs in a
 * recording sink. The usual path is to feed a table, call Send with a window time and read the
 * packs back from the sink, which empties it. The fixture's tables are not registered as
 * configuration observers, so a test that changes a limit must call Run itself.
 */
#include "noctild/agent/stat/stat_tables.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/util/logutil/log_testing.h"
#include "tessel/lang/pack/error_snap_pack1.h"
#include "tessel/lang/pack/stat_error_pack.h"
#include "tessel/lang/pack/stat_httpc_pack.h"
#include "tessel/lang/pack/stat_sql_pack.h"
#include "tessel/lang/pack/stat_transaction_pack.h"
#include "tessel/lang/step/step_reader.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/util/hash/hash.h"

namespace noctild::stat {
namespace {

namespace pk = tessel::pack;
using tessel::hash::HashStr;

// Tables of their own over a recording sink, a fake clock and recorded texts.
struct StatFixture {
  explicit StatFixture(std::string_view conf = "")
      : cfg(conf),
        sender(sink, data::testing::FixedIdentity(5, 6, "o"), clock),
        tables(StatEnv{&sender, &texts, &clock, {}}) {}

  // The packs sent so far, as their concrete type (all must be of it).
  template <class P>
  std::vector<std::shared_ptr<P>> Sent() {
    // Take empties the sink, so a later call returns only packs queued since this one.
    std::vector<std::shared_ptr<P>> out;
    for (const data::testing::QueuedPack& q : sink.Take()) {
      auto p = std::dynamic_pointer_cast<P>(q.pack);
      // Throws because gtest's ASSERT macros need a function returning void.
      if (p == nullptr) throw std::logic_error("a pack of another type was sent");
      out.push_back(std::move(p));
    }
    return out;
  }

  // Members are built in this order. The configuration must come first, since the tables read
  // their limits from it in their constructors, and clock, sink and texts must exist before the
  // sender and tables that use them. Destruction runs in reverse, so the tables go first.
  config::testing::ScopedConfig cfg;
  logutil::testing::FakeClock clock;
  data::testing::RecordingPackSink sink;
  data::Sender sender;
  trace::RecordingHashTextSink texts;
  OwnedStatTables tables;
};

TEST(StatSqlTest, AccumulatesPerConnectionAndTextAndSendsOnce) {
  StatFixture f;
  StatSql& sql = f.tables.sql;
  // A fetch without a timed execution: counted, no time.
  sql.AddFetch(1, 100, 7, 3);
  // Keys whose low half is negative stay apart from their neighbours.
  sql.AddSqlTime(10, -2, -1, 0, false);
  // The mirror image of the pair (-2, -1): a key that ignored which half is which would merge the
  // two.
  sql.AddSqlTime(11, -1, -2, 5, true);
  sql.AddSqlTime(12, -2, -1, 5, false);
  sql.AddSqlTime(12, 3, 0, 9, false);  // no SQL hash: ignored
  sql.AddFetch(3, 0, 1, 1);
  // The pairs (1, 100), (-2, -1) and (-1, -2). The two calls with hash 0 created no record, not
  // even one with zero figures.
  EXPECT_EQ(sql.Size(), 3);

  sql.Send(123000);
  auto packs = f.Sent<pk::StatSqlPack>();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->GetTime(), 123000);
  const std::vector<pk::SqlRec> recs = packs[0]->GetRecords();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Dbc, 1);
  EXPECT_EQ(recs[0].CountTotal, 0);
  // SqlRec starts its minimum at the largest int32, so a first time of 0 can be recorded as a real
  // minimum, unlike in TransactionRec.
  EXPECT_EQ(recs[0].TimeMin, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(recs[0].FetchCount, 7);
  EXPECT_EQ(recs[0].FetchTime, 3);
  EXPECT_EQ(recs[1].Dbc, -2);
  EXPECT_EQ(recs[1].Sql, -1);
  EXPECT_EQ(recs[1].CountTotal, 2);
  EXPECT_EQ(recs[1].TimeSum, 5);
  // TimeStd holds the sum of squared times, not a deviation: 0 * 0 + 5 * 5 = 25.
  EXPECT_EQ(recs[1].TimeStd, 25);
  EXPECT_EQ(recs[1].TimeMin, 0);
  EXPECT_EQ(recs[1].TimeMax, 5);
  EXPECT_EQ(recs[1].Service, 12);  // the later call's
  // Records come out in the order their keys were first added, so (-1, -2) stays last although
  // (-2, -1) was timed again after it.
  EXPECT_EQ(recs[2].Dbc, -1);
  EXPECT_EQ(recs[2].Sql, -2);
  EXPECT_EQ(recs[2].CountError, 1);

  // The table is empty again: nothing more is sent.
  EXPECT_EQ(sql.Size(), 0);
  sql.Send(124000);
  // Sent drained the first pack, so a size of 0 shows that the second Send queued nothing.
  EXPECT_EQ(f.sink.Size(), 0u);
}

TEST(StatSqlTest, SquaresOfForgedTimesWrapInsteadOfOverflowing) {
  StatFixture f;
  const int32_t big = std::numeric_limits<int32_t>::max();
  // One square is just under 2 to the 62nd. Two of them still fit in int64, the third addition
  // passes its maximum, and the fourth adds to a sum that has already wrapped.
  for (int i = 0; i < 4; ++i) f.tables.sql.AddSqlTime(1, 1, 1, big, false);
  // The other extreme: this square is exactly 2 to the 62nd, which fits in int64 but not in int32.
  f.tables.httpc.AddHttpcTime(1, 1, 1, 80, std::numeric_limits<int32_t>::min(), false);
  f.tables.sql.Send(1);
  f.tables.httpc.Send(1);
  ASSERT_EQ(f.sink.Size(), 2u);  // computed without undefined behaviour (UBSan build)
}

TEST(StatHttpcTest, KeysByUrlHostAndPort) {
  StatFixture f;
  StatHttpc& h = f.tables.httpc;
  h.AddHttpcTime(1, 10, 20, 80, 4, false);
  h.AddHttpcTime(2, 10, 20, 80, 2, true);
  // Only the port differs from the calls above, and that alone makes a separate record.
  h.AddHttpcTime(3, 10, 20, 8080, 1, false);
  h.AddHttpcTime(3, 0, 20, 80, 1, false);  // no URL hash: ignored
  h.Send(5000);
  auto packs = f.Sent<pk::StatHttpcPack>();
  ASSERT_EQ(packs.size(), 1u);
  const std::vector<pk::HttpcRec> recs = packs[0]->GetRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Port, 80);
  EXPECT_EQ(recs[0].CountTotal, 2);
  EXPECT_EQ(recs[0].CountError, 1);
  // The smaller of 4 and 2; the failed call's time counts as well.
  EXPECT_EQ(recs[0].TimeMin, 2);
  EXPECT_EQ(recs[0].Service, 2);
  EXPECT_EQ(recs[1].Port, 8080);
  EXPECT_EQ(recs[1].TimeMin, 1);
}

// The limited tables: new keys beyond the limit are dropped, known ones still count; Run reads
// the limit again; an unusable limit reads as the largest a pack can carry.
TEST(StatLimitsTest, NewKeysStopAtTheLimitUntilAReloadRaisesIt) {
  // The limits must be in the configuration before the tables exist, because their constructors
  // read them.
  StatFixture f(
      "noctil.stat_tx_max_count=2\nnoctil.stat_sql_max_count=2\nnoctil.stat_httpc_max_count=2\n");
  // Answers whether the service got a record. GetService returns what the lambda returns, and the
  // pointer is null when a new service meets a full table.
  auto count_tx = [&](int32_t service) {
    tessel::service::TxRecord r;
    r.Service = service;
    return f.tables.tranx.GetService(service, [&](pk::TransactionRec* s) {
      if (s != nullptr) StatTranx::AddTransaction(*s, r, 0, 0);
      return s != nullptr;
    });
  };
  // Hides the different add signatures of the three tables so that the same steps can run on each.
  struct Table {
    const char* name;
    std::function<void(int32_t)> add;
    std::function<int64_t()> size;
    conf::Runnable* table;
  };
  // Each add turns k into a different key: the service hash, the SQL hash or the URL hash. The
  // values used start at 1, since SQL and URL hashes of 0 would be ignored and never reach the
  // limit.
  std::vector<Table> tables = {
      {"tranx", [&](int32_t k) { count_tx(k); }, [&] { return f.tables.tranx.Size(); },
       &f.tables.tranx},
      {"sql", [&](int32_t k) { f.tables.sql.AddSqlTime(0, 1, k, 1, false); },
       [&] { return f.tables.sql.Size(); }, &f.tables.sql},
      {"httpc", [&](int32_t k) { f.tables.httpc.AddHttpcTime(0, k, 1, 1, 1, false); },
       [&] { return f.tables.httpc.Size(); }, &f.tables.httpc},
  };
  for (Table& t : tables) {
    SCOPED_TRACE(t.name);
    t.add(1);
    t.add(2);
    t.add(3);
    // Key 3 was refused; neither key 1 nor key 2 was evicted to make room for it.
    EXPECT_EQ(t.size(), 2);
    t.add(1);  // known: still counted
  }
  // The transaction table reports the refusal to its caller, whereas the other two drop the call
  // silently.
  EXPECT_FALSE(count_tx(3));

  f.cfg.Write(
      "noctil.stat_tx_max_count=3\nnoctil.stat_sql_max_count=3\nnoctil.stat_httpc_max_count=3\n");
  for (Table& t : tables) {
    SCOPED_TRACE(t.name);
    // Rewriting the configuration does not change these tables by itself; Run applies the new
    // limit, and key 3 then fits beside the two kept keys.
    t.table->Run();
    t.add(3);
    EXPECT_EQ(t.size(), 3);
  }

  // 40000 and 0 do not fit the packs' record counts.
  for (const char* limit : {"40000", "0", "-5"}) {
    SCOPED_TRACE(limit);
    f.cfg.Set("noctil.stat_sql_max_count", limit);
    f.tables.sql.Run();
    // An unusable setting replaces the limit of 3 read earlier; the old value is not kept.
    EXPECT_EQ(f.tables.sql.Limit(), kMaxStatRecords);
  }
}

TEST(StatTranxTest, CountsTransactionsOfAServiceIntoOnePack) {
  StatFixture f("noctil.mtrace_spec=spec-a\n");
  struct Tx {
    int32_t elapsed;
    int64_t error;
    uint8_t apdex;
  };
  // The first takes 0 ms, which TimeMin cannot tell from "not set".
  const std::vector<Tx> txs = {{0, 0, 2}, {5, 0, 2}, {4000, 7, 1}};
  // Takes the record by non-const reference because AddTransaction may rewrite Elapsed in it.
  auto count = [&](int32_t service, tessel::service::TxRecord& r) {
    f.tables.tranx.GetService(service, [&](pk::TransactionRec* s) {
      ASSERT_NE(s, nullptr);
      // The 6 rows and 2 ms of fetching are passed for each transaction, so three of them give the
      // 18 and 6 expected below.
      StatTranx::AddTransaction(*s, r, 6, 2);
    });
  };
  for (const Tx& tx : txs) {
    tessel::service::TxRecord r;
    r.Elapsed = tx.elapsed;
    r.Error = tx.error;
    r.Apdex = tx.apdex;
    r.SqlCount = 2;
    r.SqlTime = 10;
    r.HttpcCount = 1;
    r.HttpcTime = 3;
    r.Malloc = 100;
    r.CpuTime = 4;
    count(-99, r);
  }
  // A negative elapsed time counts as 0, and is 0 in the record itself.
  tessel::service::TxRecord negative;
  negative.Elapsed = -3;
  count(-98, negative);
  // The correction must reach the caller's record, not just the sums.
  EXPECT_EQ(negative.Elapsed, 0);

  f.tables.tranx.Send(60000);
  auto packs = f.Sent<pk::StatTransactionPack1>();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->GetTime(), 60000);
  EXPECT_EQ(packs[0]->Version, 4);
  EXPECT_EQ(packs[0]->Spec, HashStr("spec-a"));
  auto recs = packs[0]->GetRecords();
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 2u);
  // Without the correction this sum would be -3.
  EXPECT_EQ((*recs)[1]->TimeSum, 0);
  EXPECT_EQ((*recs)[1]->TimeMax, 0);
  const pk::TransactionRec& s = *(*recs)[0];
  EXPECT_EQ(s.Hash, -99);
  EXPECT_EQ(s.Count, 3);
  // Error counts failed transactions; the error value 7 is not added up.
  EXPECT_EQ(s.Error, 1);
  EXPECT_EQ(s.TimeSum, 4005);
  EXPECT_EQ(s.TimeMax, 4000);
  // The sequence 0, 5, 4000 leaves 5: the stored 0 reads as unset, so 5 replaces it, and 4000 is
  // not smaller.
  EXPECT_EQ(s.TimeMin, 5);
  // 0 + 25 + 16000000 = 16000025.
  EXPECT_EQ(s.TimeStd, 25 + 4000 * 4000);
  EXPECT_EQ(s.ApdexSatisfied, 2);
  EXPECT_EQ(s.ApdexTolerated, 1);
  EXPECT_EQ(s.SqlCount, 6);
  EXPECT_EQ(s.SqlTime, 30);
  EXPECT_EQ(s.SqlFetch, 18);
  EXPECT_EQ(s.SqlFetchTime, 6);
  EXPECT_EQ(s.HttpcCount, 3);
  EXPECT_EQ(s.HttpcTime, 9);
  EXPECT_EQ(s.MallocSum, 300);
  EXPECT_EQ(s.CpuSum, 12);
}

TEST(StatErrorTest, ErrorValuesAndAnnouncedTexts) {
  StatFixture f;
  StatError& e = f.tables.error;
  ErrorThrowable thr;
  thr.ErrorClassName = "PDOException";
  const int32_t cls = HashStr("PDOException");
  const int32_t msg = HashStr("gone away");
  // The message is trimmed before hashing, so the surrounding blanks and newline do not change the
  // value.
  EXPECT_EQ(e.AddError(thr, "  gone away\n", 1, false, {}, 0, 0), PairKey(cls, msg));
  EXPECT_EQ(e.AddError(thr, "", 1, false, {}, 0, 0), PairKey(cls, 0));  // low half 0
  ErrorThrowable none;
  EXPECT_EQ(e.AddError(none, "", 1, false, {}, 0, 0), 0);  // no error at all
  EXPECT_EQ(e.AddErrorHashOnly(thr, " gone away "), PairKey(cls, msg));
  EXPECT_EQ(e.Size(), 2);  // (PDOException, 1) and ("", 1); AddErrorHashOnly counts nothing

  std::vector<std::pair<int, std::string>> texts;
  for (const trace::HashText& t : f.texts.Records()) texts.emplace_back(t.kind, t.text);
  // Order and repeats are part of the check: the class name is announced again by each of the
  // three calls that carry it.
  EXPECT_EQ(texts, (std::vector<std::pair<int, std::string>>{{5, "gone away"},
                                                             {5, "PDOException"},
                                                             {5, "PDOException"},
                                                             {5, ""},
                                                             {5, "PDOException"},
                                                             {5, "gone away"}}));

  e.Send(9000);
  auto packs = f.Sent<pk::StatErrorPack>();
  ASSERT_EQ(packs.size(), 1u);
  const std::vector<pk::ErrorRec> recs = packs[0]->GetRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].ClassHash, cls);
  EXPECT_EQ(recs[0].Service, 1);
  // The second call, with an empty message, did not overwrite the message hash stored by the
  // first.
  EXPECT_EQ(recs[0].Msg, msg);
  // Records are keyed by class and service, so two errors with different messages share this one.
  EXPECT_EQ(recs[0].Count, 2);
  // Both calls passed false for the snapshot flag, so no snapshot number was stored.
  EXPECT_EQ(recs[0].SnapSeq, 0);
}

TEST(StatErrorTest, OneSnapshotPerPairUntilThePairIsEvicted) {
  StatFixture f;
  StatError& e = f.tables.error;
  auto step = std::make_shared<tessel::step::MessageStep>();
  step->Hash = 42;
  const std::vector<std::shared_ptr<tessel::step::Step>> steps = {step};
  ErrorThrowable first;
  first.ErrorClassName = "E0";
  first.ErrorStack = {7, 8};

  e.AddError(first, "m", -2, true, steps, 3, 99);
  // The different message does not matter: class and service are the same, so no second snapshot
  // is sent.
  e.AddError(first, "m2", -2, true, steps, 0, 0);  // the pair has its snapshot
  auto snaps = f.Sent<pk::ErrorSnapPack1>();
  ASSERT_EQ(snaps.size(), 1u);
  // Sequence numbers start just above the clock's value, and the fake clock stands still here, so
  // the first is Now() + 1 and the next Now() + 2.
  EXPECT_EQ(snaps[0]->Seq, f.clock.Now() + 1);
  EXPECT_EQ(snaps[0]->GetTime(), f.clock.Now());
  EXPECT_EQ(snaps[0]->AppendType, 3);
  EXPECT_EQ(snaps[0]->AppendHash, 99);
  const auto read = tessel::step::ReadSteps(snaps[0]->Profile);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(static_cast<const tessel::step::MessageStep&>(*read[0]).Hash, 42);
  tessel::io::DataOutputX stack;
  // The stack is stored as a short holding the number of entries, followed by each entry as an
  // int.
  stack.WriteShort(2).WriteInt(7).WriteInt(8);
  EXPECT_EQ(snaps[0]->Stack, stack.Release());

  // 500 more pairs: the first is evicted with its count, and comes back with a new snapshot.
  for (int i = 1; i <= 500; ++i) {
    ErrorThrowable t;
    t.ErrorClassName = "E" + std::to_string(i);
    // No snapshot is asked for, so the sink stays empty until E0 returns.
    e.AddError(t, "", -2, false, {}, 0, 0);
  }
  // 501 pairs were added to a table of 500. Unlike the limited tables, this one evicts its oldest
  // pair and accepts the new one.
  EXPECT_EQ(e.Size(), STAT_ERROR_TABLE_MAX_SIZE);
  e.AddError(first, "m", -2, true, steps, 0, 0);
  snaps = f.Sent<pk::ErrorSnapPack1>();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]->Seq, f.clock.Now() + 2);
  EXPECT_TRUE(snaps[0]->Profile.size() > 0);

  e.Send(1);
  auto packs = f.Sent<pk::StatErrorPack>();
  ASSERT_EQ(packs.size(), 1u);
  const std::vector<pk::ErrorRec> recs = packs[0]->GetRecords();
  ASSERT_EQ(recs.size(), 500u);
  // E0's return pushed out E1 in turn, which leaves E2 as the oldest and E0 as the newest.
  EXPECT_EQ(recs.front().ClassHash, HashStr("E2"));
  EXPECT_EQ(recs.back().ClassHash, HashStr("E0"));
  // The two errors counted before the eviction are gone; only the one after it remains.
  EXPECT_EQ(recs.back().Count, 1);
  EXPECT_EQ(recs.back().SnapSeq, f.clock.Now() + 2);
}

TEST(StatCountTest, AddressesAndUserAgentsCountUpToTheirBound) {
  StatFixture f;
  StatRemoteIp& ip = f.tables.remote_ip;
  ip.IncRemoteIp(0);  // ignored
  // One address more than the bound of 10000, so the last is refused.
  for (int32_t a = 1; a <= 10001; ++a) ip.IncRemoteIp(a);
  ip.IncRemoteIp(1);
  ip.IncRemoteIp(10001);  // new at the bound: still ignored
  EXPECT_EQ(ip.Size(), 10000);
  // Hashes may be negative, and the figure is still found under -5.
  f.tables.user_agent.IncUserAgent(-5);
  f.tables.user_agent.IncUserAgent(-5);

  ip.Send(777);
  f.tables.user_agent.Send(777);
  std::vector<data::testing::QueuedPack> sent = f.sink.Take();
  ASSERT_EQ(sent.size(), 2u);
  // The sink holds packs of two types, which Sent would reject, so each is cast on its own.
  auto* ips = dynamic_cast<pk::StatRemoteIpPack*>(sent[0].pack.get());
  ASSERT_NE(ips, nullptr);
  EXPECT_EQ(ips->GetTime(), 777);
  // One from the loop and one added after the table was full.
  EXPECT_EQ(ips->IpTable->Get(1), 2);
  // An absent address reads as 0, which confirms that neither attempt to add it got in.
  EXPECT_EQ(ips->IpTable->Get(10001), 0);
  auto* uas = dynamic_cast<pk::StatUserAgentPack*>(sent[1].pack.get());
  ASSERT_NE(uas, nullptr);
  EXPECT_EQ(uas->UserAgents->Get(-5), 2);
  EXPECT_TRUE(sent[1].flush);  // user-agent packs flush (send operation's rule)

  // A fresh, empty table took the sent one's place.
  EXPECT_EQ(ip.Size(), 0);
  ip.Send(778);
  EXPECT_EQ(f.sink.Size(), 0u);
}

// Every table's Send has a guard of its own: a failure there is logged under the table's code and
// the records of that table only are lost.
TEST(StatSendTest, AFailingSendIsLoggedPerTable) {
  StatFixture f;
  class ThrowingSink final : public data::PackSink {
   public:
    // Throwing from Put makes the failure happen after Send has already taken the records out of
    // the table.
    bool Put(int, uint8_t, tessel::pack::PackPtr, bool) override {
      throw std::runtime_error("link gone");
    }
  } throwing;
  // Swapped in before any table is fed, so every Send below meets the failure.
  f.sender.SetSink(throwing);
  OwnedStatTables& t = f.tables;
  tessel::service::TxRecord r;
  // The lambda may use s unchecked because the table is empty and therefore has room for the
  // service.
  t.tranx.GetService(1, [&](pk::TransactionRec* s) { StatTranx::AddTransaction(*s, r, 0, 0); });
  t.sql.AddSqlTime(0, 1, 1, 1, false);
  t.httpc.AddHttpcTime(0, 1, 1, 1, 1, false);
  ErrorThrowable thr;
  thr.ErrorClassName = "E";
  // The snapshot flag stays false, since a snapshot would be sent at once, inside AddError rather
  // than in the Send under test.
  t.error.AddError(thr, "", 0, false, {}, 0, 0);
  t.remote_ip.IncRemoteIp(1);
  t.user_agent.IncUserAgent(1);
  // An exception that escaped any one of these calls would end the test before the tables after it
  // were tried.
  t.tranx.Send(1);
  t.sql.Send(1);
  t.httpc.Send(1);
  t.error.Send(1);
  t.remote_ip.Send(1);
  t.user_agent.Send(1);
  for (const char* code : {"NC501", "NC532", "NC522", "NC515", "NC517", "NC518"}) {
    EXPECT_TRUE(f.cfg.log().Has(code)) << code;
  }
  EXPECT_TRUE(f.cfg.log().Contains("link gone"));
}

}  // namespace
}  // namespace noctild::stat
