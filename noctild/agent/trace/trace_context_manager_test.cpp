/*
 * Runs a TraceContextManager through TraceHarness: scripted start, message and end packs go in,
 * and the tests then look at the table, the profile queue, the pool's live count, the recorded
 * meters and the log. A context passes from the pool to the table to the queue and back, so the
 * pool count is the common check that no path keeps one or releases it twice. Other tests cover
 * which pack numbers reach a handler, the lock after a failure and on re-entry, the walk for lost
 * transactions, and the text of a message step.
 */
#include "noctild/agent/trace/trace_context_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "noctild/agent/trace/trace_testing.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {
namespace {

using tessel::hash::HashStr;
using testing::TraceHarness;

// A pack whose concrete type answers any type number: a message that is not what its number
// says, or one of a type tracing does not apply.
class OddPack final : public tessel::udp::UdpPack {
 public:
  // The fixed Txid lets a test ask afterwards whether a refused pack left a transaction 1 behind.
  explicit OddPack(uint8_t type) : type_(type) { Txid = 1; }
  void Clear() override {}
  uint8_t GetPackType() const override { return type_; }

 protected:
  void Fields(tessel::udp::FieldVisitor&) override {}

 private:
  uint8_t type_;
};

// With a bound of 3, the fourth start pushes out Txid 1, and 2 to 4 stay live.
TEST(TraceContextManagerTest, FullTableEvictsTheOldestWhoseEndIsNotFound) {
  TraceHarness h("noctil.tx_max_count=3\n");
  for (int64_t txid = 1; txid <= 4; ++txid) h.Put(h.Start(txid, "h", "/a"));
  EXPECT_EQ(h.manager->Size(), 3);
  EXPECT_FALSE(h.manager->ContainsTxid(1));
  EXPECT_TRUE(h.manager->ContainsTxid(4));
  EXPECT_EQ(h.pool.Live(), 3);  // the evicted one is back in the pool
  h.Put(h.End(1));
  EXPECT_EQ(h.cfg.log().Count("NC560"), 1u);
  for (int64_t txid = 2; txid <= 4; ++txid) h.Put(h.End(txid));
  // Four starts give three records, because the eviction writes none and the late end of 1 has no
  // context to record.
  EXPECT_EQ(h.meters.records.size(), 3u);
}

// Every way a context leaves tracing returns it to the pool once: the pool's live count is back
// at 0 (and ASan sees neither a leak nor a second release).
TEST(TraceContextManagerTest, EveryWayOutReturnsTheContextToThePool) {
  // Each script runs on a fresh harness and may leave contexts in the table or the queue; the loop
  // below empties both before it counts.
  struct Case {
    const char* name;
    std::string conf;
    int64_t queue_capacity;
    std::function<void(TraceHarness&)> script;
  };
  const std::vector<Case> cases = {
      {"eviction", "noctil.tx_max_count=2\n", 512,
       [](TraceHarness& h) {
         // With a bound of 2, Txids 1 to 3 are evicted on the way, and 4 and 5 are left for the
         // final Clear.
         for (int64_t txid = 1; txid <= 5; ++txid) h.Put(h.Start(txid, "h", "/a"));
       }},
      {"duplicate start", "", 512,
       [](TraceHarness& h) {
         h.Put(h.Start(1, "h", "/first"));
         h.Put(h.Start(1, "h", "/second"));
         // The replaced context goes back at once, not at the end of the transaction.
         EXPECT_EQ(h.pool.Live(), 1);
         // The lambda returns by value, so the name is copied out while ctxLock is still held.
         EXPECT_EQ(h.manager->WithContext(1, [](TraceContext* c) { return c->ServiceName; }),
                   "/second");
       }},
      {"static", "", 512,
       [](TraceHarness& h) {
         // Both routes are covered: a start followed by its own end, and a single pack that does
         // both.
         auto s = h.Start(1, "h", "/a.css");
         s.SetStaticContents(true);
         h.Put(s);
         h.Put(h.End(1));
         auto m = h.StartEnd(2, "h", "/b.css");
         m.SetStaticContents(true);
         h.Put(m);
       }},
      {"ignored method", "", 512,
       [](TraceHarness& h) {
         auto s = h.Start(1, "h", "/a");
         s.HttpMethod = "HEAD";
         h.Put(s);
         auto m = h.StartEnd(2, "h", "/a");
         m.HttpMethod = " trace ";
         h.Put(m);
       }},
      {"profile queue overflow", "", 1,
       [](TraceHarness& h) {
         // The queue holds one context, so the end of 2 drops 1 and the end of 3 drops 2. Only 3
         // is still out of the pool.
         for (int64_t txid = 1; txid <= 3; ++txid) {
           h.Put(h.Start(txid, "h", "/a"));
           h.Put(h.End(txid));
         }
         EXPECT_EQ(h.queue->Size(), 1);
         EXPECT_EQ(h.pool.Live(), 1);
       }},
      {"no profile queue", "", 512,
       [](TraceHarness& h) {
         h.manager->SetProfileQueue(nullptr);
         h.Put(h.StartEnd(1, "h", "/a"));
         h.Put(h.Start(2, "h", "/a"));
         h.Put(h.End(2));
       }},
      {"manager Clear", "", 512,
       [](TraceHarness& h) {
         for (int64_t txid = 1; txid <= 3; ++txid) h.Put(h.Start(txid, "h", "/a"));
         h.manager->Clear();
         EXPECT_EQ(h.manager->Size(), 0);
       }},
      {"lost transaction", "", 512,
       [](TraceHarness& h) {
         // A start time of 0 makes the age equal to the whole clock value, well past the lost
         // time. The ended context then sits in the queue until the drain below.
         h.Put(h.Start(1, "h", "/a", 0));
         EXPECT_EQ(h.manager->RemoveLostContexts(), 1);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TraceHarness h(tc.conf, tc.queue_capacity);
    tc.script(h);
    h.manager->Clear();
    // Each handle is a temporary of the loop condition, so it is released before the next one is
    // taken.
    while (h.TakeEnded() != nullptr) {
    }
    EXPECT_EQ(h.pool.Live(), 0);
  }
}

TEST(TraceContextManagerTest, PooledContextCarriesNothingOfTheLastTransaction) {
  TraceHarness h("noctil.app_context_enabled=true\nnoctil.step_origin_url_enabled=true\n");
  // The normalized name differs from the requested path, which gives the first transaction an
  // original URL that could leak into the next one.
  h.normalized["/user/42"] = "/user/{id}";
  h.Put(h.Start(1, "h", "/user/42"));
  auto e = h.End(1);
  e.XTraceId = "t";
  h.Put(e);
  ContextPtr first = h.TakeEnded();
  ASSERT_NE(first, nullptr);
  // Kept only to compare addresses; it is not dereferenced once the handle is reset.
  const TraceContext* object = first.get();
  // The record must be back in the pool before the second start, or that start would get a
  // different one and the reuse would not be tested.
  first.reset();

  h.Put(h.Start(2, "h", "/plain"));
  h.manager->WithContext(2, [&](TraceContext* c) {
    ASSERT_EQ(c, object);  // the same record, reused
    EXPECT_EQ(c->OriginURL, "");
    EXPECT_EQ(c->AppCtx, "ctx:/plain");
    EXPECT_EQ(c->Fields, nullptr);
    EXPECT_FALSE(c->Profile->HasStep());
    EXPECT_EQ(c->Elapsed, 0);
    EXPECT_EQ(c->McallerTxid, 0);
  });
}

TEST(TraceContextManagerTest, DispatchesOnlyTheTableTypes) {
  TraceHarness h;
  h.manager->TxPut(nullptr);
  // None of these numbers has a row in the table listed below, so the packs must be dropped
  // without an exception or a counted arrival.
  for (uint8_t type : {3, 5, 30, 39, 100, 230}) {
    OddPack p(type);
    h.manager->TxPut(&p);
  }
  EXPECT_EQ(h.manager->Size(), 0);
  EXPECT_EQ(h.meters.arrivals, 0);
  // The row names of the table.
  std::vector<std::string> names;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int t = 0; t < 256; ++t) {
    if (const TxDispatchRow* row = FindTxDispatch(static_cast<uint8_t>(t))) {
      names.push_back(std::to_string(t) + ":" + row->handler);
    }
  }
  // Rows are gathered in ascending number order, so adding, removing or renaming one means
  // changing this list too.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "1:startTx", "2:profileDBC", "4:profileSql", "7:profileHttpc", "10:profileError",
                "11:profileMsg", "12:profileMethod", "13:profileSecureMsg", "14:profileSqlParam",
                "15:profileResultSet", "16:profileWebSocket", "254:startEndTx", "255:endTx"}));
}

TEST(TraceContextManagerTest, FailuresUnwindWithTheLockReleased) {
  TraceHarness h;
  // A message whose concrete type is not the one its number names.
  OddPack wrong(tessel::udp::TX_START);
  EXPECT_THROW(h.manager->TxPut(&wrong), std::invalid_argument);
  EXPECT_FALSE(h.manager->ContainsTxid(1));  // would deadlock if the lock were still held

  // The locking forms refuse a thread that holds ctxLock, instead of deadlocking.
  h.Put(h.Start(1, "h", "/a"));
  h.manager->WithContext(1, [&](TraceContext*) {
    EXPECT_THROW(h.manager->ContainsTxid(1), std::logic_error);
    // Even a null message throws here, which shows that the lock is asked for before the message
    // is looked at.
    EXPECT_THROW(h.manager->TxPut(nullptr), std::logic_error);
    EXPECT_THROW(h.manager->RemoveLostContext(1), std::logic_error);
  });
  h.manager->ForEachContext([&](const TraceContext&) {
    EXPECT_THROW(h.manager->WithContext(1, [](TraceContext*) { return 0; }), std::logic_error);
  });
  // The refused calls must not have disturbed the outer holder: once it returns, the lock can be
  // taken again.
  EXPECT_TRUE(h.manager->ContainsTxid(1));
}

TEST(TraceContextManagerTest, LostTransactionsEndWithAStepAndMinusOne) {
  TraceHarness h;
  // No setting is passed to the harness, so the two cases at the edge depend on the lost time in
  // force being exactly this value.
  const int64_t lost = 300000;
  const int64_t now = h.clock;
  h.Put(h.Start(1, "h", "/exact", now - lost));
  h.Put(h.Start(2, "h", "/older", now - lost - 1));
  h.Put(h.Start(3, "h", "/zero", 0));
  h.Put(h.Start(4, "h", "/fresh", now));
  // The comparison is strict: an age of 300000 stays live, while 300001 and the start at 0 are
  // ended.
  EXPECT_EQ(h.manager->RemoveLostContexts(), 2);
  EXPECT_TRUE(h.manager->ContainsTxid(1));
  EXPECT_FALSE(h.manager->ContainsTxid(2));
  EXPECT_FALSE(h.manager->ContainsTxid(3));
  EXPECT_TRUE(h.manager->ContainsTxid(4));

  ASSERT_EQ(HashStr("Lost Connection"), -1587882121);
  // The walk goes oldest first, so 2 reaches the queue before 3.
  for (int64_t txid : {2, 3}) {
    SCOPED_TRACE(txid);
    ContextPtr c = h.TakeEnded();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Txid, txid);
    EXPECT_EQ(c->EndCpu, -1);
    EXPECT_EQ(c->EndMalloc, -1);
    const StepList steps = c->Profile->GetSteps();
    ASSERT_EQ(steps.size(), 1u);
    const auto& m = static_cast<const tessel::step::MessageStep&>(*steps[0]);
    EXPECT_EQ(m.Hash, -1587882121);
    EXPECT_EQ(m.Desc, "");
  }
  ASSERT_EQ(h.meters.records.size(), 2u);
  for (const auto& r : h.meters.records) {
    EXPECT_EQ(r.CpuTime, -1);
    EXPECT_EQ(r.Malloc, -1);
  }
  // The end is stamped with the current clock: now - (now - 300001) = 300001.
  EXPECT_EQ(h.meters.records[0].Elapsed, lost + 1);

  // A transaction no longer open: the step finds nothing, the end is logged as not found.
  h.manager->RemoveLostContext(2);
  EXPECT_EQ(h.cfg.log().Count("NC560"), 1u);
}

TEST(TraceContextManagerTest, MessageStepsOfALiveTransaction) {
  TraceHarness h("noctil.profile_http_header_ignore_keys=user_agent\n");
  h.Put(h.Start(1, "h", "/a", 1000));
  tessel::udp::UdpTxMessagePack m;
  m.Txid = 1;
  m.Time = 1030;
  m.Elapsed = 4;
  m.Index = 3;
  m.Parent = 1;
  m.Hash = "HTTP-HEADERS";
  m.Value = "12";
  // Four header lines, one per rule: a listed key with prefix, capitals and a dash, a cookie, an
  // ordinary header, and a line with no equals sign.
  m.Desc = "HTTP_USER-AGENT= x\nCookie=y\nHTTP_ACCEPT=*/*\nbare";
  h.Put(m);
  m.Txid = 2;  // not live: dropped
  h.Put(m);
  ContextPtr c;
  h.Put(h.End(1));
  c = h.TakeEnded();
  ASSERT_NE(c, nullptr);
  const StepList steps = c->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 1u);
  const auto& s = static_cast<const tessel::step::MessageStep&>(*steps[0]);
  // Step times are relative to the start of the transaction: 1030 - 1000 = 30.
  EXPECT_EQ(s.GetStartTime(), 30);
  EXPECT_EQ(s.Time, 4);
  EXPECT_EQ(s.Value, 12);
  EXPECT_EQ(s.GetIndex(), 3);
  EXPECT_EQ(s.GetParent(), 1);
  EXPECT_EQ(s.Hash, HashStr("HTTP-HEADERS"));
  // Keys lose HTTP_, go to lower case and get underscores for dashes, so HTTP_USER-AGENT matches
  // the configured user_agent and its value becomes #. The cookie is masked although the setting
  // does not list it, and the line without an equals sign leaves an empty key and value.
  EXPECT_EQ(s.Desc, "user_agent=#\ncookie=#\naccept=*/*\n=\n");
}

TEST(TraceContextManagerTest, UpdatePoidAndTheProcessManager) {
  TraceHarness h;
  h.cfg.config().PCODE = 33;
  h.cfg.config().OKIND = -1;
  h.cfg.config().OID = 7;
  h.manager->UpdatePOID();
  // In the signed base-32 form 33 is 1 * 32 + 1, so x11; -1 takes the negative mark, so z1; 7 is
  // written plainly.
  EXPECT_EQ(h.manager->TransferPoid(), "x11,z1,7");
  EXPECT_EQ(&GetTraceContextManager(), &GetTraceContextManager());
}

}  // namespace
}  // namespace noctild::trace
