/*
 * Checks what a bounded request queue and its two-sided variant answer to puts, which items they
 * let go and to which callback, and in what order and how soon takes return. Capacity rules run as
 * tables on one thread, with callbacks that record items so that whole lists can be compared.
 * Waiting rules start a taker thread, sleep briefly so that it is likely to be blocked already,
 * act from the test thread and join before reading the result. The upper time bounds lie far below
 * the takes' timeouts, so a take that merely ran out of time fails the test.
 */
#include "tessel/util/queue/request_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessel/util/queue/request_double_queue.h"

namespace tessel::queue {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using Texts = std::vector<std::string>;

// A text queue with callbacks that record what they receive, in order.
struct Recorded {
  // Both callbacks capture this, so a Recorded has to stay where it was built; they would go on
  // writing to the old object if it were copied or moved.
  explicit Recorded(int64_t cap) : q(cap) {
    q.SetFailed([this](std::string s) { failed.push_back(std::move(s)); });
    q.SetOverflowed([this](std::string s) { overflowed.push_back(std::move(s)); });
  }
  // Takes until the queue answers with no value and so leaves it empty. Anything that depends on
  // the content, such as Size, has to be checked before this call.
  Texts Drain() {
    Texts out;
    while (auto s = q.GetNoWait()) out.push_back(*s);
    return out;
  }
  RequestQueue<std::string> q;
  Texts failed;
  Texts overflowed;
};

// Each row fills a queue, sets a capacity, puts "c" once and compares the answer, the items left
// and what each callback received. A forced put answers false when it had to drop something, even
// though the new item is stored: with capacity 2, "a","b" becomes "b","c" and the answer is false.
TEST(RequestQueueTest, RefusalAndOverflow) {
  struct Case {
    const char* name;
    int64_t capacity;
    Texts before;
    int64_t new_capacity;  // SetCapacity before the put; 0 keeps it (only used when != capacity)
    bool force;
    bool answer;
    Texts left;
    Texts failed;
    Texts overflowed;
  };
  const std::vector<Case> cases = {
      {"put into a full queue is refused", 2, {"a", "b"}, 2, false, false, {"a", "b"}, {"c"}, {}},
      {"force drops the oldest", 2, {"a", "b"}, 2, true, false, {"b", "c"}, {}, {"a"}},
      {"put with room", 3, {"a", "b"}, 3, false, true, {"a", "b", "c"}, {}, {}},
      {"force with room", 3, {"a", "b"}, 3, true, true, {"a", "b", "c"}, {}, {}},
      {"lowered capacity: force drops oldest first",
       3,
       {"a", "b", "x"},
       1,
       true,
       false,
       {"c"},
       {},
       {"a", "b", "x"}},
      {"lowered capacity: put refuses, items stay",
       3,
       {"a", "b", "x"},
       1,
       false,
       false,
       {"a", "b", "x"},
       {"c"},
       {}},
      {"capacity 0 is unbounded", 0, {"a", "b"}, 0, false, true, {"a", "b", "c"}, {}, {}},
      {"negative capacity is unbounded", -1, {"a", "b"}, -1, true, true, {"a", "b", "c"}, {}, {}},
      {"raised capacity takes more", 1, {"a"}, 2, false, true, {"a", "c"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r(c.capacity);
    for (const auto& s : c.before) r.q.PutForce(s);
    // The fill fits the starting capacity in every row, so this only makes sure that the record
    // holds nothing but the effect of the single put under test.
    r.overflowed.clear();
    // Runs for every row, also when the value is the one the queue was built with. Zero and
    // negative values must be read back as given, not turned into some common "unbounded" value.
    r.q.SetCapacity(c.new_capacity);
    EXPECT_EQ(r.q.GetCapacity(), c.new_capacity);
    bool answer = c.force ? r.q.PutForce("c") : r.q.Put("c");
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(r.q.Size(), static_cast<int64_t>(c.left.size()));
    EXPECT_EQ(r.Drain(), c.left);
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(r.overflowed, c.overflowed);
  }
}

// Reference counts serve as the probe: a count of 1 means that only the local variable still owns
// the item. With capacity 1, b is refused and a is pushed out by c, so both must return to 1
// although no callback is set to receive them.
TEST(RequestQueueTest, WithoutCallbacksLetGoItemsAreReleased) {
  RequestQueue<std::shared_ptr<int>> q(1);
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  auto c = std::make_shared<int>(3);
  EXPECT_TRUE(q.Put(a));
  EXPECT_FALSE(q.Put(b));
  EXPECT_EQ(b.use_count(), 1);
  EXPECT_FALSE(q.PutForce(c));
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(q.GetNoWait(), c);
}

// Cleared items count neither as refused nor as overflowed, so both records stay empty. Capacity 0
// lets both puts through first.
TEST(RequestQueueTest, ClearDropsWithoutCallbacks) {
  Recorded r(0);
  r.q.Put("a");
  r.q.Put("b");
  r.q.Clear();
  EXPECT_EQ(r.q.Size(), 0);
  EXPECT_TRUE(r.failed.empty());
  EXPECT_TRUE(r.overflowed.empty());
  EXPECT_EQ(r.q.GetNoWait(), std::nullopt);
}

// The second put exceeds the capacity of 1, so the refusal callback runs and its exception has to
// reach the caller of Put.
TEST(RequestQueueTest, ThrowingCallbackReleasesTheLock) {
  RequestQueue<int> q(1);
  q.SetFailed([](int) { throw std::runtime_error("boom"); });
  q.Put(1);
  EXPECT_THROW(q.Put(2), std::runtime_error);
  // The lock must be free again: these would hang otherwise.
  EXPECT_EQ(q.GetNoWait(), 1);
  // Succeeds only if the take above freed the single place, which also shows that the refused 2
  // was not stored.
  EXPECT_TRUE(q.Put(3));
}

// With capacity 1, the puts of 2, 3 and 4 push 1, 2 and 3 out of main. The second queue holds two,
// so the arriving 3 forces out 1 and leaves 2 and 3, in that order.
TEST(RequestQueueTest, CallbackMayPutIntoAnotherQueue) {
  RequestQueue<int> overflow(2);
  RequestQueue<int> main(1);
  main.SetOverflowed([&](int v) { overflow.PutForce(v); });
  for (int i = 1; i <= 4; ++i) main.PutForce(i);
  EXPECT_EQ(main.GetNoWait(), 4);
  EXPECT_EQ(overflow.GetNoWait(), 2);
  EXPECT_EQ(overflow.GetNoWait(), 3);
  EXPECT_EQ(overflow.GetNoWait(), std::nullopt);
}

TEST(RequestQueueTest, EmptyItemsAreItemsToo) {
  // An item that is itself empty is told apart from an empty queue by every take.
  RequestQueue<std::shared_ptr<int>> q(0);
  // One null item for each of the three kinds of take below.
  for (int i = 0; i < 3; ++i) q.Put(nullptr);
  EXPECT_EQ(q.Get(), nullptr);
  auto now = q.GetNoWait();
  // Has to be an ASSERT, since the next line dereferences the optional and must not run when it is
  // empty.
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(*now, nullptr);
  auto timed = q.GetTimeout(1000);
  ASSERT_TRUE(timed.has_value());
  EXPECT_EQ(*timed, nullptr);
  EXPECT_EQ(q.GetNoWait(), std::nullopt);
}

TEST(RequestQueueTest, TimedTakeWithoutItem) {
  struct Case {
    const char* name;
    int64_t timeout_ms;
    int64_t min_ms;  // lower bound of the time the take may spend
    int64_t max_ms;
  };
  const std::vector<Case> cases = {
      {"zero makes one attempt", 0, 0, 50},
      {"negative makes one attempt", -5, 0, 50},
      {"waits out the timeout", 120, 120, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestQueue<int> q(0);
    auto start = Clock::now();
    EXPECT_EQ(q.GetTimeout(c.timeout_ms), std::nullopt);
    // The cast cuts off fractions, so a take that gave up after 119.9 ms counts as 119 and misses
    // the lower bound of 120.
    auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    EXPECT_GE(spent, c.min_ms);
    EXPECT_LT(spent, c.max_ms);
  }
}

TEST(RequestQueueTest, TimedTakeWithItemWaiting) {
  RequestQueue<int> q(0);
  q.Put(5);
  // A timeout of 0 still makes one attempt, so an item that is already queued is handed out.
  EXPECT_EQ(q.GetTimeout(0), 5);
  q.Put(6);
  auto start = Clock::now();
  EXPECT_EQ(q.GetTimeout(10'000), 6);
  EXPECT_LT(Clock::now() - start, milliseconds(100));
}

// A take that is already waiting returns promptly after another thread's put, well before the
// timeout (a poll at a third of the remaining time would take about 1700 ms here).
TEST(RequestQueueTest, WaitingTakersReturnPromptlyAfterPut) {
  struct Case {
    const char* name;
    bool timed;
  };
  for (const auto& c : {Case{"Get", false}, Case{"GetTimeout", true}}) {
    SCOPED_TRACE(c.name);
    RequestQueue<int> q(0);
    std::optional<int> got;
    // Written by the taker, like got, and read only after join, which orders the accesses without
    // a lock.
    Clock::time_point got_at;
    std::thread taker([&] {
      // Get returns a bare item, so it is wrapped to give both branches the same type.
      got = c.timed ? q.GetTimeout(5000) : std::optional<int>(q.Get());
      got_at = Clock::now();
    });
    // Gives the taker time to block. Should it start late, it finds the item already queued and
    // the checks still hold.
    std::this_thread::sleep_for(milliseconds(30));
    // Stamped before the put; otherwise the taker could finish before the stamp was taken.
    auto put_at = Clock::now();
    q.Put(42);
    taker.join();
    EXPECT_EQ(got, 42);
    EXPECT_LT(got_at - put_at, milliseconds(500));
  }
}

// Side 1 goes ahead of older items on side 2, while each side keeps its own order of arrival. The
// texts are read before the takes, so building them must not remove anything.
TEST(RequestDoubleQueueTest, SideOneIsServedFirst) {
  RequestDoubleQueue<std::string> q(0, 0);
  q.Put2("old2");
  q.Put2("newer2");
  q.Put1("new1");
  EXPECT_EQ(q.Size(), 3);
  EXPECT_EQ(q.Size1(), 1);
  EXPECT_EQ(q.Size2(), 2);
  EXPECT_EQ(q.ToString1(), "new1");
  EXPECT_EQ(q.ToString2(), "old2,newer2");
  EXPECT_EQ(q.Get(), "new1");
  EXPECT_EQ(q.GetTimeout(0), "old2");
  // Arrives while "newer2" is still waiting and yet comes out first: the preference applies at
  // every take, not just to what was queued at the start.
  q.Put1("late1");
  EXPECT_EQ(q.GetNoWait(), "late1");
  EXPECT_EQ(q.GetNoWait(), "newer2");
  EXPECT_EQ(q.GetNoWait(), std::nullopt);
  EXPECT_EQ(q.GetTimeout(0), std::nullopt);
}

// Both sides start full, with one and two items. Each row puts "c" on one side, and the other side
// must keep its content whatever happens there.
TEST(RequestDoubleQueueTest, SidesKeepTheirOwnCapacity) {
  struct Case {
    const char* name;
    int side;
    bool force;
    bool answer;
    const char* left1;
    const char* left2;
  };
  const std::vector<Case> cases = {
      {"put1 refused on full side 1", 1, false, false, "a", "x,y"},
      {"put2 refused on full side 2", 2, false, false, "a", "x,y"},
      {"force1 drops side 1's oldest", 1, true, false, "c", "x,y"},
      {"force2 drops side 2's oldest", 2, true, false, "a", "y,c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestDoubleQueue<std::string> q(1, 2);
    q.Put1("a");
    q.Put2("x");
    q.Put2("y");
    bool answer = c.side == 1 ? (c.force ? q.PutForce1("c") : q.Put1("c"))
                              : (c.force ? q.PutForce2("c") : q.Put2("c"));
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(q.ToString1(), c.left1);
    EXPECT_EQ(q.ToString2(), c.left2);
  }
}

TEST(RequestDoubleQueueTest, SetCapacityAndClear) {
  RequestDoubleQueue<int> q(1, 1);
  EXPECT_TRUE(q.Put1(1));
  EXPECT_TRUE(q.Put2(2));
  // Lifts the bound of side 1 and raises that of side 2 to 3, so each side can take a second item
  // below.
  q.SetCapacity(0, 3);
  EXPECT_EQ(q.GetCapacity1(), 0);
  EXPECT_EQ(q.GetCapacity2(), 3);
  EXPECT_TRUE(q.Put1(3));
  EXPECT_TRUE(q.PutForce2(4));
  EXPECT_EQ(q.Size(), 4);
  q.SetCapacity(1, 1);
  // Side 1 held 1 and 3 before its capacity fell to 1. The forced put must leave 5 alone and
  // answer false.
  EXPECT_FALSE(q.PutForce1(5));
  EXPECT_EQ(q.ToString1(), "5");
  q.Clear();
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(q.GetNoWait(), std::nullopt);
}

// The side number is also the item's value, so the result shows that the put on that very side
// woke the taker.
TEST(RequestDoubleQueueTest, WaitingTakerWakesForEitherSide) {
  for (int side : {1, 2}) {
    SCOPED_TRACE(side);
    RequestDoubleQueue<int> q(0, 0);
    std::optional<int> got;
    std::thread taker([&] { got = q.GetTimeout(5000); });
    std::this_thread::sleep_for(milliseconds(20));
    auto put_at = Clock::now();
    side == 1 ? q.Put1(side) : q.Put2(side);
    taker.join();
    EXPECT_EQ(got, side);
    EXPECT_LT(Clock::now() - put_at, milliseconds(500));
  }
}

// A stop ends a waiting timed take at once with nothing taken; a token stopped before the call
// takes nothing even with an item queued, and the item is still there for the next take.
TEST(RequestQueueTest, StopEndsATimedTakeOfEitherQueue) {
  // Generic over the queue type; the put is passed in because the two queues name their put
  // methods differently.
  auto check = [](auto& q, auto put) {
    std::stop_source stop;
    // Starts with a value, so the empty result checked below can only come from the take's own
    // assignment.
    std::optional<int> got = 7;
    std::thread taker([&] { got = q.GetTimeout(60'000, stop.get_token()); });
    std::this_thread::sleep_for(milliseconds(20));
    const auto stop_at = Clock::now();
    stop.request_stop();
    taker.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_LT(Clock::now() - stop_at, milliseconds(500));

    put(q, 3);
    // The source stays stopped after request_stop, so this token is already stopped when the call
    // begins.
    EXPECT_EQ(q.GetTimeout(60'000, stop.get_token()), std::nullopt);
    // A default token has no stop state and cannot be stopped, so this take must find the 3 that
    // the previous call left in place.
    EXPECT_EQ(q.GetTimeout(60'000, std::stop_token()), 3);
  };
  RequestQueue<int> single(0);
  check(single, [](RequestQueue<int>& q, int v) { q.Put(v); });
  RequestDoubleQueue<int> both(0, 0);
  check(both, [](RequestDoubleQueue<int>& q, int v) { q.Put2(v); });
}

}  // namespace
}  // namespace tessel::queue
