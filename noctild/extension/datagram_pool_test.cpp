/*
 * Checks the pool from a single thread: which room a size gets, that the contents survive the
 * copy, and which returned blocks are kept. Idle() and the block's address are the evidence of
 * reuse.
 */
#include "noctild/extension/datagram_pool.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace noctild::extension {
namespace {

std::vector<uint8_t> Of(const Datagram& d) {
  return std::vector<uint8_t>(d.bytes().begin(), d.bytes().end());
}

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> b(n);
  // Counts up from 1 and wraps to 0 after 255, so shifted or missing bytes show up in a
  // comparison.
  std::iota(b.begin(), b.end(), uint8_t{1});
  return b;
}

TEST(DatagramPoolTest, BlockHoldsExactlyItsBytesInAtMostTwiceTheRoom) {
  DatagramPool pool;
  struct Row {
    size_t bytes, room;
  };
  for (const Row& row : std::vector<Row>{
           {1, 512}, {512, 512}, {513, 1024}, {1000, 1024}, {48898, 65536}, {65507, 65536}}) {
    SCOPED_TRACE(row.bytes);
    const std::vector<uint8_t> bytes = Bytes(row.bytes);
    // Destroyed without Return, so it adds nothing to the idle count checked at the end.
    const Datagram d = pool.Copy(bytes);
    EXPECT_EQ(Of(d), bytes);
    EXPECT_EQ(d.room(), row.room);
  }
  EXPECT_EQ(pool.Copy({}).room(), 0u) << "an empty datagram takes no block";
  EXPECT_EQ(pool.Largest().room(), DatagramPool::kLargest);
  const std::vector<uint8_t> over = Bytes(DatagramPool::kLargest + 1);
  Datagram big = pool.Copy(over);
  EXPECT_EQ(Of(big), over) << "beyond the largest room: a block of its own";
  pool.Return(std::move(big));
  EXPECT_EQ(pool.Idle(), 0u);
}

TEST(DatagramPoolTest, ReturnedBlocksAreReusedUpToTheBound) {
  DatagramPool pool;
  Datagram first = pool.Copy(Bytes(1000));
  const uint8_t* room = first.bytes().data();
  pool.Return(std::move(first));
  // 700 and 1000 both round up to 1024, so they share a list. The block is held from here on and
  // is not part of the later idle counts.
  const Datagram again = pool.Copy(Bytes(700));
  EXPECT_EQ(again.bytes().data(), room) << "the same block, refilled";
  EXPECT_EQ(Of(again), Bytes(700));

  std::vector<Datagram> many;
  // Holds 40 blocks at once, so none can be a reuse of another; of the 40 returned, 32 stay.
  for (size_t i = 0; i < DatagramPool::kIdlePerSize + 8; ++i) {
    many.push_back(pool.Copy(Bytes(900)));
  }
  for (Datagram& d : many) pool.Return(std::move(d));
  EXPECT_EQ(pool.Idle(), DatagramPool::kIdlePerSize);

  Datagram odd(Bytes(900));  // room of exactly its size, not one of the pool's
  pool.Return(std::move(odd));
  EXPECT_EQ(pool.Idle(), DatagramPool::kIdlePerSize);
}

}  // namespace
}  // namespace noctild::extension
