// The pools under the intake's concurrency: processing threads decode and close packs while a
// replay thread closes packs that other threads decoded and parked.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/testutil/udp_message.h"

namespace tessel::udp {
namespace {

TEST(UdpPackStressTest, PoolsServeDecodersAndAReplayThreadAtOnce) {
  // The password gives Process something to mask, so the check on Dbc below covers the whole
  // decode.
  const io::Bytes sql = testutil::UdpBody(10110, {"host=a password=p", "select 1", "", "", ""});
  const io::Bytes start = testutil::UdpBody(10110, {"h", "/u", "", "", "", "", "GET"});
  constexpr int kDecoders = 4;
  constexpr int kRounds = 2000;

  std::mutex parked_lock;
  std::vector<UdpPackPtr> parked;  // GUARDED_BY(parked_lock)
  std::atomic<int> running{kDecoders};
  std::atomic<int> wrong{0};

  std::vector<std::thread> decoders;
  for (int t = 0; t < kDecoders; ++t) {
    decoders.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        UdpPackPtr a = ToPack(TX_SQL, 10110, sql);
        if (static_cast<const UdpTxSqlPack&>(*a).Dbc != "host=a password=#") ++wrong;
        UdpPackPtr b = ToPack(TX_START, 10110, start);
        if (b->Index != 8) ++wrong;
        // Parks every third pack, staggered by thread: t = 0 parks rounds 0, 3, 6 and t = 1 parks
        // rounds 2, 5, 8. Pack b is closed by its handle at the end of each round.
        if ((i + t) % 3 == 0) {
          std::lock_guard<std::mutex> guard(parked_lock);
          parked.push_back(std::move(a));
        } else {
          ClosePack(std::move(a));
        }
      }
      // Comes after the thread's last push, so a count of 0 means that nothing more will be
      // parked.
      --running;
    });
  }
  std::thread replay([&] {
    for (;;) {
      std::vector<UdpPackPtr> batch;
      {
        // Only the swap is done under the lock; the packs are closed outside it, so decoders need
        // not wait for that.
        std::lock_guard<std::mutex> guard(parked_lock);
        batch.swap(parked);
      }
      // Packs may be parked between the swap and this load, so a count of 0 does not prove the
      // list empty. It is checked again below, and another pass runs if something is left.
      const bool last = running.load() == 0;
      batch.clear();  // closes every pack of the batch
      if (last) {
        std::lock_guard<std::mutex> guard(parked_lock);
        if (parked.empty()) return;
      }
      std::this_thread::yield();
    }
  });
  for (std::thread& d : decoders) d.join();
  replay.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(LivePacks(), 0);
  EXPECT_EQ(GetPoolStats(TX_SQL).live, 0);
}

}  // namespace
}  // namespace tessel::udp
