// Writers that put, add, remove, clear and sort while walkers enumerate, write byte forms and sum:
// every walk must stay safe and every byte form well-formed (its count matching its entries).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tessel/util/hmap/int_int_map.h"
#include "tessel/util/hmap/int_key_map.h"

namespace tessel::hmap {
namespace {

TEST(IntMapStressTest, WalksBesideWritersStaySafeAndWellFormed) {
  IntIntMap counts;
  IntKeyMap<std::shared_ptr<int>> records;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        int32_t key = (i * 7 + w) % 500 - 250;
        counts.Add(key, 1);
        records.Put(key, std::make_shared<int>(i));
        if (i % 3 == 0) {
          counts.Remove(key + 1);
          records.Remove(key + 1);
        }
        if (i % 5000 == 4999) counts.Sort([](int32_t a, int32_t b) { return a < b; });
        if (i % 20000 == 19999 && w == 0) {
          counts.Clear();
          records.Clear();
        }
      }
    });
  }
  std::atomic<int64_t> walks{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        io::DataOutputX out;
        counts.ToBytes(out);
        auto bytes = out.ToByteArray();
        io::DataInputX in(bytes);
        IntIntMap back;
        // A count that disagreed with the entries would fail here or leave bytes unread.
        EXPECT_NO_THROW(back.ToObject(in));
        EXPECT_EQ(in.Available(), 0);
        int64_t n = 0;
        for (auto e = records.Entries(); e.HasMoreElements(); ++n) {
          EXPECT_NE(e.NextElement().GetValue(), nullptr);
        }
        EXPECT_LE(n, 500) << "a walk may not repeat entries: there are only 500 keys";
        for (auto e = counts.Keys(); e.HasMoreElements();) e.NextInt();
        (void)counts.valueSum();
        (void)records.ToString();
        (void)records.KeyArray();
        walks.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_GT(walks.load(), 0);
}

}  // namespace
}  // namespace tessel::hmap
