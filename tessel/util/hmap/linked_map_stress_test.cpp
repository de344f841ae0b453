// Unlocked enumeration while other threads put, remove, clear and sort. Run under ASan and TSan;
// the assertions check that walkers only ever see well-formed entries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/util/hmap/long_key_linked_map.h"
#include "tessel/util/hmap/number_linked_map.h"
#include "tessel/util/hmap/string_key_linked_map.h"

namespace tessel::hmap {
namespace {

constexpr auto kRunFor = std::chrono::milliseconds(1500);

// Runs two writers and the given number of walkers on one map for kRunFor, then checks the map at
// rest. check_key tells whether a key and a value belong together, so an entry pairing one key
// with another key's value would fail. The threads refer to locals of this function and must be
// joined before it returns.
template <class Map, class MakeKey, class CheckKey>
void Hammer(Map& m, MakeKey make_key, CheckKey check_key, int walkers) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> walked{0};
  std::vector<std::thread> threads;
  // Writers: put, remove, first/last removal, and now and then Clear and Sort.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // The shifts below would keep a zero state at zero forever, so the seed must not be zero.
      // Adding w gives each writer its own sequence.
      uint64_t x = 88172645463325252ull + static_cast<uint64_t>(w);
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const int64_t k = static_cast<int64_t>(x % 2000);
        // The top four bits give 0 to 15: cases 0 to 3 take one value each and the plain Put takes
        // the other twelve.
        switch (x >> 60) {
          case 0:
            m.Remove(make_key(k));
            break;
          case 1:
            m.RemoveFirst();
            break;
          case 2:
            m.PutFirst(make_key(k), std::make_shared<int64_t>(k));
            break;
          case 3:
            m.PutLast(make_key(k), std::make_shared<int64_t>(k));
            break;
          default:
            m.Put(make_key(k), std::make_shared<int64_t>(k));
            break;
        }
        if (++n % 5000 == 0) m.Clear();
        if (n % 3001 == 0) m.Sort([](const auto& a, const auto& b) { return a < b; });
        // Round 7001 gives 1 and sets the bound to 500; round 14002 gives 2 and lifts it again, so
        // bounded and unbounded phases alternate.
        if (n % 7001 == 0) m.SetMax((n / 7001) % 2 == 0 ? 0 : 500);
      }
    });
  }
  for (int r = 0; r < walkers; ++r) {
    threads.emplace_back([&, r] {
      while (!stop.load(std::memory_order_relaxed)) {
        switch (r % 3) {
          case 0: {
            auto e = m.Entries();
            while (e.HasMoreElements()) {
              auto ent = e.NextElement();
              ASSERT_TRUE(static_cast<bool>(ent));
              // A value is cleared when its entry is removed meanwhile.
              const auto v = ent.GetValue();
              // GetValue copies the shared_ptr under the lock, so the number stays alive even if a
              // writer drops the entry now. No thread changes a number once it is put, so reading
              // it needs no lock.
              if (v) {
                ASSERT_TRUE(check_key(ent.GetKey(), *v));
                // The cursor has already moved past this entry, and ent keeps the key alive while
                // Remove runs. No lock is held between steps, so Remove can take the table's own.
                if (*v % 17 == 0) m.Remove(ent.GetKey());
              }
              walked.fetch_add(1, std::memory_order_relaxed);
            }
            break;
          }
          case 1: {
            auto k = m.Keys();
            while (k.HasMoreElements()) {
              (void)k.NextKey();
              walked.fetch_add(1, std::memory_order_relaxed);
            }
            break;
          }
          default: {
            const auto keys = m.KeyArray();
            ASSERT_LE(static_cast<int64_t>(keys.size()), 2000);
            auto v = m.Values();
            while (v.HasMoreElements()) {
              const auto val = v.NextElement();
              if (val) {
                ASSERT_GE(*val, 0);
              }
            }
            (void)m.ToString().size();
            (void)m.Size();
            (void)m.IsFull();
            break;
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(kRunFor);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(walked.load(), 0);
  EXPECT_LE(m.Size(), 2000);
  // KeyArray and Size look at the map separately, so they need to agree only now that the writers
  // have been joined.
  EXPECT_EQ(static_cast<int64_t>(m.KeyArray().size()), m.Size());
}

TEST(LinkedMapStressTest, LongKeyEnumerationUnderChange) {
  LongKeyLinkedMap<std::shared_ptr<int64_t>> m;
  // The factor is above 2^32, so each key except 0 needs more than 32 bits, while the largest,
  // 1999 times the factor, still fits int64_t.
  Hammer(
      m, [](int64_t k) { return k * 4294967311LL; },
      [](int64_t key, int64_t v) { return key == v * 4294967311LL; }, 3);
}

TEST(LinkedMapStressTest, StringKeyEnumerationUnderChange) {
  StringKeyLinkedMap<std::shared_ptr<int64_t>> m;
  Hammer(
      m, [](int64_t k) { return "key-" + std::to_string(k); },
      [](const std::string& key, int64_t v) { return v < 0 || key == "key-" + std::to_string(v); },
      3);
}

// The byte form and the key array are taken under the lock: the count written always matches
// the entries behind it, whatever a concurrent writer does.
TEST(LinkedMapStressTest, NumberMapByteFormStaysWellFormed) {
  LongLongLinkedMap m;
  // The writer cycles through 1000 distinct keys, so a bound of 700 makes evictions part of the
  // run.
  m.SetMax(700);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int64_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      m.Add(i % 1000, 1);
      if (i % 3 == 0) m.Remove((i * 7) % 1000);
      if (++i % 20000 == 0) m.Clear();
    }
  });
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      io::DataOutputX out;
      m.ToBytes(out);
      const io::Bytes b = out.ToByteArray();
      io::DataInputX in(b);
      LongLongLinkedMap copy;
      copy.ToObject(in);
      // A count above the entries written would make the reader run out of bytes, and one below
      // would leave some over.
      ASSERT_EQ(in.Available(), 0);
      ASSERT_LE(copy.Size(), 700);
      auto e = m.Entries();
      while (e.HasMoreElements()) (void)e.NextElement().GetValue();
      ASSERT_LE(static_cast<int64_t>(m.KeyArray().size()), 700);
    }
  });
  std::this_thread::sleep_for(kRunFor);
  stop = true;
  writer.join();
  reader.join();
}

}  // namespace
}  // namespace tessel::hmap
