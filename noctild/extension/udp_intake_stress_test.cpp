// The whole intake under concurrent load, in both modes: readers taking turns on the socket,
// processing threads (main and overflow), the opener reopening after repeated Close, and senders
// copying the peer list, all at once. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/extension/intake.h"
#include "noctild/extension/intake_testing.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"

namespace noctild::extension {
namespace {

namespace udp = tessel::udp;

// Counts what reaches it; even txids are live.
class CountingTracing final : public Tracing {
 public:
  // Runs on the processing threads, main and overflow at once in queue mode, hence the atomic
  // counter.
  void TxPut(const udp::UdpPack&) override { applied.fetch_add(1); }
  bool ContainsTxid(int64_t txid) override { return txid % 2 == 0; }
  std::atomic<int64_t> applied{0};
};

// Counts what is parked (under the odd txids) and drops it.
class CountingMissing final : public MissingBuffer {
 public:
  bool ContainsTxid(int64_t) override { return false; }
  // The pack is owned by the parameter and released as the call returns, which the LivePacks check
  // at the end relies on.
  void Add(int64_t, udp::UdpPackPtr) override { parked.fetch_add(1); }
  udp::UdpPackPtr AddIfHeld(int64_t, udp::UdpPackPtr m) override { return m; }
  void Hold(int64_t) override {}
  void AddTxid(int64_t) override { replays.fetch_add(1); }
  std::atomic<int64_t> parked{0}, replays{0};
};

TEST(UdpIntakeStressTest, ReadersProcessingReopeningAndPeerCopiesTogether) {
  for (const char* mode : {"", "noctil.queue_udp_enabled=true\n"}) {
    SCOPED_TRACE(mode);
    const uint16_t port = testing::FreePort();
    // Queues of 16 are tiny against 6000 datagrams, which makes the full and overflow paths likely
    // to run.
    config::testing::ScopedConfig cfg(
        std::string(mode) + "noctil.net_udp_port=" + std::to_string(port) +
        "\nnoctil.queue_udp_size=16\nnoctil.queue_udp_overflowed_size=16\n"
        "noctil.queue_udp_process_thread_count=2\n");
    const int64_t live_before = udp::LivePacks();
    CountingTracing tracing;
    CountingMissing missing;
    UdpSession session(testing::FastOpener());
    Intake intake(IntakeServices{&tracing, &missing, nullptr}, session);
    intake.Start();
    ASSERT_TRUE(testing::WaitOpen(session));

    constexpr int kSenders = 4;
    constexpr int kDatagrams = 1500;
    std::atomic<bool> sending{true};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([&, s] {
        testing::LoopbackSocket sender;
        for (int i = 0; i < kDatagrams; ++i) {
          // Ids never repeat across senders: sender 2 with i = 7 gives 3007, which is odd and so
          // not live for CountingTracing, while 3008 is live.
          const int64_t txid = int64_t{s} * kDatagrams + i;
          sender.SendTo(port, testing::Concat({testing::Message(udp::TX_START, txid),
                                               testing::Message(udp::TX_SQL, txid),
                                               testing::Message(udp::TX_END, txid)}));
        }
      });
    }
    std::thread closer([&] {
      for (int i = 0; i < 20 && sending; ++i) {
        // Datagrams sent while the socket is down are lost, which is why the checks at the end are
        // bounds and not exact counts.
        session.Close();
        testing::WaitOpen(session);
      }
    });
    std::thread copier([&] {
      size_t seen = 0;
      while (sending) {
        const std::vector<PeerAddress> peers = session.clients().Copy();
        EXPECT_GE(peers.size(), seen) << "peers are never removed";
        seen = peers.size();
      }
    });
    for (std::thread& t : threads) t.join();
    // Must follow the senders' joins and precede the copier's: its loop ends only on this flag, so
    // joining it first would hang.
    sending = false;
    closer.join();
    copier.join();
    intake.Stop();

    // Three messages in each of 4 * 1500 datagrams make 18000, the ceiling if nothing is lost and
    // no message is counted twice.
    const int64_t messages = int64_t{3} * kSenders * kDatagrams;
    EXPECT_GT(tracing.applied + missing.parked, 0);
    EXPECT_LE(tracing.applied + missing.parked, messages);
    // One socket per sender gives at most 4 peers; a peer heard from again must not be added
    // twice.
    EXPECT_LE(session.clients().Size(), static_cast<size_t>(kSenders));
    EXPECT_EQ(udp::LivePacks(), live_before) << "every pack is back in its pool";
  }
}

}  // namespace
}  // namespace noctild::extension
