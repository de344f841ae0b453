// Many producers and takers on one queue: every item must end up exactly once either with a
// taker or with a callback (refused or dropped), and none may be lost or duplicated.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "tessel/util/queue/request_double_queue.h"
#include "tessel/util/queue/request_queue.h"

namespace tessel::queue {
namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 20000;
constexpr int kItems = kProducers * kPerProducer;
constexpr int64_t kStop = -1;

struct Tally {
  Tally() : taken(kItems), refused(kItems), dropped(kItems) {}
  std::vector<std::atomic<int>> taken, refused, dropped;
};

TEST(QueueStressTest, EveryItemTakenOrHandedToACallbackOnce) {
  Tally t;
  RequestQueue<int64_t> q(64);
  q.SetFailed([&](int64_t id) { t.refused[id].fetch_add(1); });
  q.SetOverflowed([&](int64_t id) { t.dropped[id].fetch_add(1); });

  std::vector<std::thread> takers;
  constexpr int kTakers = 4;
  for (int k = 0; k < kTakers; ++k) {
    takers.emplace_back([&, k] {
      for (;;) {
        int64_t id;
        if (k % 2 == 0) {
          id = q.Get();
        } else {
          auto got = q.GetTimeout(k == 1 ? 0 : 3);
          if (!got) continue;
          id = *got;
        }
        if (id == kStop) return;  // each taker leaves at its first stop mark
        t.taken[id].fetch_add(1);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        int64_t id = int64_t{p} * kPerProducer + i;
        if ((i + p) % 2 == 0) {
          q.Put(id);
        } else {
          q.PutForce(id);
        }
        if (i % 1024 == 0) q.SetCapacity(i % 2048 == 0 ? 16 : 64);
      }
    });
  }
  for (auto& th : producers) th.join();
  // Stop marks queue behind every remaining item and cannot be refused or dropped.
  q.SetCapacity(0);
  for (int k = 0; k < kTakers; ++k) q.Put(kStop);
  for (auto& th : takers) th.join();

  int64_t taken = 0, refused = 0, dropped = 0;
  for (int id = 0; id < kItems; ++id) {
    int total = t.taken[id] + t.refused[id] + t.dropped[id];
    ASSERT_EQ(total, 1) << "item " << id << " taken " << t.taken[id] << " refused " << t.refused[id]
                        << " dropped " << t.dropped[id];
    taken += t.taken[id];
    refused += t.refused[id];
    dropped += t.dropped[id];
  }
  EXPECT_EQ(q.Size(), 0);
  EXPECT_GT(taken, 0);
  // How often the full-queue paths ran depends on scheduling, so it is shown, not asserted.
  std::printf("taken %lld refused %lld dropped %lld\n", static_cast<long long>(taken),
              static_cast<long long>(refused), static_cast<long long>(dropped));
}

// Puts compete only for room: with no taker, 8 threads putting 4 items each into a queue of
// capacity 8 must leave it exactly full, with exactly the other 24 items refused (Put) or dropped
// (PutForce), each answered false and handed to its callback once.
TEST(QueueStressTest, ConcurrentPutsNeverOvershootTheCapacity) {
  constexpr int kThreads = 8;
  constexpr int kEach = 4;
  constexpr int64_t kCapacity = 8;
  constexpr int kRounds = 200;
  constexpr int kLetGo = kThreads * kEach - kCapacity;
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "PutForce" : "Put");
    for (int round = 0; round < kRounds; ++round) {
      RequestQueue<int64_t> q(kCapacity);
      std::atomic<int> handed{0};
      std::atomic<int> answered_false{0};
      q.SetFailed([&](int64_t) { handed.fetch_add(1); });
      q.SetOverflowed([&](int64_t) { handed.fetch_add(1); });
      std::latch start(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          for (int i = 0; i < kEach; ++i) {
            const int64_t id = int64_t{t} * kEach + i;
            if (!(force ? q.PutForce(id) : q.Put(id))) answered_false.fetch_add(1);
          }
        });
      }
      for (auto& th : threads) th.join();
      ASSERT_EQ(q.Size(), kCapacity) << "round " << round;
      ASSERT_EQ(handed.load(), kLetGo) << "round " << round;
      ASSERT_EQ(answered_false.load(), kLetGo) << "round " << round;
    }
  }
}

// The double queue has no callbacks, so its items count themselves: each records whether it was
// taken, and its destruction. An item let go must be destroyed exactly once and taken never.
struct Token {
  Token(int64_t i, std::atomic<int64_t>* d) : id(i), destroyed(d) {}
  ~Token() { destroyed->fetch_add(1); }
  int64_t id;
  std::atomic<int64_t>* destroyed;
};

TEST(QueueStressTest, DoubleQueueLosesAndDuplicatesNothing) {
  std::atomic<int64_t> destroyed{0};
  std::vector<std::atomic<int>> taken(kItems);
  std::atomic<int64_t> refused{0};
  {
    RequestDoubleQueue<std::unique_ptr<Token>> q(32, 64);
    constexpr int kTakers = 3;
    std::vector<std::thread> takers;
    for (int k = 0; k < kTakers; ++k) {
      takers.emplace_back([&, k] {
        for (;;) {
          std::unique_ptr<Token> item;
          if (k == 0) {
            item = q.Get();
          } else {
            auto got = q.GetTimeout(2);
            if (!got) continue;
            item = std::move(*got);
          }
          if (item->id == kStop) return;
          taken[item->id].fetch_add(1);
        }
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          int64_t id = int64_t{p} * kPerProducer + i;
          auto tok = std::make_unique<Token>(id, &destroyed);
          bool ok = true;
          switch ((i + p) % 4) {
            case 0:
              ok = q.Put1(std::move(tok));
              break;
            case 1:
              ok = q.Put2(std::move(tok));
              break;
            case 2:
              q.PutForce1(std::move(tok));
              break;
            default:
              q.PutForce2(std::move(tok));
              break;
          }
          if (!ok) refused.fetch_add(1);
        }
      });
    }
    for (auto& th : producers) th.join();
    q.SetCapacity(0, 0);
    for (int k = 0; k < kTakers; ++k) q.Put2(std::make_unique<Token>(kStop, &destroyed));
    for (auto& th : takers) th.join();
    EXPECT_EQ(q.Size(), 0);
  }
  int64_t taken_total = 0;
  for (int id = 0; id < kItems; ++id) {
    ASSERT_LE(taken[id].load(), 1) << "item " << id << " taken twice";
    taken_total += taken[id];
  }
  EXPECT_EQ(destroyed.load(), kItems + 3) << "every item and stop mark destroyed once";
  EXPECT_LE(taken_total + refused.load(), kItems);
  EXPECT_GT(taken_total, 0);
}

}  // namespace
}  // namespace tessel::queue
