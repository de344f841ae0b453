#include "noctild/agent/trace/split_collectors.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/trace/split_testing.h"
#include "noctild/agent/trace/trace_context.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "noctild/agent/trace/zip_profile_thread.h"
#include "noctild/lang/conf/observer.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/pack/profile_step_split_pack.h"
#include "tessel/lang/pack/zip_pack.h"
#include "tessel/lang/step/step_reader.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/util/compressutil/compressutil.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {
namespace {

namespace pk = tessel::pack;
namespace st = tessel::step;
using testing::SplitRig;

constexpr int64_t kTxid = 4242;
constexpr int64_t kStartTime = 1767776100000;

// A step identified by its Hash, starting `start` ms into the transaction.
StepPtr S(int32_t id, int32_t start = 0, int32_t elapsed = 1) {
  auto s = std::make_shared<st::DBCStep>();
  s->Hash = id;
  s->Elapsed = elapsed;
  s->SetStartTime(start);
  return s;
}

std::string Conf(int mode, int max, int queue = 1000) {
  return std::string(mode == kCollectLarge ? "noctil.large_profile_enabled=true\n"
                                           : "noctil.split_profile_enabled=true\n") +
         "noctil.profile_step_max_count=" + std::to_string(max) +
         "\nnoctil.trace_txsplit_queue_size=" + std::to_string(queue) + "\n";
}

std::unique_ptr<TraceContext> Transaction(const std::string& service = "/batch") {
  auto t = NewTraceContext();
  t->Txid = kTxid;
  t->ProfileSeq = kTxid;
  t->ServiceName = service;
  t->StartTime = kStartTime;
  return t;
}

std::vector<std::unique_ptr<st::Step>> StepsOf(const tessel::io::Bytes& bytes) {
  return st::ReadSteps(bytes);
}

// What the workers handed to the batcher, split by kind.
struct Sent {
  std::vector<pk::ProfileStepSplitPack*> chunks;
  std::vector<pk::ProfilePack*> children;
  std::vector<pk::PackPtr> owned;
};

Sent Collect(SplitRig& rig) {
  rig.Drain();
  Sent s;
  s.owned = rig.Packs();
  for (const pk::PackPtr& p : s.owned) {
    if (auto* c = dynamic_cast<pk::ProfileStepSplitPack*>(p.get())) s.chunks.push_back(c);
    if (auto* c = dynamic_cast<pk::ProfilePack*>(p.get())) s.children.push_back(c);
  }
  return s;
}

// How many steps each mode keeps, hands over and leaves for the end profile.
TEST(SplitCollectorTest, ChunksChildrenAndTheEndProfileByModeAndMaximum) {
  struct Case {
    const char* name;
    int mode;
    int max;
    int steps;
    std::vector<size_t> chunks;    // steps per chunk, Inx 0, 1, ...
    std::vector<size_t> children;  // steps per virtual child
    size_t end_steps;
    int32_t split_count;
  };
  const std::vector<Case> cases = {
      {"large 2,500 of 1,024", kCollectLarge, 1024, 2500, {1024, 1024}, {}, 452, 2},
      {"large exactly 1,024", kCollectLarge, 1024, 1024, {}, {}, 1024, 0},
      {"large 1,025 of 1,024", kCollectLarge, 1024, 1025, {1024}, {}, 1, 1},
      {"large 10 of 4", kCollectLarge, 4, 10, {4, 4}, {}, 2, 2},
      {"split 2,100 of 1,024", kCollectSplit, 1024, 2100, {}, {1024, 1024}, 2 + 52, 0},
      {"split 22 of 4: the fifth child fills the parent",
       kCollectSplit,
       4,
       22,
       {4},
       {4, 4, 4, 4, 4},
       1 + 2,
       1},
      {"large, maximum 0", kCollectLarge, 0, 50, {}, {}, 0, 0},
      {"large, maximum -1", kCollectLarge, -1, 50, {}, {}, 0, 0},
      {"split, maximum 0", kCollectSplit, 0, 50, {}, {}, 0, 0},
      {"split, maximum -1", kCollectSplit, -1, 50, {}, {}, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::testing::ScopedConfig cfg(Conf(tc.mode, tc.max));
    SplitRig rig;
    auto t = Transaction();
    ASSERT_EQ(tc.mode == kCollectLarge,
              dynamic_cast<ProfileLargeCollector*>(t->Profile.get()) != nullptr);
    ASSERT_EQ(tc.mode == kCollectSplit,
              dynamic_cast<ProfileSplitTxCollector*>(t->Profile.get()) != nullptr);
    for (int i = 0; i < tc.steps; ++i) {
      if (i % 3 == 0) {
        t->Profile->Add(S(i));
      } else if (i % 3 == 1) {
        t->Profile->AddHeavy(S(i));
      } else {
        t->Profile->AddTail(S(i));
      }
    }
    EXPECT_EQ(t->Profile->GetSteps().size(), tc.end_steps);
    EXPECT_EQ(t->Profile->GetSplitCount(), tc.split_count);
    EXPECT_EQ(t->Profile->HasStep(), tc.max > 0);
    Sent sent = Collect(rig);
    ASSERT_EQ(sent.chunks.size(), tc.chunks.size());
    for (size_t i = 0; i < tc.chunks.size(); ++i) {
      EXPECT_EQ(sent.chunks[i]->GetPackType(), 770);
      EXPECT_EQ(sent.chunks[i]->Txid, kTxid);
      EXPECT_EQ(sent.chunks[i]->Inx, static_cast<int32_t>(i));
      EXPECT_EQ(sent.chunks[i]->header.Pcode, 77);
      EXPECT_EQ(sent.chunks[i]->header.Oid, 88);
      EXPECT_EQ(StepsOf(sent.chunks[i]->Steps).size(), tc.chunks[i]);
    }
    ASSERT_EQ(sent.children.size(), tc.children.size());
    for (size_t i = 0; i < tc.children.size(); ++i) {
      EXPECT_EQ(StepsOf(sent.children[i]->Steps).size(), tc.children[i]);
    }
    EXPECT_EQ(rig.Virtuals().size(), tc.children.size());
  }
}

// Large collector: chunks keep the steps in order and their indices run on across chunks.
TEST(SplitCollectorTest, LargeChunksKeepOrderAndNumbering) {
  config::testing::ScopedConfig cfg(Conf(kCollectLarge, 4));
  SplitRig rig;
  auto t = Transaction();
  for (int i = 0; i < 10; ++i) t->Profile->Add(S(100 + i, i));
  Sent sent = Collect(rig);
  ASSERT_EQ(sent.chunks.size(), 2u);
  std::vector<int32_t> ids, indices;
  for (pk::ProfileStepSplitPack* c : sent.chunks) {
    for (auto& s : StepsOf(c->Steps)) {
      ids.push_back(static_cast<st::DBCStep&>(*s).Hash);
      indices.push_back(s->GetIndex());
    }
  }
  for (const StepPtr& s : t->Profile->GetSteps()) {
    ids.push_back(static_cast<st::DBCStep&>(*s).Hash);
    indices.push_back(s->GetIndex());
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
  EXPECT_EQ(indices, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // An error snapshot sees the current chunk only.
  EXPECT_EQ(t->Profile->GetLastSteps(5).size(), 2u);
}

// Split collector, "/batch", 2,100 steps: the children, their records and the parent's pointers.
TEST(SplitCollectorTest, VirtualChildrenRecordsFieldsAndParentSteps) {
  config::testing::ScopedConfig cfg(Conf(kCollectSplit, 1024));
  SplitRig rig;
  rig.clock.clock = kStartTime;
  auto t = Transaction();
  t->SqlCount = 2;
  t->SqlTime = 9;
  t->RsCount = 1;
  t->RsTime = 4;
  // Step i starts i / 10 ms into the transaction; the first child is split at 150 ms, the
  // second at 260 ms (the clock moves before the step that fills a buffer arrives).
  for (int i = 0; i < 2100; ++i) {
    if (i == 1024) rig.clock.clock = kStartTime + 150;
    if (i == 2048) rig.clock.clock = kStartTime + 260;
    t->Profile->Add(S(i, i / 10));
  }
  Sent sent = Collect(rig);
  ASSERT_EQ(sent.children.size(), 2u);
  ASSERT_TRUE(sent.chunks.empty());

  const StepList parent = t->Profile->GetSteps();
  ASSERT_EQ(parent.size(), 54u);
  EXPECT_EQ(t->Profile->GetSplitCount(), 0);
  struct Child {
    const char* service;
    int32_t elapsed, child_start, first_step;
  };
  const std::vector<Child> want = {{"/batch-1", 150, 0, 0}, {"/batch-2", 110, 150, 1024}};
  std::vector<int64_t> ids;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].service);
    const pk::ProfilePack& p = *sent.children[i];
    const tessel::service::TxRecord& r = *p.Transaction;
    ids.push_back(r.Txid);
    EXPECT_EQ(p.header.Pcode, 77);
    EXPECT_EQ(p.header.Oid, 88);
    EXPECT_EQ(p.GetTime(), rig.clock.clock.load() - (i == 0 ? 110 : 0));
    EXPECT_EQ(r.Mcaller, kTxid);
    EXPECT_EQ(r.EndTime, p.GetTime());
    EXPECT_EQ(r.Service, tessel::hash::HashStr(want[i].service));
    EXPECT_EQ(r.Elapsed, want[i].elapsed);
    ASSERT_NE(r.Fields, nullptr);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.Fields->table.Snapshot()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ParentTxid", "TxType", "FirstStepIdx",
                                              "ParentElapsed", "ParentSqlCount", "ParentSqlTime",
                                              "ParentFetchCount", "ParentFetchTime"}));
    EXPECT_EQ(r.Fields->GetLong("ParentTxid"), kTxid);
    EXPECT_EQ(r.Fields->GetString("TxType"), "Virtual");
    EXPECT_EQ(r.Fields->GetLong("FirstStepIdx"), want[i].first_step);
    EXPECT_EQ(r.Fields->GetLong("ParentElapsed"), want[i].elapsed + want[i].child_start);
    EXPECT_EQ(r.Fields->GetLong("ParentSqlCount"), 2);
    EXPECT_EQ(r.Fields->GetLong("ParentSqlTime"), 9);
    EXPECT_EQ(r.Fields->GetLong("ParentFetchCount"), 1);
    EXPECT_EQ(r.Fields->GetLong("ParentFetchTime"), 4);
    // The child's steps count from the child's start.
    auto steps = StepsOf(p.Steps);
    ASSERT_EQ(steps.size(), 1024u);
    const int first = want[i].first_step;
    EXPECT_EQ(steps.front()->GetStartTime(), first / 10 - want[i].child_start);
    EXPECT_EQ(steps.back()->GetStartTime(), (first + 1023) / 10 - want[i].child_start);
    // The parent's pointer to the child.
    const auto& m = dynamic_cast<const st::MessageStep&>(*parent[i]);
    EXPECT_EQ(m.Desc, std::string(want[i].service) + " <" + std::to_string(r.Txid) + ">");
    EXPECT_EQ(m.Hash, 1875113354);
    EXPECT_EQ(m.GetStartTime(), want[i].child_start);
    EXPECT_EQ(m.Time, want[i].elapsed);
    EXPECT_EQ(m.GetIndex(), 0);
    EXPECT_EQ(m.GetParent(), 0);
    EXPECT_EQ(rig.Virtuals()[i].Elapsed, want[i].elapsed);
  }
  EXPECT_NE(ids[0], ids[1]);
  // The remaining 52 steps keep their start times and indices.
  EXPECT_EQ(static_cast<st::DBCStep&>(*parent[2]).Hash, 2048);
  EXPECT_EQ(parent[2]->GetStartTime(), 204);
  EXPECT_EQ(parent[2]->GetIndex(), 2048);
  EXPECT_EQ(parent.back()->GetIndex(), 2099);

  // "Virtual-Tx" is announced once as a message title, each child's name as a service.
  std::vector<HashText> titles, services;
  for (const HashText& h : rig.texts.Records()) {
    if (h.kind == kTextMessage) titles.push_back(h);
    if (h.kind == kTextService) services.push_back(h);
  }
  EXPECT_EQ(titles, (std::vector<HashText>{{kTextMessage, 1875113354, "Virtual-Tx"}}));
  EXPECT_EQ(services,
            (std::vector<HashText>{{kTextService, tessel::hash::HashStr("/batch-1"), "/batch-1"},
                                   {kTextService, tessel::hash::HashStr("/batch-2"), "/batch-2"}}));
}

// The child's figures are summed over its steps by type; the parent's fields appear only for
// totals above 0.
TEST(SplitCollectorTest, ChildSumsByStepType) {
  config::testing::ScopedConfig cfg(Conf(kCollectSplit, 4));
  SplitRig rig;
  rig.clock.clock = kStartTime + 40;
  auto t = Transaction();
  t->HttpcCount = 3;
  t->HttpcTime = 30;
  t->DbcTime = 5;
  auto sql = std::make_shared<st::SqlStepX>();
  sql->Elapsed = 3;
  auto rs = std::make_shared<st::ResultSetStep>();
  rs->Fetch = 7;
  rs->Elapsed = 2;
  auto http = std::make_shared<st::HttpcStepX>();
  http->Elapsed = 5;
  auto dbc = std::make_shared<st::DBCStep>();
  dbc->Elapsed = 11;
  for (StepPtr s : std::vector<StepPtr>{sql, rs, http, dbc, S(99)}) t->Profile->Add(s);
  Sent sent = Collect(rig);
  ASSERT_EQ(sent.children.size(), 1u);
  const tessel::service::TxRecord& r = *sent.children[0]->Transaction;
  EXPECT_EQ(r.SqlCount, 1);
  EXPECT_EQ(r.SqlTime, 3);
  EXPECT_EQ(r.SqlFetchCount, 7);
  EXPECT_EQ(r.SqlFetchTime, 2);
  EXPECT_EQ(r.HttpcCount, 1);
  EXPECT_EQ(r.HttpcTime, 5);
  EXPECT_EQ(r.DbcTime, 11);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.Fields->table.Snapshot()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ParentTxid", "TxType", "FirstStepIdx", "ParentElapsed",
                                            "ParentHttpCallCount", "ParentHttpCallTime",
                                            "ParentDbcTime"}));
  EXPECT_EQ(r.Fields->GetLong("ParentHttpCallCount"), 3);
  EXPECT_EQ(r.Fields->GetLong("ParentDbcTime"), 5);
}

// A full sender queue loses the next item; the collector counts it all the same. A child without
// steps is dropped by the worker without a pack.
TEST(SplitCollectorTest, FullQueueLosesChunksThatAreStillCounted) {
  config::testing::ScopedConfig cfg(Conf(kCollectLarge, 4, 1));
  SplitRig rig;
  auto t = Transaction();
  for (int i = 0; i < 13; ++i) t->Profile->Add(S(i));
  EXPECT_EQ(t->Profile->GetSplitCount(), 3);
  Sent sent = Collect(rig);
  ASSERT_EQ(sent.chunks.size(), 1u);
  EXPECT_EQ(sent.chunks[0]->Inx, 0);

  EXPECT_TRUE(rig.virtual_tx.Add(1, "/x-1", 5, 0, 1, *t, {}));
  rig.Drain();
  EXPECT_TRUE(rig.Packs().empty());
  EXPECT_TRUE(rig.Virtuals().empty());
}

// A chunk pack that cannot be handed on is logged NC1300 and the worker goes on; a child that
// fails is dropped without a line. Both workers end with their shutdown lines.
TEST(SplitCollectorTest, WorkerFailuresAndShutdownLines) {
  config::testing::ScopedConfig cfg("");
  {
    SplitRig rig;
    int calls = 0;
    rig.zip = [&calls](pk::PackPtr) {
      if (++calls == 1) throw std::runtime_error("batcher gone");
    };
    auto t = Transaction();
    ASSERT_TRUE(rig.step.Add(1, kTxid, 0, {S(1)}));
    ASSERT_TRUE(rig.step.Add(2, kTxid, 1, {S(2)}));
    ASSERT_TRUE(rig.virtual_tx.Add(1, "/x-1", 5, 0, 1, *t, {S(3)}));
    rig.Drain();
    EXPECT_EQ(calls, 3);  // the second chunk and the child still went on
    EXPECT_EQ(cfg.log().Count("NC1300"), 1u);
    EXPECT_TRUE(cfg.log().Contains("batcher gone"));
    rig.zip = [](pk::PackPtr) { throw std::runtime_error("batcher gone"); };
    ASSERT_TRUE(rig.virtual_tx.Add(1, "/x-2", 6, 0, 1, *t, {S(4)}));
    rig.Drain();
    EXPECT_EQ(cfg.log().Count("NC1300"), 1u);
  }
  {
    // Stop ends a worker at once, in the middle of its take.
    SplitRig rig(/*start_threads=*/true);
    rig.step.Start();
    rig.virtual_tx.Start();
    rig.step.Stop();
    rig.virtual_tx.Stop();
    EXPECT_EQ(cfg.log().Count("NC211-09"), 1u);
    EXPECT_EQ(cfg.log().Count("NC211-10"), 1u);
  }
}

// The queues follow trace_txsplit_queue_size at every reload; below 1 it reads as 1000.
TEST(SplitCollectorTest, ReloadResizesBothQueues) {
  config::testing::ScopedConfig cfg("noctil.trace_txsplit_queue_size=3\n");
  conf::testing::ScopedObserverRegistry observers;
  SplitRig rig;
  conf::AddConfObserver("ProfileStepThread", &rig.step);
  conf::AddConfObserver("ProfileVirtualTxThread", &rig.virtual_tx);
  EXPECT_EQ(rig.step.QueueCapacity(), 3);
  EXPECT_EQ(rig.virtual_tx.QueueCapacity(), 3);
  for (const auto& [value, want] : std::vector<std::pair<const char*, int64_t>>{
           {"7", 7}, {"0", 1000}, {"-5", 1000}, {"2", 2}}) {
    SCOPED_TRACE(value);
    cfg.Set("noctil.trace_txsplit_queue_size", value);
    EXPECT_EQ(rig.step.QueueCapacity(), want);
    EXPECT_EQ(rig.virtual_tx.QueueCapacity(), want);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.step.Add(1, 1, i, {S(i)}), i < 2);
}

// A context released and taken again keeps its collector when the mode is unchanged (emptied),
// and gets the configured kind when it changed.
TEST(SplitCollectorTest, RenewedContextsFollowTheMode) {
  config::testing::ScopedConfig cfg(Conf(kCollectLarge, 4));
  SplitRig rig;
  auto t = Transaction();
  for (int i = 0; i < 6; ++i) t->Profile->Add(S(i));
  IProfileCollector* before = t->Profile.get();
  t->Clear();
  EXPECT_EQ(t->Profile.get(), before);
  EXPECT_FALSE(t->Profile->HasStep());
  EXPECT_EQ(t->Profile->GetSplitCount(), 0);
  cfg.Set("noctil.split_profile_enabled", "true");
  t->Clear();
  EXPECT_NE(dynamic_cast<ProfileSplitTxCollector*>(t->Profile.get()), nullptr);
  cfg.Set("noctil.split_profile_enabled", "false");
  cfg.Set("noctil.large_profile_enabled", "false");
  t->Clear();
  EXPECT_NE(dynamic_cast<ProfileNormalCollector*>(t->Profile.get()), nullptr);
}

}  // namespace
}  // namespace noctild::trace

namespace noctild::trace {
namespace {

// The members of a batch. Chunk packs (770) are not in the pack factory (the agent never reads
// them), so they are read here by hand.
std::vector<pk::PackPtr> Members(const pk::ZipPack& batch) {
  tessel::io::Bytes bytes = *batch.Records;
  if (batch.Status == pk::ZIPPED) bytes = tessel::compressutil::UnZip(bytes).bytes;
  tessel::io::DataInputX in(bytes);
  std::vector<pk::PackPtr> out;
  for (int64_t i = 0; i < batch.RecordCount; ++i) {
    const int16_t type = in.ReadShort();
    pk::PackPtr p = type == pk::PACK_PROFILE_STEP_SPLIT
                        ? std::make_unique<pk::ProfileStepSplitPack>()
                        : pk::CreatePack(type);
    p->Read(in);
    out.push_back(std::move(p));
  }
  return out;
}

// Whole transactions through the intake, the worker and the profile batcher: chunks and children
// arrive in the batches beside the end profile.
TEST(SplitCollectorTest, ThroughWorkerAndBatcher) {
  struct Case {
    int mode;
    size_t chunks, children, end_steps;
    int64_t split_count;
  };
  for (const Case& tc :
       std::vector<Case>{{kCollectLarge, 2, 0, 2, 2}, {kCollectSplit, 0, 2, 2 + 2, 0}}) {
    SCOPED_TRACE(tc.mode);
    testing::TraceHarness h(Conf(tc.mode, 4));
    SplitRig rig;
    rig.clock.clock = 1050;  // on the extension's clock of the messages below
    ZipProfileThread zip(h.ZipEnv());
    rig.zip = [&zip](pk::PackPtr p) { zip.Add(std::move(p)); };
    TraceMain main(h.MainEnv(&zip));
    h.Put(h.Start(1, "h", "/batch", 1000));
    for (int k = 0; k < 10; ++k) {
      tessel::udp::UdpTxSqlPack sql;
      sql.Ver = 10110;
      sql.Txid = 1;
      sql.Time = 1001 + k;
      sql.Elapsed = 2;
      sql.Dbc = "db";
      sql.Sql = "select " + std::to_string(k);
      sql.Process();
      h.Put(sql);
    }
    h.Put(h.End(1, 1100));
    main.ProcessOne(0);
    rig.Drain();
    for (int i = 0; i < 100 && zip.QueueSize() > 0; ++i) zip.RunIteration(0);
    zip.RunIteration(0);  // nothing more came: the batch leaves

    size_t chunks = 0, children = 0;
    std::shared_ptr<tessel::service::TxRecord> end;
    size_t end_steps = 0;
    for (const data::testing::QueuedPack& q : h.sink.Items()) {
      auto* batch = dynamic_cast<const pk::ZipPack*>(q.pack.get());
      if (batch == nullptr) continue;
      for (pk::PackPtr& p : Members(*batch)) {
        if (auto* c = dynamic_cast<pk::ProfileStepSplitPack*>(p.get())) {
          EXPECT_EQ(c->Txid, 1);
          ++chunks;
        } else if (auto* f = dynamic_cast<pk::ProfilePack*>(p.get())) {
          if (f->Transaction->Txid == 1) {
            end = f->Transaction;
            end_steps = StepsOf(f->Steps).size();
          } else {
            // Mcaller travels only with a distributed trace; the field names the parent.
            EXPECT_EQ(f->Transaction->Fields->GetLong("ParentTxid"), 1);
            EXPECT_EQ(f->Transaction->SqlCount, 4);
            EXPECT_EQ(StepsOf(f->Steps).size(), 4u);
            ++children;
          }
        }
      }
    }
    EXPECT_EQ(chunks, tc.chunks);
    EXPECT_EQ(children, tc.children);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end_steps, tc.end_steps);
    EXPECT_EQ(end->StepSplitCount, tc.split_count);
    // The service meter counts each child (and only the children) as a virtual transaction.
    EXPECT_EQ(rig.Virtuals().size(), tc.children);
    EXPECT_EQ(h.meters.records.size(), 1u);
  }
}

}  // namespace
}  // namespace noctild::trace
