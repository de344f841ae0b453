/*
 * Drives the step handlers end to end through a TraceHarness: a test starts transaction 1, puts
 * step messages, ends it, and then reads the steps and totals from the ended context. Meter calls
 * and announced texts are read from the harness's recorders, statistics from the packs its tables
 * send. The start has to come before the messages and the end before the steps are read; a message
 * for a transaction that was never started takes the path without a live context. Expected hashes
 * are computed with the same functions the handlers use, so the tests pin which text is hashed,
 * not the hash values.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "noctild/agent/trace/trace_testing.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "tessel/lang/pack/stat_error_pack.h"
#include "tessel/lang/pack/stat_httpc_pack.h"
#include "tessel/lang/pack/stat_sql_pack.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {
namespace {

namespace udp = tessel::udp;
namespace st = tessel::step;
namespace pk = tessel::pack;
using tessel::hash::HashStr;
using testing::TraceHarness;

// Transactions start here, so a message's offset is also the start time expected in its step: 1010
// - 1000 = 10.
constexpr int64_t kStart = 1000;

// A step message of the transaction, `offset` ms after its start.
template <class Pack>
Pack Step(int64_t txid, int64_t offset, int32_t elapsed = 0) {
  Pack m;
  m.Ver = 10110;
  m.Txid = txid;
  m.Time = kStart + offset;
  m.Elapsed = elapsed;
  // Fixed resource figures; the tests that switch resource profiling on look for them in the step.
  m.Cpu = 50;
  m.Mem = 4096;
  return m;
}

// The defaults feed the totals checked later: 3 ms and 2 fetched rows per statement.
udp::UdpTxSqlPack Sql(int64_t txid, std::string sql, int32_t elapsed = 3) {
  auto m = Step<udp::UdpTxSqlPack>(txid, 10, elapsed);
  m.Dbc = "mysql://db/app";
  m.Sql = std::move(sql);
  m.Fetch = 2;
  m.Process();
  return m;
}

// The steps of transaction 1 once ended (the harness's transaction 1 starts at kStart).
StepList EndAndTakeSteps(TraceHarness& h, ContextPtr* ended = nullptr) {
  h.Put(h.End(1, kStart + 100));
  ContextPtr c = h.TakeEnded();
  // A missing context gives an empty list and leaves *ended alone, so a test that expects no steps
  // must check ended as well.
  if (c == nullptr) return {};
  // Taken before the context is moved to the caller below.
  StepList steps = c->Profile->GetSteps();
  if (ended != nullptr) *ended = std::move(c);
  return steps;
}

// The sink holds packs of several types in one queue; the cast picks out those of type P and keeps
// their order.
template <class P>
std::vector<std::shared_ptr<P>> SentPacks(TraceHarness& h) {
  std::vector<std::shared_ptr<P>> out;
  for (const data::testing::QueuedPack& q : h.sink.Items()) {
    if (auto p = std::dynamic_pointer_cast<P>(q.pack)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<pk::SqlRec> SqlRecords(TraceHarness& h) {
  // Makes the table send what it has gathered, then reads the newest pack of that type. No pack is
  // reported as no records.
  h.tables.sql.Send(1);
  auto packs = SentPacks<pk::StatSqlPack>(h);
  return packs.empty() ? std::vector<pk::SqlRec>{} : packs.back()->GetRecords();
}

std::vector<pk::ErrorRec> ErrorRecords(TraceHarness& h) {
  // Same path for the error table; an empty result is how the tests show that an ignored error was
  // not counted.
  h.tables.error.Send(1);
  auto packs = SentPacks<pk::StatErrorPack>(h);
  return packs.empty() ? std::vector<pk::ErrorRec>{} : packs.back()->GetRecords();
}

TEST(SqlStepTest, StatementsBecomeStepsAndFeedMeterAndStatistics) {
  struct Case {
    std::string sql;
    uint8_t xtype;
  };
  // Covers the three outcomes of the statement mapping; insert and delete share the execute
  // method.
  const std::vector<Case> cases = {
      {"select * from t where id = 1", st::SQL_XTYPE_METHOD_QUERY},
      {"update t set a = 2", st::SQL_XTYPE_METHOD_UPDATE},
      {"insert into t values (3)", st::SQL_XTYPE_METHOD_EXECUTE},
      {"delete from t", st::SQL_XTYPE_METHOD_EXECUTE},
  };
  // Resource profiling is switched on so that StartMem is filled and can be compared below.
  TraceHarness h("noctil.profile_sql_resource_enabled=true\n");
  h.Put(h.Start(1, "h", "/shop", kStart));
  for (const Case& c : cases) h.Put(Sql(1, c.sql));
  ContextPtr ended;
  const StepList steps = EndAndTakeSteps(h, &ended);
  // Stops the test here on a wrong count, since the loop below indexes the steps by case.
  ASSERT_EQ(steps.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sql);
    const auto& s = static_cast<const st::SqlStepX&>(*steps[i]);
    EXPECT_EQ(s.Xtype, cases[i].xtype);
    // The normaliser is asked for the same raw text, so this shows that the step keeps the hash of
    // the normalised statement.
    EXPECT_EQ(s.Hash, h.sql_normalizer.EscapeLiteral(cases[i].sql, 4, false).Sql);
    EXPECT_EQ(s.Dbc, HashStr("mysql://db/app"));
    EXPECT_EQ(s.Elapsed, 3);
    EXPECT_EQ(s.GetStartTime(), 10);
    // 4096 less the transaction's starting figure, so this also shows that the start left that
    // figure at 0.
    EXPECT_EQ(s.StartMem, 4096);
    EXPECT_EQ(s.Error, 0);
    EXPECT_TRUE(s.P1.empty());  // parameters off while SQL is normalised
  }
  EXPECT_EQ(ended->SqlCount, 4);
  // Four statements of 3 ms make 12; their 2 rows each make the 8 below.
  EXPECT_EQ(ended->SqlTime, 12);
  EXPECT_EQ(ended->RsCount, 8);
  ASSERT_EQ(h.meters.sqls.size(), 4u);
  EXPECT_EQ(h.meters.sqls[0].key, HashStr("mysql://db/app"));
  EXPECT_EQ(h.meters.fetches.size(), 4u);
  // Two rows and time 0: a plain SQL message reports rows but no separate fetch time.
  EXPECT_EQ(h.meters.fetches[0], (std::pair<int32_t, int64_t>{2, 0}));

  const std::vector<pk::SqlRec> recs = SqlRecords(h);
  // Four different statements under one service and connection stay four records, each run once.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].Service, HashStr("/shop"));
  EXPECT_EQ(recs[0].CountTotal, 1);
  EXPECT_EQ(recs[0].FetchCount, 2);
}

TEST(SqlStepTest, BoundParametersAndTheRawTextOfType14) {
  TraceHarness h("noctil.profile_sql_param_enabled=true\n");
  // A one-byte key keeps the encrypted values easy to check by hand: each byte has its lowest bit
  // flipped.
  h.param_key = std::make_shared<const secure::ParamKey>(std::string("\x01", 1));
  h.Put(h.Start(1, "h", "/a", kStart));
  auto m = Step<udp::UdpTxSqlParamPack>(1, 5, 2);
  m.Dbc = "pg";
  // The quoted literal is lifted out of the statement into P1, quotes included, while the bound
  // value set below goes to P2.
  m.Sql = "select 'ab' from t";
  m.Param = "c";
  m.Process();
  h.Put(m);
  const StepList steps = EndAndTakeSteps(h);
  ASSERT_EQ(steps.size(), 1u);
  const auto& s = static_cast<const st::SqlStepX&>(*steps[0]);
  // "'ab'" and "c", each byte ^ 0x01; the check byte folds all plain bytes.
  EXPECT_EQ(s.P1, (tessel::io::Bytes{0x26, 0x60, 0x63, 0x26}));
  EXPECT_EQ(s.P2, (tessel::io::Bytes{0x62}));
  // The two quotes cancel out: 61 ^ 62 = 03, and 03 ^ 63 = 60.
  EXPECT_EQ(s.Pcrc, '\'' ^ 'a' ^ 'b' ^ '\'' ^ 'c');
  // The raw statement must be announced even though the step's hash comes from the normalised one.
  // The search runs over the whole record because other texts are announced too.
  bool raw = false;
  for (const HashText& t : h.texts.Records()) {
    raw = raw || (t.kind == kTextSql && t.text == "select 'ab' from t");
  }
  EXPECT_TRUE(raw);
  EXPECT_TRUE(h.meters.fetches.empty());  // type 14 carries no fetch count
}

TEST(ParamBytesTest, MixesWithTheKeyAndFoldsTheCheckByte) {
  const secure::ParamKey key(std::string("\x01", 1));
  // Shared by the calls that follow, so the expected values depend on their order.
  uint8_t check = 0;
  EXPECT_EQ(toParamBytes(&key, "ab", check), (tessel::io::Bytes{0x60, 0x63}));
  EXPECT_EQ(check, 0x03);
  EXPECT_EQ(toParamBytes(&key, "c", check), (tessel::io::Bytes{0x62}));
  // Continues from 03 instead of starting again: 03 ^ 63 = 60.
  EXPECT_EQ(check, 0x60);
  EXPECT_TRUE(toParamBytes(&key, "", check).empty());
  // An empty text adds nothing to the fold, so the earlier value stays.
  EXPECT_EQ(check, 0x60);
  // Without a key nothing leaves, not even the plain bytes.
  check = 0x55;
  EXPECT_TRUE(toParamBytes(nullptr, "secret", check).empty());
  // The call started from 55, so a 0 here proves a reset and not an untouched variable.
  EXPECT_EQ(check, 0);
}

// Errors of SQL, connection and error messages, live or not, ignored or not.
TEST(ErrorStepTest, ErrorsReachTheStepsTheTransactionAndTheStatistics) {
  // Shows that trimming comes before cutting: the 401 x left after the trim are cut to 400,
  // whereas cutting first would keep the two leading blanks and leave 398.
  const std::string long_message = "  " + std::string(401, 'x') + " \n";
  // run sends its messages while transaction 1 is live; check runs after that transaction has
  // ended and gets its steps and context.
  struct Case {
    const char* name;
    int16_t app_type;
    std::string conf;
    std::function<void(TraceHarness&)> run;
    std::function<void(TraceHarness&, const StepList&, const TraceContext&)> check;
  };
  // Two stack lines, so that a test can look for the second one among the announced texts.
  auto error_message = [](int64_t txid, std::string type, std::string message) {
    auto m = Step<udp::UdpTxErrorPack>(txid, 5, 1);
    m.ErrorType = std::move(type);
    m.ErrorMessage = std::move(message);
    m.Stack = "a.php:1\nb.php:2";
    return m;
  };
  auto failing_sql = [](int64_t txid, std::string type) {
    udp::UdpTxSqlPack m = Sql(txid, "select 1");
    m.ErrorType = std::move(type);
    m.ErrorMessage = "deadlock";
    m.Stack = "x.php:9";
    return m;
  };
  const std::vector<Case> cases = {
      {"SQL error without a live transaction counts under service 0", 4, "",
       [&](TraceHarness& h) { h.Put(failing_sql(2, "PDOException")); },
       [&](TraceHarness& h, const StepList& steps, const TraceContext&) {
         // The failing statement belongs to transaction 2, which was never started, so transaction
         // 1 ends without steps.
         EXPECT_TRUE(steps.empty());
         const auto sql = SqlRecords(h);
         ASSERT_EQ(sql.size(), 1u);
         EXPECT_EQ(sql[0].Service, 0);
         EXPECT_EQ(sql[0].CountError, 1);
         const auto errors = ErrorRecords(h);
         ASSERT_EQ(errors.size(), 1u);
         EXPECT_EQ(errors[0].Service, 0);
         EXPECT_EQ(errors[0].ClassHash, HashStr("PDOException"));
         // With no transaction there is no snapshot to refer to, hence 0.
         EXPECT_EQ(errors[0].SnapSeq, 0);
       }},
      {"an ignored class is ignored without a live transaction too", 4,
       "noctil.ignore_exceptions=PDOException\n",
       [&](TraceHarness& h) { h.Put(failing_sql(2, "PDOException")); },
       [&](TraceHarness& h, const StepList&, const TraceContext&) {
         const auto sql = SqlRecords(h);
         // The statement itself is still recorded; ignoring the class affects just its error
         // count.
         ASSERT_EQ(sql.size(), 1u);
         EXPECT_EQ(sql[0].CountError, 0);
         EXPECT_TRUE(ErrorRecords(h).empty());
       }},
      {"an ignored class in a live transaction leaves the step clean", 4,
       "noctil.ignore_exceptions=Other, PDOException\n",
       [&](TraceHarness& h) { h.Put(failing_sql(1, "PDOException")); },
       [&](TraceHarness& h, const StepList& steps, const TraceContext& c) {
         // The setting has a blank after its comma, so this case also shows that list entries are
         // trimmed before they are compared.
         ASSERT_EQ(steps.size(), 1u);
         EXPECT_EQ(static_cast<const st::SqlStepX&>(*steps[0]).Error, 0);
         EXPECT_EQ(c.Error, 0);
         EXPECT_EQ(SqlRecords(h)[0].CountError, 0);
         EXPECT_TRUE(ErrorRecords(h).empty());
       }},
      {"a SQL error marks its step, the transaction and a snapshot", 4, "",
       [&](TraceHarness& h) { h.Put(failing_sql(1, "PDOException")); },
       [&](TraceHarness& h, const StepList& steps, const TraceContext& c) {
         ASSERT_EQ(steps.size(), 1u);
         const auto& s = static_cast<const st::SqlStepX&>(*steps[0]);
         // The key combines the hash of the class with the hash of the message, and the step below
         // must carry the same key as the transaction.
         EXPECT_EQ(c.Error, stat::PairKey(HashStr("PDOException"), HashStr("deadlock")));
         EXPECT_EQ(s.Error, c.Error);
         EXPECT_EQ(s.Stack, (std::vector<int32_t>{HashStr("x.php:9")}));
         // The level of an ordinary error; the business exception further down gets 10.
         EXPECT_EQ(c.ErrorLevel, 20);
         ASSERT_TRUE(c.Thr);
         EXPECT_EQ(c.Thr->ErrorClassName, "PDOException");
         EXPECT_EQ(h.meters.sqls[0].error, true);
         const auto errors = ErrorRecords(h);
         ASSERT_EQ(errors.size(), 1u);
         EXPECT_EQ(errors[0].Service, HashStr("/a"));
         // Unlike the case without a live transaction, the record here must refer to a snapshot.
         EXPECT_NE(errors[0].SnapSeq, 0);
       }},
      {"type 7: an error message waits for the next SQL step", 7, "",
       [&](TraceHarness& h) {
         // The order matters: the error comes first, and the two statements after it show which of
         // them picks it up.
         h.Put(error_message(1, "Timeout", "slow"));
         h.Put(Sql(1, "select 2"));
         h.Put(Sql(1, "select 3"));
       },
       [&](TraceHarness&, const StepList& steps, const TraceContext& c) {
         ASSERT_EQ(steps.size(), 2u);  // no message step of its own
         const int64_t error = stat::PairKey(HashStr("Timeout"), HashStr("slow"));
         EXPECT_EQ(c.Error, error);
         EXPECT_EQ(static_cast<const st::SqlStepX&>(*steps[0]).Error, error);
         // The waiting error is used up by the first statement, so the second stays clean and
         // nothing is left pending in the context.
         EXPECT_EQ(static_cast<const st::SqlStepX&>(*steps[1]).Error, 0);
         EXPECT_FALSE(c.ErrorStep);
       }},
      {"type 4: an error message is a heavy message step, cut to 400 bytes", 4,
       "noctil.biz_exceptions=Biz\n",
       [&](TraceHarness& h) { h.Put(error_message(1, "Biz", long_message)); },
       [&](TraceHarness&, const StepList& steps, const TraceContext& c) {
         ASSERT_EQ(steps.size(), 1u);
         const auto& m = static_cast<const st::MessageStep&>(*steps[0]);
         EXPECT_EQ(m.Hash, HashStr("Biz"));
         EXPECT_EQ(m.Desc, std::string(400, 'x'));
         // The step's Time is the message's elapsed time of 1 ms, not its offset of 5.
         EXPECT_EQ(m.Time, 1);
         EXPECT_EQ(c.ErrorLevel, 10);  // a business exception
         EXPECT_FALSE(c.ErrorStep);
       }},
      {"an ignored error message counts nowhere", 4, "noctil.ignore_exceptions=Ign\n",
       [&](TraceHarness& h) {
         // Sent once for the live transaction and once for one never started, so both paths have
         // to honour the ignore list.
         h.Put(error_message(1, "Ign", "m"));
         h.Put(error_message(2, "Ign", "m"));
       },
       [&](TraceHarness& h, const StepList& steps, const TraceContext& c) {
         EXPECT_TRUE(steps.empty());
         EXPECT_EQ(c.Error, 0);
         EXPECT_TRUE(ErrorRecords(h).empty());
         // Its stack lines were announced all the same.
         bool line = false;
         for (const HashText& t : h.texts.Records()) line = line || t.text == "b.php:2";
         EXPECT_TRUE(line);
       }},
      {"a connection error is keyed by its first 200 bytes", 4, "",
       [&](TraceHarness& h) {
         auto m = Step<udp::UdpTxDbcPack>(1, 2, 7);
         m.Dbc = "mysql://db";
         m.ErrorType = "ConnectError";
         // The leading blank must be trimmed before the cut, or the step would hash one blank and
         // 199 y.
         m.ErrorMessage = " " + std::string(300, 'y');
         m.Process();
         h.Put(m);
       },
       [&](TraceHarness&, const StepList& steps, const TraceContext& c) {
         ASSERT_EQ(steps.size(), 1u);
         const auto& d = static_cast<const st::DBCStep&>(*steps[0]);
         EXPECT_EQ(d.Hash, HashStr("mysql://db"));
         EXPECT_EQ(d.Error, HashStr(std::string(200, 'y')));
         EXPECT_EQ(d.Elapsed, 7);
         EXPECT_EQ(c.DbcTime, 7);
         // The transaction's key uses the full 300 characters, although the step's own error was
         // cut to 200.
         EXPECT_EQ(c.Error, stat::PairKey(HashStr("ConnectError"), HashStr(std::string(300, 'y'))));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per case keeps statistics, texts and meter calls from one case out of the
    // next, and applies the case's settings and application type.
    TraceHarness h(c.conf, 512, c.app_type);
    h.Put(h.Start(1, "h", "/a", kStart));
    c.run(h);
    ContextPtr ended;
    const StepList steps = EndAndTakeSteps(h, &ended);
    // Needed before the dereference below, and because a lost context would otherwise look like a
    // transaction without steps.
    ASSERT_NE(ended, nullptr);
    c.check(h, steps, *ended);
  }
}

TEST(StackTest, DepthAndOrderByApplicationType) {
  std::string stack;
  // Sixty frames with an empty line after each. Were the empty lines counted, a limit of 50 would
  // keep only 25 frames.
  for (int i = 1; i <= 60; ++i) stack += "f" + std::to_string(i) + "()\n\n";
  for (const int16_t app_type : {4, 7}) {
    SCOPED_TRACE(app_type);
    TraceHarness h("", 512, app_type);
    h.Put(h.Start(1, "h", "/a", kStart));
    auto m = Step<udp::UdpTxMethodPack>(1, 1, 2);
    m.Method = "Foo::bar";
    m.Stack = stack;
    h.Put(m);
    const StepList steps = EndAndTakeSteps(h);
    ASSERT_EQ(steps.size(), 1u);
    const auto& s = static_cast<const st::MethodStepX&>(*steps[0]);
    ASSERT_EQ(s.Stack.size(), 50u);
    // For type 7 the first entry is f50 and not f60: the stack is cut to its first 50 frames and
    // then reversed.
    EXPECT_EQ(s.Stack.front(), HashStr(app_type == 4 ? "f1()" : "f50()"));
    EXPECT_EQ(s.Stack.back(), HashStr(app_type == 4 ? "f50()" : "f1()"));
    // Flag 2 goes with a stored stack; the method test without a stack expects it to be off.
    EXPECT_TRUE(s.IsTrue(2));
  }
}

TEST(MethodStepTest, NamesEndWithParentheses) {
  TraceHarness h("noctil.profile_method_resource_enabled=true\n");
  h.Put(h.Start(1, "h", "/a", kStart));
  // Three shapes of name: without parentheses, with an argument list that must stay as it is, and
  // empty, which still gets a pair.
  for (const char* method : {"Foo::bar", "Foo::baz($x)", ""}) {
    auto m = Step<udp::UdpTxMethodPack>(1, 1, 2);
    m.Method = method;
    h.Put(m);
  }
  const StepList steps = EndAndTakeSteps(h);
  ASSERT_EQ(steps.size(), 3u);
  std::vector<int32_t> hashes;
  for (const StepPtr& s : steps) {
    const auto& m = static_cast<const st::MethodStepX&>(*s);
    hashes.push_back(m.Hash);
    EXPECT_TRUE(m.IsTrue(1));
    EXPECT_FALSE(m.IsTrue(2));
    EXPECT_EQ(m.StartCpu, 50);
  }
  EXPECT_EQ(hashes,
            (std::vector<int32_t>{HashStr("Foo::bar()"), HashStr("Foo::baz($x)"), HashStr("()")}));
}

TEST(HttpcStepTest, CallsAreNormalisedAndCounted) {
  TraceHarness h;
  // The key has no query string, so the first call below matches only if "?x=1" is cut off before
  // the lookup.
  h.httpc_patterns["/api/1/items"] = "/api/{v}/items";
  h.Put(h.Start(1, "h", "/a", kStart));
  auto call = [](int64_t txid, std::string url, std::string error) {
    auto m = Step<udp::UdpTxHttpcPack>(txid, 20, 40);
    m.Url = std::move(url);
    m.StepId = 99;
    m.ErrorType = std::move(error);
    m.Process();
    return m;
  };
  h.Put(call(1, "http://backend:8080/api/1/items?x=1", ""));
  h.Put(call(1, "https://pay.example/charge", "HttpError"));
  h.Put(call(2, "http://backend:8080/api/1/items", ""));  // not live
  ContextPtr ended;
  const StepList steps = EndAndTakeSteps(h, &ended);
  ASSERT_EQ(steps.size(), 2u);
  const auto& a = static_cast<const st::HttpcStepX&>(*steps[0]);
  EXPECT_EQ(a.Version, 2);
  EXPECT_EQ(a.Url, HashStr("/api/{v}/items"));
  // The port is split from the host and kept in its own field.
  EXPECT_EQ(a.Host, HashStr("backend"));
  EXPECT_EQ(a.Port, 8080);
  EXPECT_EQ(a.StepId, 99);
  EXPECT_EQ(a.GetStartTime(), 20);
  const auto& b = static_cast<const st::HttpcStepX&>(*steps[1]);
  EXPECT_NE(b.Error, 0);
  EXPECT_EQ(ended->HttpcCount, 2);
  // Two live calls of 40 ms each; the third call has no context to add to.
  EXPECT_EQ(ended->HttpcTime, 80);
  ASSERT_EQ(h.meters.httpcs.size(), 2u);  // the not-live call feeds only the statistics
  EXPECT_TRUE(h.meters.httpcs[1].error);

  h.tables.httpc.Send(1);
  auto packs = SentPacks<pk::StatHttpcPack>(h);
  ASSERT_EQ(packs.size(), 1u);
  const auto recs = packs[0]->GetRecords();
  // Three calls give two records, because the calls to the items address share one whether live or
  // not.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].CountTotal, 2);
  EXPECT_EQ(recs[0].Service, 0);  // the later, not-live call's
  // The failing call is the second record, so its error does not touch the first.
  EXPECT_EQ(recs[1].CountError, 1);
  bool url = false, host = false;
  for (const HashText& t : h.texts.Records()) {
    url = url || (t.kind == kTextHttpcUrl && t.text == "/api/{v}/items");
    host = host || (t.kind == kTextHttpcHost && t.text == "pay.example");
  }
  EXPECT_TRUE(url);
  EXPECT_TRUE(host);
}

TEST(ResultSetStepTest, FetchesCountLiveOrNot) {
  TraceHarness h;
  h.Put(h.Start(1, "h", "/a", kStart));
  // The same fetch is sent for the live transaction and for one that was never started, to compare
  // where each is counted.
  for (const int64_t txid : {1, 2}) {
    auto m = Step<udp::UdpTxResultSetPack>(txid, 30, 6);
    m.Dbc = "db";
    m.Sql = "select * from big";
    m.Fetch = 100;
    h.Put(m);
  }
  ContextPtr ended;
  const StepList steps = EndAndTakeSteps(h, &ended);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(static_cast<const st::ResultSetStep&>(*steps[0]).Fetch, 100);
  EXPECT_EQ(ended->FetchCount, 100);
  EXPECT_EQ(ended->FetchTime, 6);
  // One entry, from the live transaction, since the meter is skipped without a context.
  EXPECT_EQ(h.meters.fetches, (std::vector<std::pair<int32_t, int64_t>>{{100, 6}}));
  const auto recs = SqlRecords(h);
  ASSERT_EQ(recs.size(), 1u);
  // The statistics take both fetches, 100 + 100, under one record.
  EXPECT_EQ(recs[0].FetchCount, 200);
  // A fetch adds rows to the statement's record but is not counted as a run of the statement.
  EXPECT_EQ(recs[0].CountTotal, 0);
}

TEST(SecureMessageStepTest, ParametersOnlyUnderThePrefix) {
  TraceHarness h(
      "noctil.profile_http_parameter_enabled=true\n"
      "noctil.profile_http_parameter_url_prefix=/shop\n");
  h.param_key = std::make_shared<const secure::ParamKey>(std::string("\x01", 1));
  // The query repeats b, and c also appears in the message below, so one step covers both the
  // merging and the duplicates.
  h.Put(h.Start(1, "h", "/shop/cart?a=1&b=2&b=3&c=9", kStart));
  h.Put(h.Start(2, "h", "/blog", kStart));
  for (const int64_t txid : {1, 2}) {
    auto m = Step<udp::UdpTxSecureMessagePack>(txid, 1);
    m.Hash = "GET Parameter";
    m.Desc = "c=9\n";
    h.Put(m);
  }
  const StepList steps = EndAndTakeSteps(h);
  ASSERT_EQ(steps.size(), 1u);
  const auto& s = static_cast<const st::SecureMsgStep&>(*steps[0]);
  std::string plain(s.Value.begin(), s.Value.end());
  // Undoes the encryption: applying the same one-byte key a second time restores the plain text.
  for (char& ch : plain) ch ^= 0x01;
  // The message's own lines come first, then the parameters of the start address. The repeated b
  // collapses to ARRAY, and c is not added again because the message already has it.
  EXPECT_EQ(plain, "c=9\na=1\nb=ARRAY\n");
  uint8_t crc = 0;
  // The check byte is folded over the plain text, so it is computed here after the decryption.
  for (const char ch : plain) crc ^= static_cast<uint8_t>(ch);
  EXPECT_EQ(s.Crc, crc);
  // Transaction 2 starts at /blog, outside the configured prefix, so its message must leave no
  // step at all, not even an empty one.
  h.Put(h.End(2, kStart + 5));
  ContextPtr blog = h.TakeEnded();
  ASSERT_NE(blog, nullptr);
  EXPECT_FALSE(blog->Profile->HasStep());
}

TEST(WebSocketStepTest, AddressPortAndOwnElapsed) {
  TraceHarness h;
  h.Put(h.Start(1, "h", "/ws", kStart));
  // The message's general elapsed time is 1 and its socket time 250, so the check below can tell
  // which of them the step keeps.
  auto m = Step<udp::UdpTxWebSocketPack>(1, 3, 1);
  m.IpAddr = "10.1.2.3";
  m.Port = 9000;
  m.SocketElapsed = 250;
  m.Error = 5;
  h.Put(m);
  const StepList steps = EndAndTakeSteps(h);
  ASSERT_EQ(steps.size(), 1u);
  const auto& s = static_cast<const st::SocketStep&>(*steps[0]);
  // The dotted address is stored as four raw bytes.
  EXPECT_EQ(s.IpAddr, (tessel::io::Bytes{10, 1, 2, 3}));
  EXPECT_EQ(s.Port, 9000);
  EXPECT_EQ(s.Elapsed, 250);
  EXPECT_EQ(s.Error, 5);
}

TEST(MessageStepTest, CredentialHeadersAreMaskedWithTheDefaultList) {
  TraceHarness h;
  h.Put(h.Start(1, "h", "/a", kStart));
  auto m = Step<udp::UdpTxMessagePack>(1, 1);
  m.Hash = "HTTP-HEADERS";
  // No header list is configured. The expected text shows the names normalised as well: the HTTP_
  // prefix goes, letters turn to lower case, the dash becomes an underscore, and each line ends
  // with a line feed.
  m.Desc = "HTTP_USER-AGENT=x\nCookie=y";
  h.Put(m);
  const StepList steps = EndAndTakeSteps(h);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(static_cast<const st::MessageStep&>(*steps[0]).Desc, "user_agent=#\ncookie=#\n");
}

}  // namespace
}  // namespace noctild::trace
