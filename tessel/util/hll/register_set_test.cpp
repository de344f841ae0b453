/*
 * Checks the register packing through both the accessors and the raw words, so that a wrong shift
 * cannot hide behind a matching error in Set and Get. Further cases cover word counts, clamping,
 * index bounds and merging.
 */
#include "tessel/util/hll/register_set.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tessel::hll {
namespace {

TEST(RegisterSetTest, WordCounts) {
  // 65536 / 6 is 10922, no multiple of 32, so one word is added; 192 / 6 is exactly 32 and gets
  // none.
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {1, 1}, {5, 1}, {6, 2}, {16, 3}, {192, 32}, {1024, 171}, {65536, 10923}};
  for (const auto& [count, words] : cases) {
    EXPECT_EQ(getSizeForCount(count), words) << count;
    EXPECT_EQ(NewRegisterSet(count).Size(), words) << count;
  }
}

// Register i is five bits at 5 * (i % 6) of word i / 6; bits 30 and 31 hold nothing.
TEST(RegisterSetTest, PackingSixToAWord) {
  struct Case {
    int32_t index;
    uint32_t value;
    size_t word;
    uint32_t bits;
  };
  // Index 364 is word 60, slot 4, so the value 4 is shifted by 20 to give 0x00400000.
  const std::vector<Case> cases = {
      {0, 31, 0, 0x0000001F},     {1, 1, 0, 0x00000020},    {5, 31, 0, 0x3E000000},
      {6, 3, 1, 0x00000003},      {364, 4, 60, 0x00400000}, {1023, 7, 170, 0x00038000},
      {1025, 2, 170, 0x04000000},  // the word holds slots past Count
      {2, 40, 0, 0x00007C00},      // above 31 is stored as 31, not spilled
  };
  for (const Case& c : cases) {
    RegisterSet rs(1024);
    rs.Set(c.index, c.value);
    EXPECT_EQ(rs.ReadOnlyBits()[c.word], c.bits) << c.index;
    EXPECT_EQ(rs.Get(c.index), c.value > 31 ? 31u : c.value) << c.index;
    for (size_t w = 0; w < rs.ReadOnlyBits().size(); ++w) {
      if (w != c.word) {
        EXPECT_EQ(rs.ReadOnlyBits()[w], 0u) << c.index;
      }
    }
  }
  RegisterSet rs(1024);
  rs.Set(4, 31);
  rs.Set(4, 2);  // Set replaces the five bits
  EXPECT_EQ(rs.Get(4), 2u);
  EXPECT_EQ(rs.Get(3), 0u);
  EXPECT_EQ(rs.Get(5), 0u);
}

TEST(RegisterSetTest, UpdateIfGreater) {
  RegisterSet rs(16);
  EXPECT_TRUE(rs.UpdateIfGreater(7, 3));
  EXPECT_FALSE(rs.UpdateIfGreater(7, 3));
  EXPECT_FALSE(rs.UpdateIfGreater(7, 2));
  EXPECT_TRUE(rs.UpdateIfGreater(7, 9));
  EXPECT_EQ(rs.Get(7), 9u);
  EXPECT_EQ(rs.Get(6), 0u);
  EXPECT_EQ(rs.Get(8), 0u);
  // Unclamped, 64 shifted by 10 would set bit 16, which belongs to register 9; hence the check
  // that register 9 is still 0.
  EXPECT_TRUE(rs.UpdateIfGreater(8, 64));
  EXPECT_EQ(rs.Get(8), 31u);
  EXPECT_EQ(rs.Get(9), 0u);
}

TEST(RegisterSetTest, IndexBeyondTheWordsFails) {
  RegisterSet rs(16);  // 3 words: registers 0 to 17
  EXPECT_NO_THROW(rs.Set(17, 1));
  for (int32_t bad : {18, 1000, -1}) {
    EXPECT_THROW(rs.Set(bad, 1), std::out_of_range) << bad;
    EXPECT_THROW(rs.Get(bad), std::out_of_range) << bad;
    EXPECT_THROW(rs.UpdateIfGreater(bad, 1), std::out_of_range) << bad;
  }
}

TEST(RegisterSetTest, MergeTakesSlotMaximaAndClearsSpareBits) {
  // Word 0 of the first set has both spare bits on, register 1 at 3 and register 0 at 1. The other
  // set has 2 and 4 there, so each side wins one slot, and 31 << 25 is register 11.
  RegisterSet a = NewRegisterSetInit(12, {0xC0000000u | (3u << 5) | 1u, 0});
  RegisterSet b = NewRegisterSetInit(12, {(2u << 5) | 4u, 31u << 25});
  a.Merge(b);
  EXPECT_EQ(a.Get(0), 4u);
  EXPECT_EQ(a.Get(1), 3u);
  EXPECT_EQ(a.Get(11), 31u);
  EXPECT_EQ(a.ReadOnlyBits()[0] >> 30, 0u);
  // 18 registers take 4 words against the 2 given above, so the merge is refused.
  RegisterSet c(18);
  EXPECT_THROW(a.Merge(c), std::invalid_argument);
}

}  // namespace
}  // namespace tessel::hll
