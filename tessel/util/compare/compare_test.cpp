/*
 * Pins down the comparison results at their edges: extreme integers, NaN, signed zero, high bytes,
 * absent against empty arrays, and prefixes. The array tests build spans over local vectors, which
 * must outlive each call because a span does not own its elements.
 */
#include "tessel/util/compare/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tessel::compare {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(CompareTest, Scalars) {
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  // Subtracting these extremes would overflow, so the pair shows that the result comes from real
  // comparisons.
  EXPECT_EQ(CompareToInt(INT32_MIN, INT32_MAX), -1);
  EXPECT_EQ(CompareToInt(5, 5), 0);
  EXPECT_EQ(CompareToLong(INT64_MAX, INT64_MIN), 1);
  EXPECT_EQ(CompareToFloat(1.5f, 1.0f), 1);
  EXPECT_EQ(CompareToFloat(fnan, 1.0f), -1);
  EXPECT_EQ(CompareToFloat(1.0f, fnan), -1);
  EXPECT_EQ(CompareToDouble(dnan, 1.0), -1);
  EXPECT_EQ(CompareToDouble(dnan, dnan), -1);
  // The two zeros differ in their sign bit but compare equal.
  EXPECT_EQ(CompareToDouble(-0.0, 0.0), 0);
  // Texts compare bytes as unsigned: a high byte sorts after ASCII.
  EXPECT_EQ(CompareToString("\xc3\xa9", "z"), 1);
  EXPECT_EQ(CompareToString("ab", "abc"), -1);
  EXPECT_EQ(CompareToString("b", "abc"), 1);
  EXPECT_EQ(CompareToString("", ""), 0);
}

TEST(CompareTest, ByteArrays) {
  struct Case {
    std::optional<Bytes> x, y;
    int64_t want;
  };
  // In the case with 0x80, the second pair decides (128 > 127), so the longer right side does not
  // matter. {1} against {1, 2, 3} is a prefix and gives 1 - 3 = -2.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0}, {std::nullopt, Bytes{}, -1},
      {Bytes{}, std::nullopt, 1},      {Bytes{}, Bytes{}, 0},
      {Bytes{1, 2}, Bytes{1}, 1},      {Bytes{1}, Bytes{1, 2, 3}, -2},
      {Bytes{0xFF}, Bytes{1}, 1},      {Bytes{1, 0x80, 0}, Bytes{1, 0x7F, 9, 9}, 1},
      {Bytes{4, 5}, Bytes{4, 5}, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    OptSpan<uint8_t> x, y;
    // x and y start out absent, so a nullopt case is passed on as absent, while empty Bytes become
    // a present span of length 0.
    if (c.x) x = std::span<const uint8_t>(*c.x);
    if (c.y) y = std::span<const uint8_t>(*c.y);
    EXPECT_EQ(CompareToBytes(x, y), c.want) << i;
    EXPECT_EQ(EqualBytes(x, y), c.want == 0) << i;
  }
}

TEST(CompareTest, NumberArrays) {
  const std::vector<int32_t> i1 = {INT32_MIN, 3}, i2 = {5};
  EXPECT_EQ(CompareToInts(i1, i2), -1);
  EXPECT_EQ(CompareToInts(i2, i1), 1);
  const std::vector<int64_t> l1 = {1, 2, 3, 4}, l2 = {1};
  // The shorter array is a prefix, so the result is 4 - 1 = 3.
  EXPECT_EQ(CompareToLongs(l1, l2), 3);
  EXPECT_TRUE(EqualLongs(l1, l1));
  EXPECT_FALSE(EqualLongs(l1, std::nullopt));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> fa = {nan}, fb = {1.0f};
  EXPECT_TRUE(EqualFloats(fa, fb));
  // The NaN pair is skipped and the next pair decides.
  const std::vector<float> fc = {nan, 2.0f}, fd = {0.0f, 1.0f};
  EXPECT_EQ(CompareToFloats(fc, fd), 1);
  // The only shared pair is skipped, which leaves the lengths: 2 - 1 = 1.
  const std::vector<float> fe = {nan, nan}, ff = {nan};
  EXPECT_EQ(CompareToFloats(fe, ff), 1);
}

TEST(CompareTest, TextArrays) {
  const std::vector<std::string> a = {"x", "b"}, b = {"x", "a", "zzz"}, c = {"x"};
  // "b" sorts after "a" in the second pair, so the extra "zzz" is never reached.
  EXPECT_EQ(CompareToStrings(a, b), 1);
  EXPECT_EQ(CompareToStrings(c, b), -2);
  EXPECT_EQ(CompareToStrings(std::nullopt, c), -1);
  EXPECT_TRUE(EqualStrings(std::nullopt, std::nullopt));
  const std::vector<std::string> empty;
  EXPECT_FALSE(EqualStrings(empty, std::nullopt));
}

}  // namespace
}  // namespace tessel::compare
