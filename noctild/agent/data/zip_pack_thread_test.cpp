#include "noctild/agent/data/zip_pack_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/util/logutil/log_testing.h"
#include "tessel/lang/pack/param_pack.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/lang/pack/zip_pack.h"
#include "tessel/util/compressutil/compressutil.h"
#include "tessel/util/hash/hash.h"

namespace noctild::data {
namespace {

namespace pk = tessel::pack;
using config::testing::ScopedConfig;
using testing::FixedIdentity;
using testing::QueuedPack;
using testing::RecordingPackSink;

constexpr int64_t kOffset = 3600000;  // the server runs an hour ahead

// A parameter pack whose written form (type and body) is exactly `size` bytes.
pk::PackPtr PackOfSize(int64_t size, int64_t time) {
  for (int64_t pad = size; pad >= 0; --pad) {
    auto p = std::make_unique<pk::ParamPack>();
    p->SetTime(time);
    p->PutString("p", std::string(static_cast<size_t>(pad), 'a'));
    const int64_t n = static_cast<int64_t>(pk::ToBytesPack(*p).size());
    if (n == size) return p;
    if (n < size) break;
  }
  ADD_FAILURE() << "no pack of " << size << " bytes";
  return nullptr;
}

struct Batcher {
  explicit Batcher(std::string_view conf = "") : cfg(std::string(conf) + "noctil.okind=k\n") {
    clock.SetNow(clock.Wall() + kOffset);
  }
  ScopedConfig cfg;
  logutil::testing::FakeClock clock;
  RecordingPackSink sink;
  Sender sender{sink, FixedIdentity(5, 7, "php"), clock};
  ZipFunction zip;  // null: gzip
  ZipPackThread zipper{ZipPackEnv{
      &sender, &clock,
      [this](std::span<const uint8_t> b) { return zip ? zip(b) : tessel::compressutil::DoZip(b); },
      false}};

  // Adds the packs, each taken by one iteration.
  void Add(pk::PackPtr p) {
    zipper.Add(std::move(p));
    zipper.RunIteration(0);
  }
  // One iteration that finds nothing: the idle rule.
  void Idle() { zipper.RunIteration(0); }

  // The record counts of the batches queued so far (which leave the sink).
  std::vector<int64_t> Batches() {
    std::vector<int64_t> out;
    for (const QueuedPack& q : sink.Take()) {
      out.push_back(dynamic_cast<pk::ZipPack&>(*q.pack).RecordCount);
    }
    return out;
  }
};

// The members of a batch, read back from its (gunzipped) records.
std::vector<pk::PackPtr> Members(const pk::ZipPack& z) {
  std::vector<uint8_t> raw = *z.Records;
  if (z.Status == pk::ZIPPED) raw = tessel::compressutil::UnZip(raw).bytes;
  std::vector<pk::PackPtr> out;
  tessel::io::DataInputX in(raw);
  for (int64_t i = 0; i < z.RecordCount; ++i) out.push_back(pk::ReadPack(in));
  EXPECT_EQ(in.Available(), 0);
  return out;
}

// After silence a single pack leaves alone in its batch: plain below profile_zip_min_size, gzip
// from it on. The batch is stamped, carries the clock without the server offset, and travels
// plain on queue 2 without a flush.
TEST(ZipPackThreadTest, BatchAfterSilence) {
  struct Case {
    int64_t size;
    uint8_t status;
  };
  for (const Case& c : {Case{50, pk::UN_ZIPPED}, Case{99, pk::UN_ZIPPED}, Case{100, pk::ZIPPED},
                        Case{200, pk::ZIPPED}}) {
    SCOPED_TRACE(c.size);
    Batcher b;
    pk::PackPtr p = PackOfSize(c.size, b.clock.Now());
    const std::vector<uint8_t> bytes = pk::ToBytesPack(*p);
    b.Add(std::move(p));
    EXPECT_EQ(b.sink.Size(), 0u);
    b.Idle();
    std::vector<QueuedPack> got = b.sink.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].queue, kQueue2);
    EXPECT_EQ(got[0].code, NET_NORMAL);
    EXPECT_FALSE(got[0].flush);
    auto& z = dynamic_cast<pk::ZipPack&>(*got[0].pack);
    EXPECT_EQ(z.Status, c.status);
    EXPECT_EQ(z.RecordCount, 1);
    EXPECT_EQ(z.header.Pcode, 5);
    EXPECT_EQ(z.header.Oid, 7);
    EXPECT_EQ(z.header.Okind, tessel::hash::HashStr("k"));
    EXPECT_EQ(z.header.Time, b.clock.Wall());
    if (c.status == pk::UN_ZIPPED) {
      EXPECT_EQ(*z.Records, bytes);
    } else {
      EXPECT_EQ(tessel::compressutil::UnZip(*z.Records).bytes, bytes);
    }
    auto members = Members(z);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0]->GetTime(), b.clock.Wall() + kOffset);
    b.Idle();
    EXPECT_EQ(b.sink.Size(), 0u);  // an empty batch sends nothing
  }
}

// The time rule: a batch closes when a pack's Time is profile_zip_max_wait_time or more after the
// first Time; a Time of 0 leaves the first time unset; times that run backwards never close it.
TEST(ZipPackThreadTest, TimeRule) {
  struct Case {
    const char* name;
    std::vector<int64_t> times;
    std::vector<int64_t> want;  // record counts of the batches sent by the time rule
  };
  const std::vector<Case> cases = {
      {"closes at the wait", {5000, 5999, 6000, 6001, 7001}, {3, 2}},
      {"a Time of 0 sets no first time", {0, 1000, 1999, 2000}, {4}},
      {"zeros later do not count either", {1000, 0, 0, 1999, 2000}, {5}},
      {"backwards never closes", {5000, 4000, -1000000000000000000, 3000, 5999}, {}},
      {"extreme times do not overflow", {-9000000000000000000, 9000000000000000000}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batcher b;
    for (int64_t t : c.times) b.Add(PackOfSize(40, t));
    EXPECT_EQ(b.Batches(), c.want);
  }
}

// The size rule: the pack whose bytes bring the buffer to profile_zip_max_buffer_size closes the
// batch at once, alone or with the packs before it.
TEST(ZipPackThreadTest, SizeRule) {
  Batcher b("noctil.profile_zip_max_buffer_size=300\n");
  b.Add(PackOfSize(300, 1));
  EXPECT_EQ(b.Batches(), (std::vector<int64_t>{1}));
  b.Add(PackOfSize(100, 1));
  b.Add(PackOfSize(199, 1));
  EXPECT_TRUE(b.Batches().empty());
  b.Add(PackOfSize(40, 1));
  EXPECT_EQ(b.Batches(), (std::vector<int64_t>{3}));
}

// A full queue sends the pack alone through Send (frame code by encrypt_level, flush by type) and
// counts it; the observer follows profile_zip_queue_size.
TEST(ZipPackThreadTest, FullQueueSendsAlone) {
  Batcher b("noctil.profile_zip_queue_size=2\nnoctil.encrypt_level=2\n");
  b.zipper.Add(PackOfSize(40, 1));
  b.zipper.Add(PackOfSize(40, 1));
  b.zipper.Add(pk::CreatePack(pk::PACK_COUNTER_1));
  std::vector<QueuedPack> alone = b.sink.Take();
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].queue, kQueue1);
  EXPECT_EQ(alone[0].code, NET_SECURE_HIDE);
  EXPECT_TRUE(alone[0].flush);
  EXPECT_EQ(alone[0].pack->GetPackType(), pk::PACK_COUNTER_1);
  EXPECT_EQ(b.zipper.NoZipSent(), 1);
  EXPECT_EQ(b.zipper.QueueSize(), 2);

  b.cfg.Set("noctil.profile_zip_queue_size", "5");
  b.zipper.Run();
  EXPECT_EQ(b.zipper.QueueCapacity(), 5);
  b.zipper.Add(PackOfSize(40, 1));
  EXPECT_EQ(b.zipper.NoZipSent(), 1);
  EXPECT_EQ(b.zipper.QueueSize(), 3);
}

// A failed gzip is logged and the batch goes out uncompressed with every record.
TEST(ZipPackThreadTest, GzipFailureSendsPlain) {
  Batcher b;
  b.zip = [](std::span<const uint8_t>) {
    return tessel::compressutil::ZipResult{{}, "forced failure"};
  };
  for (int i = 0; i < 3; ++i) b.Add(PackOfSize(120, 1));
  b.Idle();
  EXPECT_EQ(b.cfg.log().WithCode("NC11111"),
            std::vector<std::string>{"[NC11111] Error dozip forced failure"});
  std::vector<QueuedPack> got = b.sink.Take();
  ASSERT_EQ(got.size(), 1u);
  auto& z = dynamic_cast<pk::ZipPack&>(*got[0].pack);
  EXPECT_EQ(z.Status, pk::UN_ZIPPED);
  EXPECT_EQ(z.RecordCount, 3);
  EXPECT_EQ(z.Records->size(), 360u);
  EXPECT_EQ(Members(z).size(), 3u);
}

// A pack that cannot be written fails its iteration only: NC111, the open batch stays open and
// holds the packs before and after it.
TEST(ZipPackThreadTest, UnwritablePackFailsItsIterationOnly) {
  Batcher b;
  b.Add(PackOfSize(40, 1));
  auto broken = std::make_unique<pk::TextPack>();
  broken->records = nullptr;
  b.Add(std::move(broken));
  b.Add(PackOfSize(40, 1));
  b.Idle();
  EXPECT_EQ(b.cfg.log().WithCode("NC111"), std::vector<std::string>{"[NC111] "});
  EXPECT_EQ(b.Batches(), (std::vector<int64_t>{2}));
}

TEST(ZipPackThreadTest, DebugLine) {
  const std::string g = "\033[32m", r = "\033[0m";
  {
    SCOPED_TRACE("every batch");
    Batcher b(
        "noctil.debug_profile_zip_enabled=true\nnoctil.debug_profile_zip_interval=0\n"
        "noctil.profile_zip_queue_size=1\n");
    b.zipper.Add(PackOfSize(50, 1));
    b.zipper.Add(PackOfSize(50, 1));  // alone
    b.sink.Take();
    b.zipper.RunIteration(0);
    b.Add(PackOfSize(150, 1));
    b.Idle();
    std::vector<QueuedPack> got = b.sink.Take();
    ASSERT_EQ(got.size(), 1u);
    const size_t sent = dynamic_cast<pk::ZipPack&>(*got[0].pack).Records->size();
    std::vector<std::string> lines;
    for (const std::string& l : b.cfg.log().Lines()) {
      if (l.find("ZipPackTrhead") != std::string::npos) lines.push_back(l);
    }
    EXPECT_EQ(lines,
              std::vector<std::string>{"[ZipPackTrhead " + g + "zip_sent=0 records=2 | 200=>" +
                                       std::to_string(sent) + " queue=0 no_zip_sent=1" + r + "] "});
  }
  {
    SCOPED_TRACE("at most one line per interval");
    Batcher b("noctil.debug_profile_zip_enabled=true\nnoctil.debug_profile_zip_interval=5000\n");
    auto batch = [&] {
      b.Add(PackOfSize(50, 1));
      b.Idle();
    };
    batch();
    batch();
    b.clock.Advance(5000);
    batch();
    b.clock.Advance(1);
    batch();
    std::vector<std::string> lines;
    for (const std::string& l : b.cfg.log().Lines()) {
      if (l.find("ZipPackTrhead") != std::string::npos) lines.push_back(l);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[ZipPackTrhead " + g + "zip_sent=1 records=1 | 50=>50 queue=0" + r + "] ",
                         "[ZipPackTrhead " + g + "zip_sent=3 records=1 | 50=>50 queue=0" + r + "] ",
                     }));
  }
}

// The worker's thread closes batches on its own and ends at once on Stop or shutdown, leaving the
// open batch unsent.
TEST(ZipPackThreadTest, WorkerThread) {
  for (bool by_shutdown : {false, true}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "Stop");
    ScopedConfig cfg("noctil.profile_zip_max_wait2_time=20\n");
    logutil::testing::FakeClock clock;
    RecordingPackSink sink;
    Sender sender(sink, FixedIdentity(5, 7, "php"), clock);
    ZipPackThread zipper(ZipPackEnv{&sender, &clock, nullptr, true});
    zipper.Start();
    zipper.Add(PackOfSize(40, 1));
    EXPECT_TRUE(sink.WaitForItems(1, std::chrono::seconds(10)));
    cfg.Set("noctil.profile_zip_max_wait2_time", "60000");
    zipper.Add(PackOfSize(40, 1));
    for (int i = 0; i < 500 && zipper.QueueSize() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto start = std::chrono::steady_clock::now();
    if (by_shutdown) {
      cfg.Set("noctil.shutdown", "true");
      zipper.Add(PackOfSize(40, 1));  // wakes the wait
      for (int i = 0; i < 500 && !cfg.log().Has("NC211D-01"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    zipper.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(cfg.log().WithCode("NC211D-01"),
              std::vector<std::string>{"[NC211D-01] Shutdown ZipPackThread"});
    EXPECT_EQ(sink.Size(), 1u);
  }
}

// The process's batcher is made once and registered as the observer "ZipPackThread"; the observer
// follows profile_zip_queue_size.
TEST(ZipPackThreadTest, ProcessBatcher) {
  ScopedConfig cfg("noctil.profile_zip_queue_size=7\n");
  ZipPackThread& z = GetInstanceZipPackThread();
  EXPECT_EQ(&z, &GetInstanceZipPackThread());
  const std::vector<std::string> names = conf::ConfObserverNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "ZipPackThread"), names.end());
  EXPECT_EQ(z.QueueCapacity(), 7);
  cfg.Set("noctil.profile_zip_queue_size", "9");
  EXPECT_EQ(z.QueueCapacity(), 9);
  z.Stop();  // nothing of it outlives the scope's configuration
}

}  // namespace
}  // namespace noctild::data
