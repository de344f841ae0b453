/*
 * Exercises the profile worker end to end and step by step. The tests put start, SQL, error and
 * end messages into a harness; an ended transaction waits in the worker's queue until a test takes
 * it out or runs a cycle, and what leaves is read back from the harness's sink. Most run without
 * threads, so a check sees the state after a known number of cycles. Statistics reach the sink
 * when their table is sent, which a test has to ask for.
 */
#include "noctild/agent/trace/trace_main.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "noctild/agent/trace/trace_testing.h"
#include "noctild/agent/trace/zip_profile_thread.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/pack/stat_transaction_pack.h"
#include "tessel/lang/pack/zip_pack.h"
#include "tessel/lang/step/step_reader.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {
namespace {

namespace udp = tessel::udp;
namespace pk = tessel::pack;
namespace st = tessel::step;
using tessel::hash::HashStr;
using testing::TraceHarness;

// The harness with the back half: the worker (no threads) and a batcher of its own.
struct Pipeline {
  // The batcher gets its environment from the harness, and the worker's environment points at
  // both, so the three are built in that order.
  explicit Pipeline(std::string_view conf = "", int16_t app_type = 4)
      : h(conf, 512, app_type), zip(h.ZipEnv()), main(h.MainEnv(&zip)) {}

  // Ends transaction txid `elapsed` ms after its start at 1000.
  void Transaction(int64_t txid, std::string uri, int32_t elapsed,
                   const std::function<void(udp::UdpTxEndPack&)>& end = nullptr) {
    // The end time is the start plus `elapsed`, so a negative value gives an end before the start.
    // The callback may alter the end message before it is applied, for instance to set Mtid.
    h.Put(h.Start(txid, "h", std::move(uri), 1000));
    udp::UdpTxEndPack e = h.End(txid, 1000 + elapsed);
    if (end) end(e);
    h.Put(e);
  }
  // Runs the worker until the queue is empty.
  void Drain() {
    while (main.queue().Size() > 0) main.ProcessOne(0);
  }
  // The profile packs sent alone (profile_zip_enabled off).
  std::vector<std::shared_ptr<pk::ProfilePack>> Profiles() {
    std::vector<std::shared_ptr<pk::ProfilePack>> out;
    for (const data::testing::QueuedPack& q : h.sink.Items()) {
      if (auto p = std::dynamic_pointer_cast<pk::ProfilePack>(q.pack)) out.push_back(p);
    }
    return out;
  }
  // Sends the StatTranx table first, because the counts reach the sink only as a statistics pack,
  // then searches by the hash of the service name. Gives null when no record carries that hash.
  // The first match wins, so a second call could return the record of the earlier send.
  std::shared_ptr<pk::TransactionRec> ServiceStats(const std::string& name) {
    h.tables.tranx.Send(1);
    for (const data::testing::QueuedPack& q : h.sink.Items()) {
      auto p = std::dynamic_pointer_cast<pk::StatTransactionPack1>(q.pack);
      if (p == nullptr) continue;
      const auto records = p->GetRecords();
      for (const auto& r : *records) {
        if (r->Hash == HashStr(name)) return r;
      }
    }
    return nullptr;
  }

  // The order of these members matters: the worker points at the batcher and the harness, so it is
  // declared last and destroyed first.
  TraceHarness h;
  ZipProfileThread zip;
  TraceMain main;
};

// In each case a first transaction of /a, 100 ms long, takes the service's one free profile of the
// window; what follows decides whether more profiles leave. The count of /a must not depend on
// that decision.
TEST(ProfileDecisionTest, RepeatedFastCleanProfilesAreCountedNotSent) {
  struct Case {
    const char* name;
    std::string conf;
    std::function<void(Pipeline&)> second;  // the second transaction after a first of 100 ms
    // Profiles sent in total, the one of the first transaction included.
    size_t sent;
    int32_t counted;  // transactions of /a in StatTranx
  };
  // The limit is exclusive: 500 ms against a profile_basetime of 500 is not faster, so both
  // profiles leave (2), while 199 ms against 200 is faster and just the first leaves (1). Both
  // transactions are counted either way.
  const std::vector<Case> cases = {
      {"fast and clean", "", [](Pipeline& p) { p.Transaction(2, "/a", 100); }, 1, 2},
      {"as slow as profile_basetime", "", [](Pipeline& p) { p.Transaction(2, "/a", 500); }, 2, 2},
      {"just below a lower basetime", "noctil.profile_basetime=200\n",
       [](Pipeline& p) { p.Transaction(2, "/a", 199); }, 1, 2},
      {"with an error", "",
       [](Pipeline& p) {
         // Written out by hand because the error must arrive between start and end. At 100 ms the
         // transaction would otherwise be held back.
         p.h.Put(p.h.Start(2, "h", "/a", 1000));
         udp::UdpTxErrorPack err;
         err.Txid = 2;
         err.Time = 1010;
         err.ErrorType = "E";
         p.h.Put(err);
         p.h.Put(p.h.End(2, 1100));
       },
       2, 2},
      {"in a distributed trace", "",
       [](Pipeline& p) { p.Transaction(2, "/a", 100, [](udp::UdpTxEndPack& e) { e.Mtid = 5; }); },
       2, 2},
      {"caught in an active stack", "",
       [](Pipeline& p) {
         // The counter has to be raised while the context is still in the live table, thus before
         // the end message moves it to the queue.
         p.h.Put(p.h.Start(2, "h", "/a", 1000));
         p.h.manager->WithContext(2, [](TraceContext* c) { ++c->ProfileActive; });
         p.h.Put(p.h.End(2, 1100));
       },
       2, 2},
      {"another service", "", [](Pipeline& p) { p.Transaction(2, "/b", 100); }, 2, 1},
      {"another service, the table full", "noctil.stat_tx_max_count=1\n",
       [](Pipeline& p) {
         // /a occupies the single entry, so /b is refused and has no Profiled mark to hold it
         // back: 1 profile of /a plus 2 of /b make 3, and /a stays at a count of 1.
         p.Transaction(2, "/b", 100);
         p.Transaction(3, "/b", 100);
       },
       3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the batcher off, a profile arrives in the sink as a pack of its own and can simply be
    // counted.
    Pipeline p("noctil.profile_zip_enabled=false\n" + c.conf);
    p.Transaction(1, "/a", 100);
    c.second(p);
    p.Drain();
    const auto profiles = p.Profiles();
    EXPECT_EQ(profiles.size(), c.sent);
    const auto a = p.ServiceStats("/a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Count, c.counted);
  }
}

// Checks both edges of the Apdex classes, which lie at 1200 ms and at four times that, 4800 ms.
TEST(ProfileRecordTest, ApdexByElapsedAndErrorLevel) {
  struct Case {
    int32_t elapsed;
    const char* error;  // error class (biz: a business exception), or none
    uint8_t apdex;
  };
  // 1200 is still satisfied and 1201 tolerated; 4800 is still tolerated and 4801 gets 0. An
  // ordinary error gives 0 even at 10 ms, whereas the configured business exception leaves the
  // class to the elapsed time: 2 at 10 ms, 1 at 2000 ms.
  const std::vector<Case> cases = {{1200, nullptr, 2}, {1201, nullptr, 1}, {4800, nullptr, 1},
                                   {4801, nullptr, 0}, {10, "E", 0},       {10, "Biz", 2},
                                   {2000, "Biz", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    Pipeline p("noctil.biz_exceptions=Biz\n");
    p.h.Put(p.h.Start(1, "h", "/a", 1000));
    if (c.error != nullptr) {
      udp::UdpTxErrorPack err;
      err.Txid = 1;
      err.Time = 1001;
      err.ErrorType = c.error;
      p.h.Put(err);
    }
    p.h.Put(p.h.End(1, 1000 + c.elapsed));
    // Takes the context past the worker, so the record can be examined as MakeProfile leaves it,
    // before any statistics or sending. An empty queue becomes a null pointer, which the next
    // check stops on.
    ContextPtr ended = p.main.queue().GetNoWait().value_or(ContextPtr());
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(p.main.MakeProfile(*ended)->Transaction->Apdex, c.apdex);
  }
}

TEST(ProfileRecordTest, RecordFieldsFromTheContext) {
  struct Case {
    const char* name;
    std::string conf;
    std::function<void(const tessel::service::TxRecord&)> check;
  };
  // Longer than the 128 characters the default configuration keeps, so the cut shows.
  const std::string message(200, 'm');
  const std::vector<Case> cases = {
      {"defaults", "",
       [&](const tessel::service::TxRecord& r) {
         // TxName and OriginUrl keep the path as called, while Service is the hash of the
         // normalised pattern.
         EXPECT_EQ(r.TxName, "/shop/item");
         EXPECT_EQ(r.Service, HashStr("/shop/{id}"));
         EXPECT_EQ(r.OriginUrl, "/shop/item");
         EXPECT_EQ(r.ErrorClass, "Oops");
         EXPECT_EQ(r.ErrorMessage, std::string(128, 'm'));
         EXPECT_EQ(r.Elapsed, 300);
         // The difference of the two readings: 10 at the end minus 3 at the start.
         EXPECT_EQ(r.CpuTime, 7);
         EXPECT_EQ(r.ErrorLevel, 20);
         EXPECT_NE(r.Error, 0);
         ASSERT_TRUE(r.Fields);
       }},
      {"no texts", "noctil.txtext_txname_enabled=false\nnoctil.txtext_error_length=0\n",
       [&](const tessel::service::TxRecord& r) {
         // A length of 0 empties the error class as well as the message.
         EXPECT_EQ(r.TxName, "");
         EXPECT_EQ(r.ErrorClass, "");
         EXPECT_EQ(r.ErrorMessage, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p(c.conf);
    // Set before the messages go in, since the service name is normalised while they are applied.
    p.h.normalized["/shop/item"] = "/shop/{id}";
    udp::UdpTxStartPack s = p.h.Start(1, "h", "/shop/item", 1000);
    s.Cpu = 3;
    p.h.Put(s);
    udp::UdpTxErrorPack err;
    err.Txid = 1;
    err.Time = 1001;
    err.ErrorType = "Oops";
    err.ErrorMessage = message;
    p.h.Put(err);
    udp::UdpTxEndPack e = p.h.End(1, 1300);
    e.Cpu = 10;
    p.h.Put(e);
    ContextPtr ended = p.main.queue().GetNoWait().value_or(ContextPtr());
    ASSERT_NE(ended, nullptr);
    c.check(*p.main.MakeProfile(*ended)->Transaction);
  }
}

// The end lies at 960, before the start at 1000. The -40 must become 0 in the sent record and must
// not lower the service's time sum, so the whole worker cycle runs here instead of MakeProfile
// alone.
TEST(ProfileRecordTest, ANegativeElapsedIsSentAsZeroWhenTheServiceIsCounted) {
  Pipeline p("noctil.profile_zip_enabled=false\n");
  p.Transaction(1, "/a", -40);
  p.Drain();
  const auto profiles = p.Profiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]->Transaction->Elapsed, 0);
  EXPECT_EQ(p.ServiceStats("/a")->TimeSum, 0);
}

// Message bodies through TxPut, the worker and the batcher to the link: one batch, plain on the
// profile queue, whose records inflate to the profile with its record and steps.
TEST(ProfilePipelineTest, MessagesLeaveAsOneBatchOfProfiles) {
  // The low minimum size lets a batch of one small profile be compressed, which the ZIPPED status
  // below relies on.
  Pipeline p("noctil.profile_zip_min_size=10\n");
  // Sets server time apart from the agent clock, so the checks can tell which one a field uses:
  // the profile's end time includes the 5000 ms, the batch's own time does not.
  p.h.offset = 5000;
  p.h.Put(p.h.Start(1, "shop.example", "/cart", 1000));
  // The statements differ in their literal alone, so all three steps must share one hash after
  // normalising. Their 2 ms each add up to the SqlTime of 6, and the times 1010 to 1012 become
  // offsets 10 to 12 from the start.
  for (int i = 0; i < 3; ++i) {
    udp::UdpTxSqlPack sql;
    sql.Txid = 1;
    sql.Time = 1010 + i;
    sql.Elapsed = 2;
    sql.Dbc = "mysql://db";
    sql.Sql = "select * from cart where id = " + std::to_string(i);
    sql.Process();
    p.h.Put(sql);
  }
  p.h.Put(p.h.End(1, 1250));
  p.Drain();
  p.zip.RunIteration(0);  // the profile joins the batch
  EXPECT_EQ(p.h.sink.Size(), 0u);
  p.zip.RunIteration(0);  // nothing more comes: the batch leaves
  const std::vector<data::testing::QueuedPack> sent = p.h.sink.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].queue, data::kQueue2);
  EXPECT_EQ(sent[0].code, data::NET_NORMAL);
  EXPECT_FALSE(sent[0].flush);
  const auto* batch = dynamic_cast<const pk::ZipPack*>(sent[0].pack.get());
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->GetPackType(), 5899);
  EXPECT_EQ(batch->Status, pk::ZIPPED);
  EXPECT_EQ(batch->RecordCount, 1);
  EXPECT_EQ(batch->GetPCODE(), TraceHarness::kPcode);
  EXPECT_EQ(batch->header.Oid, TraceHarness::kOid);
  EXPECT_EQ(batch->GetTime(), p.h.clock.load());  // the agent clock, without the offset

  const std::vector<pk::PackPtr> packs = testing::BatchPacks(*batch);
  ASSERT_EQ(packs.size(), 1u);
  const auto* profile = dynamic_cast<const pk::ProfilePack*>(packs[0].get());
  ASSERT_NE(profile, nullptr);
  const tessel::service::TxRecord& r = *profile->Transaction;
  EXPECT_EQ(r.Txid, 1);
  EXPECT_EQ(r.Service, HashStr("/cart"));
  EXPECT_EQ(r.Elapsed, 250);
  EXPECT_EQ(r.SqlCount, 3);
  EXPECT_EQ(r.SqlTime, 6);
  EXPECT_EQ(r.EndTime, p.h.clock.load() + 5000);
  EXPECT_EQ(profile->GetTime(), r.EndTime);
  const auto steps = st::ReadSteps(profile->Steps);
  ASSERT_EQ(steps.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The cast is unchecked; it holds because the transaction was given SQL steps alone.
    const auto& s = static_cast<const st::SqlStepX&>(*steps[i]);
    EXPECT_EQ(s.GetIndex(), i);
    EXPECT_EQ(s.GetStartTime(), 10 + i);
    EXPECT_EQ(s.Hash, HashStr("select * from cart where id = #"));
  }
  EXPECT_EQ(p.h.pool.Live(), 0);  // the worker let the context go
}

// The expected code comes from the route table for the same level, so the test follows the table
// instead of repeating its values.
TEST(ProfilePipelineTest, WithoutTheBatcherProfilesGoThroughSendProfile) {
  for (const char* level : {"1", "2", "3"}) {
    SCOPED_TRACE(level);
    Pipeline p(std::string("noctil.profile_zip_enabled=false\nnoctil.encrypt_level=") + level +
               "\n");
    p.Transaction(1, "/a", 10);
    p.Drain();
    EXPECT_EQ(p.zip.QueueSize(), 0);
    const std::vector<data::testing::QueuedPack> sent = p.h.sink.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].queue, data::kQueue2);
    EXPECT_EQ(sent[0].code, data::RouteOf(data::SendOp::SendProfile, std::stoi(level)).code);
    EXPECT_EQ(sent[0].pack->GetPackType(), pk::PACK_PROFILE);
    EXPECT_EQ(sent[0].pack->GetPCODE(), TraceHarness::kPcode);
  }
}

// A queue of two places receives three transactions, and the sink throws on every send. Neither
// the overflow nor the failed send may keep a context from going back to the pool.
TEST(TraceMainTest, QueueLinesAndFailuresKeepTheWorkerGoing) {
  TraceHarness h(
      "noctil.queue_profile_size=2\nnoctil.queue_log_enabled=true\n"
      "noctil.profile_zip_enabled=false\n");
  class ThrowingSink final : public data::PackSink {
   public:
    bool Put(int, uint8_t, pk::PackPtr, bool) override { throw std::runtime_error("link gone"); }
  } throwing;
  // The sink is declared ahead of the batcher and the worker, so it outlives both.
  h.sender.SetSink(throwing);
  ZipProfileThread zip(h.ZipEnv());
  TraceMain main(h.MainEnv(&zip));
  main.Start();  // without threads: only the queue lines
  EXPECT_TRUE(h.cfg.log().Contains("Profile Queue=2"));
  EXPECT_TRUE(h.cfg.log().Contains("Profile Queue thread count=1"));
  for (int64_t txid = 1; txid <= 3; ++txid) {
    h.Put(h.Start(txid, "h", "/a", 1000));
    h.Put(h.End(txid, 1010));
  }
  EXPECT_TRUE(h.cfg.log().Contains("Profile Queue overflowed"));  // the first was dropped
  main.ProcessOne(0);
  EXPECT_TRUE(h.cfg.log().Contains("Profile Queue len=2"));
  EXPECT_TRUE(h.cfg.log().Contains("Profile Queue Full2"));
  EXPECT_TRUE(h.cfg.log().Has("NC552"));  // the send failed; the context is back all the same
  main.ProcessOne(0);
  EXPECT_EQ(main.queue().Size(), 0);
  // Covers all three contexts: the one dropped on overflow, the one whose send failed and the last
  // one.
  EXPECT_EQ(h.pool.Live(), 0);
}

// The first call finds hour and text_reset as noted at construction and leaves the caches alone;
// after that one of the two is changed at a time, so each trigger is shown to work by itself.
TEST(CacheResetTest, HourlyAndOnATextResetChange) {
  Pipeline p;
  auto cached = [&] {
    return p.h.sql_normalizer.NonLiteSqlSize() + p.h.sql_normalizer.CheckedSqlSize();
  };
  p.h.sql_normalizer.EscapeLiteral("select 1", 4, false);
  p.main.resetTraceSQL();  // the same hour as at start
  EXPECT_EQ(cached(), 1);
  EXPECT_FALSE(p.h.cfg.log().Has("NC555"));

  const int64_t now = p.h.clock.load();
  // Integer division rounds down, so adding one gives the start of the following hour: 7300000
  // gives 2, then 3, thus 10800000.
  p.h.clock = (now / 3600000 + 1) * 3600000;  // the next full hour, no transaction in between
  p.main.resetTraceSQL();
  EXPECT_EQ(cached(), 0);
  EXPECT_TRUE(p.h.cfg.log().Has("NC555"));

  // Filled again within the new hour: the entry survives the next call, which shows that the reset
  // noted the hour and does not repeat.
  p.h.sql_normalizer.EscapeLiteral("select 1", 4, false);
  p.main.resetTraceSQL();
  EXPECT_EQ(cached(), 1);
  p.h.cfg.Set("noctil.text_reset", "1");
  p.main.resetTraceSQL();
  EXPECT_EQ(cached(), 0);
}

// Runs two workers and the cache-reset thread for real; stopping must wake them from their waits
// instead of sitting these out.
TEST(TraceMainTest, ThreadsProcessAndStopAtOnce) {
  TraceHarness h("noctil.profile_zip_enabled=false\nnoctil.queue_profile_process_thread_count=2\n");
  ZipProfileThread zip(h.ZipEnv());
  TraceMainEnv env = h.MainEnv(&zip);
  env.start_threads = true;
  TraceMain main(env);
  main.Start();
  h.Put(h.Start(1, "h", "/a", 1000));
  h.Put(h.End(1, 1010));
  // Waits until the first profile is out, so the stop below cannot overtake it.
  EXPECT_TRUE(h.sink.WaitForItems(1, std::chrono::seconds(10)));
  h.Put(h.Start(2, "h", "/b", 1000));  // stays live until the stop clears the table
  const auto before = std::chrono::steady_clock::now();
  main.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
  EXPECT_TRUE(h.cfg.log().Has("NC211-11"));
  EXPECT_TRUE(h.cfg.log().Has("NC211-12"));
  EXPECT_EQ(h.manager->Size(), 0);
  EXPECT_EQ(h.pool.Live(), 0);
}

}  // namespace
}  // namespace noctild::trace
