// Sets shared between threads: the text dictionary's bounded IntLinkedSets are put into and
// removed from by the senders while others walk them, and the configuration sets are tested
// while they are rebuilt. Writers and walkers run together; afterwards the counts must agree with
// what a walk finds, and bounds must hold.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tessel/util/hmap/int_linked_set.h"
#include "tessel/util/hmap/int_set.h"
#include "tessel/util/hmap/string_set.h"

namespace tessel::hmap {
namespace {

constexpr int kWriters = 3;
constexpr int kOps = 20000;

TEST(SetStressTest, BoundedIntLinkedSetUnderPutsRemovesAndWalks) {
  IntLinkedSet set;
  set.SetMax(500);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<uint32_t>(w + 1));
      for (int i = 0; i < kOps; ++i) {
        const auto key = static_cast<int32_t>(rng() % 2000) - 1000;
        switch (rng() % 8) {
          case 0:
            set.PutFirst(key);
            break;
          case 1:
            set.PutLast(key);
            break;
          case 2:
            set.Remove(key);
            break;
          case 3:
            set.RemoveFirst();
            break;
          default:
            // A new hash is recorded; a present one answers itself.
            if (auto got = set.Put(key)) {
              EXPECT_EQ(*got, key);
            }
        }
        if (w == 0 && i % 5000 == 4999) set.Clear();
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      int64_t n = 0;
      for (auto k = set.Keys(); k.HasMoreElements() && n < 100000; ++n) k.NextInt();
      EXPECT_LE(static_cast<int64_t>(set.KeyArray().size()), 500);
      set.Contains(7);
      set.ToString();
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done = true;
  threads.back().join();
  EXPECT_LE(set.Size(), 500);
  EXPECT_EQ(static_cast<int64_t>(set.KeyArray().size()), set.Size());
}

TEST(SetStressTest, PlainSetsUnderPutsRemovesAndWalks) {
  IntSet ints;
  StringSet texts;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<uint32_t>(w + 11));
      for (int i = 0; i < kOps; ++i) {
        const auto key = static_cast<int32_t>(rng() % 3000);
        const std::string text = "t" + std::to_string(key);
        if (rng() % 3 == 0) {
          ints.Remove(key);
          texts.Remove(text);
        } else {
          ints.Put(key);
          EXPECT_EQ(*texts.Unipoint(std::string_view(text)), text);
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      for (auto e = ints.Values(); e.HasMoreElements();) e.NextInt();
      for (auto e = texts.Keys(); e.HasMoreElements();) e.NextString();
      ints.Contains(5);
      texts.Contains("t5");
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done = true;
  threads.back().join();
  int64_t n = 0;
  for (auto e = ints.Values(); e.HasMoreElements(); ++n) e.NextInt();
  EXPECT_EQ(n, ints.Size());
  n = 0;
  for (auto e = texts.Keys(); e.HasMoreElements(); ++n) e.NextString();
  EXPECT_EQ(n, texts.Size());
}

}  // namespace
}  // namespace tessel::hmap
