/*
 * Checks with a second thread that RecvBuffer blocks a put when full, keeps the order of its packs
 * and releases its waiters on a stop request.
 */
#include "noctild/net/tcp_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tessel/lang/pack/param_pack.h"

namespace noctild::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

tessel::pack::PackPtr Param(int32_t id) {
  auto p = std::make_unique<tessel::pack::ParamPack>();
  p->Id = id;
  return p;
}

// The cast is unchecked: p must hold a ParamPack, as those from Param do.
int32_t IdOf(const tessel::pack::PackPtr& p) {
  return static_cast<const tessel::pack::ParamPack&>(*p).Id;
}

TEST(RecvBufferTest, AFullBufferHoldsThePutUntilATake) {
  RecvBuffer b(2);
  ASSERT_TRUE(b.Put(Param(1), {}));
  ASSERT_TRUE(b.Put(Param(2), {}));
  bool third = false;
  std::thread putter([&] { third = b.Put(Param(3), {}); });
  // Gives the putter time to reach its wait; the size must still be 2 then.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(b.Size(), 2u);
  auto first = b.Take(1000);
  putter.join();
  // third is read after the join, so the two threads do not race on it.
  ASSERT_TRUE(first);
  EXPECT_EQ(IdOf(*first), 1);
  EXPECT_TRUE(third);
  EXPECT_EQ(IdOf(*b.Take(0)), 2);
  EXPECT_EQ(IdOf(*b.Take(0)), 3);
  EXPECT_FALSE(b.Take(10));
}

TEST(RecvBufferTest, StopEndsAWaitingPutAndTake) {
  RecvBuffer b(1);
  ASSERT_TRUE(b.Put(Param(1), {}));
  std::stop_source stop;
  bool put = true;
  std::thread putter([&] { put = b.Put(Param(2), stop.get_token()); });
  std::this_thread::sleep_for(milliseconds(20));
  const auto at = Clock::now();
  stop.request_stop();
  putter.join();
  EXPECT_FALSE(put);
  EXPECT_LT(Clock::now() - at, milliseconds(1000));
  EXPECT_EQ(b.Size(), 1u);

  RecvBuffer empty(1);
  // The stop was requested before this Take, so it returns without the 60 second wait.
  EXPECT_FALSE(empty.Take(60'000, stop.get_token()));
}

}  // namespace
}  // namespace noctild::net
