/*
 * Checks which inputs CInt converts and which give 0, first for plain texts and 64-bit integers,
 * then for types it refuses, then for values inside optional, variant and any. The holder cases
 * repeat values from the plain ones, so a holder must give the result its content would give
 * alone.
 */
#include "tessel/util/castutil/castutil.h"

#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace tessel::castutil {
namespace {

TEST(CastUtilTest, TextsAndLongs) {
  EXPECT_EQ(CInt(std::string("42")), 42);
  EXPECT_EQ(CInt("x"), 0);
  EXPECT_EQ(CInt(std::string_view("-7")), -7);
  EXPECT_EQ(CInt(std::string("+8080")), 8080);
  // A text beyond 32 bits is read as 64 bits and cut; beyond 64 bits it is no number.
  EXPECT_EQ(CInt(std::string("4294967297")), 1);
  // This exceeds the signed 64-bit range, so it gives 0 instead of being cut to its low bits.
  EXPECT_EQ(CInt(std::string("99999999999999999999")), 0);
  EXPECT_EQ(CInt(std::string(" 42")), 0);
  EXPECT_EQ(CInt(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(CInt(int64_t{4294967297LL}), 1);
  EXPECT_EQ(CInt(int64_t{-1}), -1);
  // Only bit 31 is set, and that is the sign bit of the 32-bit result.
  EXPECT_EQ(CInt(int64_t{0x80000000LL}), INT32_MIN);
  // Only bit 63 is set, so the low 32 bits are all zero.
  EXPECT_EQ(CInt(INT64_MIN), 0);
  EXPECT_EQ(CInt(static_cast<long long>(4294967298LL)), 2);  // NOLINT(runtime/int)
}

TEST(CastUtilTest, OtherTypesGiveZero) {
  // The width and signedness of the type decide, not the value: 42 would fit, yet only a signed
  // 64-bit integer is converted.
  EXPECT_EQ(CInt(int32_t{42}), 0);
  EXPECT_EQ(CInt(int16_t{42}), 0);
  EXPECT_EQ(CInt(uint64_t{42}), 0);
  EXPECT_EQ(CInt(true), 0);
  EXPECT_EQ(CInt(42.0), 0);
  EXPECT_EQ(CInt(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(CInt(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(CInt(nullptr), 0);
  EXPECT_EQ(CInt(std::nullopt), 0);
  EXPECT_EQ(CInt(std::monostate{}), 0);
}

TEST(CastUtilTest, LooksThroughHolders) {
  EXPECT_EQ(CInt(std::optional<std::string>("12")), 12);
  EXPECT_EQ(CInt(std::optional<int64_t>()), 0);
  using V = std::variant<std::monostate, int32_t, int64_t, double, std::string>;
  EXPECT_EQ(CInt(V{}), 0);
  // The active alternative follows the same rule, so 5 as int32_t gives 0 and 5 as int64_t gives
  // 5.
  EXPECT_EQ(CInt(V{int32_t{5}}), 0);
  EXPECT_EQ(CInt(V{int64_t{5}}), 5);
  EXPECT_EQ(CInt(V{1e300}), 0);
  EXPECT_EQ(CInt(V{std::string("77")}), 77);
  EXPECT_EQ(CInt(std::any()), 0);
  EXPECT_EQ(CInt(std::any(std::string("9"))), 9);
  EXPECT_EQ(CInt(std::any(int64_t{4294967297LL})), 1);
  EXPECT_EQ(CInt(std::any(3.5f)), 0);
  EXPECT_EQ(CInt(std::any(int32_t{3})), 0);
}

}  // namespace
}  // namespace tessel::castutil
