// Profile workers write their records at the same time; each thread's body writer is its own, so
// every thread's bytes stay exactly those of its record.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tessel/lang/service/tx_record.h"

namespace tessel::service {
namespace {

TEST(TxRecordStressTest, ConcurrentWritersKeepTheirOwnBodies) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::vector<TxRecord> records(kThreads);
  std::vector<io::Bytes> want(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    records[t].Txid = t + 1;
    records[t].Mtid = 1000 + t;
    records[t].McallerPcode = 7;
    records[t].TxName = std::string(static_cast<size_t>(20 + 40 * t), static_cast<char>('a' + t));
    records[t].Fields = value::NewMapValue();
    records[t].Fields->PutLong("t", t);
    want[t] = records[t].ToBytes();
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        io::DataOutputX out;
        for (int i = 0; i < kRounds; ++i) {
          out.Clear();
          records[t].Write(out);
          if (out.ToByteArray() != want[t]) mismatches.fetch_add(1);
        }
      } catch (...) {
        mismatches.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tessel::service
