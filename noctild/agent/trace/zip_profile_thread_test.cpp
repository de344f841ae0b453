/*
 * Checks when profile batches close, what they carry and how failures are contained. Except in the
 * last test, no thread is started: a test adds packs and calls RunIteration(0) itself, so pack
 * times and sizes decide the outcome and not the clock. An iteration that finds a queued pack
 * takes it into the batch; one that finds the queue empty counts as silence and sends what is
 * open. What leaves lands in the harness's sink, where Take empties it and Items only looks.
 */
#include "noctild/agent/trace/zip_profile_thread.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "noctild/agent/trace/trace_testing.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/pack/zip_pack.h"

namespace noctild::trace {
namespace {

namespace pk = tessel::pack;
using testing::TraceHarness;

// A profile whose transaction id tells it apart, its Time and `steps` bytes of step data.
pk::PackPtr Profile(int64_t txid, int64_t time, size_t steps = 0) {
  auto p = std::make_unique<pk::ProfilePack>();
  // Batches reads the transaction id back through this pointer, so each profile needs its own
  // record.
  p->Transaction = std::make_shared<tessel::service::TxRecord>();
  p->Transaction->Txid = txid;
  p->SetTime(time);
  p->Steps.assign(steps, 0x07);
  return p;
}

// The serialised size of a profile built from the same arguments, so size limits can be set to the
// exact byte without writing a number down.
int64_t Bytes(int64_t txid, int64_t time, size_t steps = 0) {
  return static_cast<int64_t>(pk::ToBytesPack(*Profile(txid, time, steps)).size());
}

struct Batcher {
  explicit Batcher(std::string conf) : h(conf), zip(h.ZipEnv()) {}
  // The transaction ids of every batch sent so far.
  std::vector<std::vector<int64_t>> Batches() {
    std::vector<std::vector<int64_t>> out;
    // Take empties the sink, so a second call reports only the batches sent since the first. Packs
    // that left alone are not ZipPacks and are skipped.
    for (const data::testing::QueuedPack& q : h.sink.Take()) {
      const auto* batch = dynamic_cast<const pk::ZipPack*>(q.pack.get());
      if (batch == nullptr) continue;
      std::vector<int64_t> ids;
      for (const pk::PackPtr& p : testing::BatchPacks(*batch)) {
        ids.push_back(static_cast<const pk::ProfilePack&>(*p).Transaction->Txid);
      }
      out.push_back(ids);
    }
    return out;
  }
  // Adds and takes each pack into the batch, then lets the wait for the next one run out.
  void Feed(std::vector<pk::PackPtr> packs, bool idle_after = true) {
    for (pk::PackPtr& p : packs) {
      zip.Add(std::move(p));
      zip.RunIteration(0);
    }
    if (idle_after) zip.RunIteration(0);
  }

  // The harness must stay declared before the batcher: it is built first, because ZipEnv() is
  // called on it, and destroyed last.
  TraceHarness h;
  ZipProfileThread zip;
};

TEST(ZipProfileThreadTest, BatchesCloseBySpanSizeAndSilence) {
  const int64_t t = 1767776102000;
  const int64_t one = Bytes(1, t);
  struct Case {
    const char* name;
    std::string conf;
    std::vector<std::pair<int64_t, size_t>> packs;  // time, step bytes
    std::vector<std::vector<int64_t>> batches;      // before the final silence
  };
  // The span counts from the first nonzero Time and closes at 1000 ms: t+999 stays open, t+1000
  // closes. If the 0 in the third case counted as a start, the pack at t would already close the
  // batch as {1, 2}. A time 5000 ms earlier gives a negative span, which never reaches the limit.
  const std::vector<Case> cases = {
      {"t and t+1000 close at the second", "", {{t, 0}, {t + 1000, 0}}, {{1, 2}}},
      {"t and t+999 stay open", "", {{t, 0}, {t + 999, 0}}, {}},
      {"a first Time 0 leaves the span open", "", {{0, 0}, {t, 0}, {t + 1000, 0}}, {{1, 2, 3}}},
      {"times running backwards never close", "", {{t, 0}, {t - 5000, 0}}, {}},
      {"a shorter span", "noctil.profile_zip_max_wait_time=10\n", {{t, 0}, {t + 10, 0}}, {{1, 2}}},
      {"a 2 MiB profile leaves at once with what was buffered",
       "",
       {{t, 0}, {t + 1, size_t{2} << 20}, {t + 2, 0}},
       {{1, 2}}},
      {"the buffer limit is reached exactly",
       "noctil.profile_zip_max_buffer_size=" + std::to_string(2 * one) + "\n",
       {{t, 0}, {t, 0}, {t, 0}},
       {{1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batcher b(c.conf);
    std::vector<pk::PackPtr> packs;
    for (size_t i = 0; i < c.packs.size(); ++i) {
      packs.push_back(Profile(static_cast<int64_t>(i + 1), c.packs[i].first, c.packs[i].second));
    }
    b.Feed(std::move(packs), /*idle_after=*/false);
    EXPECT_EQ(b.Batches(), c.batches);
    // Silence sends what is left, in one batch.
    b.zip.RunIteration(0);
    // Batches above has emptied the sink, so this counts the final batch alone. In the 2 MiB case
    // packs 1 and 2 have left out of three, so one must remain.
    size_t left = 0;
    for (const auto& batch : b.Batches()) left += batch.size();
    size_t sent = 0;
    for (const auto& batch : c.batches) sent += batch.size();
    EXPECT_EQ(left, c.packs.size() - sent);
  }
}

TEST(ZipProfileThreadTest, CompressedFromTheMinimumSize) {
  const int64_t n = Bytes(1, 5);
  // The threshold is inclusive: a batch of n bytes is compressed when the minimum is n and stays
  // plain when it is n + 1.
  for (const int64_t min : {n, n + 1}) {
    SCOPED_TRACE(min);
    Batcher b("noctil.profile_zip_min_size=" + std::to_string(min) + "\n");
    b.Feed([] {
      std::vector<pk::PackPtr> v;
      v.push_back(Profile(1, 5));
      return v;
    }());
    // Items leaves the packs in place, which the Batches call at the end of the loop relies on.
    const std::vector<data::testing::QueuedPack> sent = b.h.sink.Items();
    ASSERT_EQ(sent.size(), 1u);
    const auto& batch = static_cast<const pk::ZipPack&>(*sent[0].pack);
    EXPECT_EQ(batch.Status, min == n ? pk::ZIPPED : pk::UN_ZIPPED);
    EXPECT_EQ(batch.RecordCount, 1);
    if (batch.Status == pk::UN_ZIPPED) {
      // A plain batch of one pack is exactly that pack's serialised bytes, with nothing put around
      // them.
      EXPECT_EQ(*batch.Records, pk::ToBytesPack(*Profile(1, 5)));
    }
    EXPECT_EQ(b.Batches(), (std::vector<std::vector<int64_t>>{{1}}));
  }
}

TEST(ZipProfileThreadTest, AFailedCompressionSendsTheRecordsPlain) {
  TraceHarness h("noctil.profile_zip_min_size=1\n");
  data::ZipBatcherEnv env = h.ZipEnv();
  // This failure is reported through the result's error text and not thrown, so the batch still
  // goes out, only uncompressed.
  env.zip = [](std::span<const uint8_t>) {
    tessel::compressutil::ZipResult r;
    r.error = "no memory";
    return r;
  };
  ZipProfileThread zip(env);
  zip.Add(Profile(1, 5));
  zip.RunIteration(0);
  zip.RunIteration(0);
  const std::vector<data::testing::QueuedPack> sent = h.sink.Items();
  ASSERT_EQ(sent.size(), 1u);
  const auto& batch = static_cast<const pk::ZipPack&>(*sent[0].pack);
  EXPECT_EQ(batch.Status, pk::UN_ZIPPED);
  EXPECT_EQ(testing::BatchPacks(batch).size(), 1u);
  EXPECT_TRUE(h.cfg.log().Contains("Error dozip no memory"));
}

// A failure of any kind stays inside the iteration. One before the records leave keeps the batch
// open; a send that fails loses that batch alone, and the next one counts and times only its own
// packs.
TEST(ZipProfileThreadTest, AFailedSendLeavesTheNextBatchWhole) {
  const int64_t t = 1767776102000;
  class FailingSink final : public data::PackSink {
   public:
    bool Put(int, uint8_t, pk::PackPtr, bool) override { throw std::runtime_error("link gone"); }
  };
  struct Case {
    const char* name;
    bool fail_in_zip;      // else the sink fails
    size_t sent_at_once;   // batches right after the third pack (a second after the first)
    int32_t record_count;  // of the batch holding the third pack
  };
  // With the link down, packs 1 and 2 are lost, so pack 3 opens a new batch: nothing leaves at
  // once and the later silence sends 1 record. When compression throws, 1 and 2 stay in the open
  // batch, and pack 3, stamped 1000 ms after them, completes the span: one batch leaves at once
  // with 3 records.
  for (const Case& c : {Case{"the link refuses the batch", false, 0, 1},
                        Case{"compression throws something odd", true, 1, 3}}) {
    SCOPED_TRACE(c.name);
    TraceHarness h("noctil.profile_zip_min_size=1\n");
    FailingSink failing;
    bool fail = true;
    data::ZipBatcherEnv env = h.ZipEnv();
    env.zip = [&](std::span<const uint8_t> raw) {
      // An int is not a std::exception, so only a handler that catches everything keeps it inside
      // the iteration.
      if (c.fail_in_zip && fail) throw 42;
      return tessel::compressutil::DoZip(raw);
    };
    if (!c.fail_in_zip) h.sender.SetSink(failing);
    ZipProfileThread zip(env);
    zip.Add(Profile(1, t));
    zip.Add(Profile(2, t));
    zip.RunIteration(0);
    zip.RunIteration(0);
    // The two iterations before this one took the two packs, so this one finds the queue empty and
    // tries to send.
    EXPECT_NO_THROW(zip.RunIteration(0));  // silence: the send fails
    EXPECT_TRUE(h.cfg.log().Has("NC111"));

    fail = false;
    h.sender.SetSink(h.sink);
    // Empties the sink so that the counts below cover only what leaves after the failure.
    h.sink.Take();
    zip.Add(Profile(3, t + 1000));
    zip.RunIteration(0);
    EXPECT_EQ(h.sink.Size(), c.sent_at_once);
    // Silence sends pack 3 in the link case; in the compression case nothing is open any more and
    // the sink stays at one batch.
    zip.RunIteration(0);
    const std::vector<data::testing::QueuedPack> sent = h.sink.Items();
    ASSERT_EQ(sent.size(), 1u);
    const auto& batch = static_cast<const pk::ZipPack&>(*sent[0].pack);
    EXPECT_EQ(batch.RecordCount, c.record_count);
    EXPECT_EQ(testing::BatchPacks(batch).size(), static_cast<size_t>(c.record_count));
  }
}

TEST(ZipProfileThreadTest, AFullQueueSendsThePackAlone) {
  TraceHarness h("noctil.profile_zip_queue_size=1\nnoctil.encrypt_level=2\n");
  ZipProfileThread zip(h.ZipEnv());
  // No iteration runs in this test, so pack 1 keeps the only place in the queue and pack 2 has to
  // leave directly, outside any batch.
  zip.Add(Profile(1, 5));
  zip.Add(Profile(2, 5));  // refused
  EXPECT_EQ(zip.NoZipSent(), 1);
  std::vector<data::testing::QueuedPack> sent = h.sink.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].queue, data::kQueue1);
  EXPECT_EQ(sent[0].code, data::NET_SECURE_HIDE);
  EXPECT_EQ(static_cast<const pk::ProfilePack&>(*sent[0].pack).Transaction->Txid, 2);

  // The capacity follows a reload.
  h.cfg.Set("noctil.profile_zip_queue_size", "3");
  // Run applies the reloaded size. Pack 1 is still waiting, so pack 3 fits only because the
  // capacity is now 3, and the count of packs sent alone stays at 1.
  zip.Run();
  EXPECT_EQ(zip.QueueCapacity(), 3);
  zip.Add(Profile(3, 5));
  EXPECT_EQ(zip.NoZipSent(), 1);
}

// A queue size below 1 would leave the queue unbounded: it reads as the default, at creation and
// after a reload.
TEST(ZipProfileThreadTest, AQueueSizeBelowOneReadsAsTheDefault) {
  for (const char* size : {"0", "-3"}) {
    SCOPED_TRACE(size);
    TraceHarness h(std::string("noctil.profile_zip_queue_size=") + size + "\n");
    ZipProfileThread zip(h.ZipEnv());
    EXPECT_EQ(zip.QueueCapacity(), 1000);
    // Passing through 4 shows that the 1000 at the end comes from the second reload and is not
    // left over from creation.
    h.cfg.Set("noctil.profile_zip_queue_size", "4");
    zip.Run();
    EXPECT_EQ(zip.QueueCapacity(), 4);
    h.cfg.Set("noctil.profile_zip_queue_size", size);
    zip.Run();
    EXPECT_EQ(zip.QueueCapacity(), 1000);
  }
}

TEST(ZipProfileThreadTest, DebugLinesPerBatchOrPerInterval) {
  for (const bool counting : {false, true}) {
    SCOPED_TRACE(counting);
    // A minimum of 100000 bytes keeps the single small pack uncompressed, so raw and sent sizes
    // are both n and the expected line can be computed.
    TraceHarness h(std::string("noctil.debug_profile_zip_enabled=true\n") +
                   "noctil.profile_zip_min_size=100000\nnoctil.debug_profile_zip_interval=" +
                   (counting ? "5000" : "0") + "\n");
    ZipProfileThread zip(h.ZipEnv());
    const int64_t n = Bytes(1, 5);
    zip.Add(Profile(1, 5));
    zip.RunIteration(0);
    zip.RunIteration(0);
    const std::string want =
        counting ? "PROFILE \033[32mzip_sent=1 records=1 | " + std::to_string(n) + "=>" +
                       std::to_string(n) + " queue=0\033[0m"
                 : "PROFILE \033[32m status= 0  records= 1  |  " + std::to_string(n) + " => " +
                       std::to_string(n) + "  queue= 0\n\033[0m";
    EXPECT_TRUE(h.cfg.log().Contains(want)) << want;
  }
}

TEST(ZipProfileThreadTest, StopEndsTheThreadAtOnceWithoutSending) {
  TraceHarness h;
  data::ZipBatcherEnv env = h.ZipEnv();
  // The thread really runs here, so the test cannot know whether pack 1 was taken before the stop;
  // it checks only the stop line and that a later Add is not sent alone.
  env.start_thread = true;
  ZipProfileThread zip(env);
  zip.Start();
  zip.Add(Profile(1, 5));
  zip.Stop();
  EXPECT_TRUE(h.cfg.log().Has("NC211-13"));
  zip.Add(Profile(2, 5));  // still queued after the stop
  EXPECT_EQ(zip.NoZipSent(), 0);
}

}  // namespace
}  // namespace noctild::trace
