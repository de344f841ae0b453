// Many threads announcing texts and adding packs while the workers send, reset and batch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/data/text_dictionary.h"
#include "noctild/agent/data/zip_pack_thread.h"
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
using testing::RecordingPackSink;

constexpr int kThreads = 8;
constexpr uint8_t kKinds[] = {1, 2, 0, 60, 7};
constexpr uint8_t kSentinelKind = 250;

std::string Text(int i) {
  return "text-" + std::to_string(i);
}

// (set, hash) of every record in the sink's packs from index `from` on; and whether the sentinel
// record came.
bool Collect(const std::vector<testing::QueuedPack>& items, size_t from, int32_t sentinel,
             std::set<std::pair<size_t, int32_t>>* out) {
  bool seen = false;
  for (size_t i = from; i < items.size(); ++i) {
    for (const pk::TextRec& r : *dynamic_cast<pk::TextPack&>(*items[i].pack).records) {
      if (r.Div == kSentinelKind && r.Hash == sentinel) seen = true;
      if (out != nullptr) out->insert({TextSetOf(r.Div), r.Hash});
    }
  }
  return seen;
}

// Eight threads announce texts (more than a set holds) while the worker sends on its timer, the
// sink refuses every third pack, the text queue overflows, and text_reset flips and the hour
// turns. Afterwards, with everything sent, every hash left in a set belongs to a record the sink
// took after the last reset.
TEST(DataStressTest, AnnounceWhileTheWorkerSendsAndResets) {
  ScopedConfig cfg("noctil.queue_text_size=64\n");
  logutil::testing::FakeClock clock;
  RecordingPackSink sink;
  sink.RefuseEvery(3);
  Sender sender(sink, FixedIdentity(5, 7, "php"), clock);
  TextDictionary dict(TextDictionaryEnv{&sender, &clock, [] { return int64_t{1}; }, true});
  constexpr int kTexts = 3000;

  auto announce = [&](int rounds, int seed) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < rounds; ++n) {
          const int i = (n * 7919 + t * 104729 + seed) % kTexts;
          dict.SendText(kKinds[(n + t) % std::size(kKinds)], Text(i));
        }
      });
    }
    return threads;
  };
  // Sends a sentinel after moving the clock past the send interval, and waits until the sink
  // took it: everything queued before it has then been sent or refused.
  int sentinel_n = 0;
  auto settle = [&]() -> size_t {
    const int32_t sentinel = ++sentinel_n;
    for (int attempt = 0; attempt < 2000; ++attempt) {
      clock.Advance(kTextSendIntervalMs);
      dict.AddHashText(kSentinelKind, sentinel, "sentinel");
      auto items = sink.Items();
      if (Collect(items, 0, sentinel, nullptr)) return items.size();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the worker did not send the sentinel";
    return 0;
  };

  // Phase 1: everything at once. The ticker moves the clock past the send interval all the time
  // and, while `resets` is on, turns the hour and flips text_reset now and then.
  std::atomic<bool> stop{false}, resets{true};
  std::thread ticker([&] {
    for (int n = 0; !stop.load(); ++n) {
      clock.Advance(kTextSendIntervalMs);
      if (resets.load()) {
        if (n % 7 == 3) clock.Advance(kHourMs);
        if (n % 5 == 0) cfg.Set("noctil.text_reset", std::to_string(n));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto& th : announce(4000, 1)) th.join();

  // A last reset, then phase 2 without resets; refusals go on.
  resets = false;
  cfg.Set("noctil.text_reset", "-1");
  const size_t after_reset = settle();
  for (auto& th : announce(4000, 2)) th.join();
  stop = true;
  ticker.join();
  sink.RefuseEvery(0);
  const size_t end = settle();
  ASSERT_GT(end, after_reset);

  std::set<std::pair<size_t, int32_t>> sent;
  Collect(sink.Items(), after_reset, 0, &sent);
  int64_t checked = 0;
  for (uint8_t kind : kKinds) {
    for (int i = 0; i < kTexts; ++i) {
      const int32_t hash = tessel::hash::HashStr(Text(i));
      if (!dict.Known(kind, hash)) continue;
      ++checked;
      EXPECT_TRUE(sent.count({TextSetOf(kind), hash})) << int(kind) << " " << Text(i);
    }
  }
  EXPECT_GT(checked, 0);
  EXPECT_GT(sink.Refused(), 0);
  dict.Stop();
}

// Eight threads add packs while the worker batches them; a small queue sends some alone. Every
// pack arrives exactly once.
TEST(DataStressTest, AddWhileTheWorkerBatches) {
  ScopedConfig cfg(
      "noctil.profile_zip_queue_size=16\nnoctil.profile_zip_max_wait2_time=5\n"
      "noctil.profile_zip_max_buffer_size=2000\n");
  logutil::testing::FakeClock clock;
  RecordingPackSink sink;
  Sender sender(sink, FixedIdentity(5, 7, "php"), clock);
  ZipPackThread zipper(ZipPackEnv{&sender, &clock, nullptr, true});
  zipper.Start();
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) {
        auto p = std::make_unique<pk::ParamPack>();
        p->Id = t * kPerThread + n;
        p->SetTime(1000 + n);
        zipper.Add(std::move(p));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 5000 && zipper.QueueSize() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The idle wait closes the last batch.
  std::set<int32_t> ids;
  int64_t arrived = 0;
  for (int i = 0; i < 5000 && arrived < kThreads * kPerThread; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ids.clear();
    arrived = 0;
    for (const auto& q : sink.Items()) {
      if (auto* z = dynamic_cast<pk::ZipPack*>(q.pack.get())) {
        std::vector<uint8_t> raw = *z->Records;
        if (z->Status == pk::ZIPPED) raw = tessel::compressutil::UnZip(raw).bytes;
        tessel::io::DataInputX in(raw);
        for (int64_t k = 0; k < z->RecordCount; ++k) {
          ids.insert(dynamic_cast<pk::ParamPack&>(*pk::ReadPack(in)).Id);
          ++arrived;
        }
      } else {
        ids.insert(dynamic_cast<pk::ParamPack&>(*q.pack).Id);
        ++arrived;
      }
    }
  }
  zipper.Stop();
  EXPECT_EQ(arrived, kThreads * kPerThread);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace noctild::data
