#include "tessel/util/hexa32/hexa32.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tessel::hexa32 {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Hexa32Test, ToString32) {
  struct Case {
    int64_t v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {9, "9"},
      {10, "xa"},
      {31, "xv"},
      {32, "x10"},
      {-1, "z1"},
      {-9, "z9"},
      {-10, "za"},
      {-32, "z10"},
      {1024, "x100"},
      {kMax, "x7vvvvvvvvvvvv"},
      {kMin, "z8000000000000"},
      {-kMax, "z7vvvvvvvvvvvv"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString32(c.v), c.want) << c.v;
}

TEST(Hexa32Test, ToLong32) {
  struct Case {
    std::string s;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"xV", 31},
      {"xw", 32},  // digits past "v" are taken as they are
      {"xz", 35},
      {"x", 0},
      {"z", 0},
      {"12", 12},
      {"-5", -5},
      {"+7", 7},
      {"abc", 0},
      {"X10", 0},   // the prefixes are lower case; the rest is no decimal number
      {"x1-", 32},  // a character that is no digit counts as 0
      {"x7vvvvvvvvvvvv", kMax},
      {"x8000000000000", 0},  // too large
      {"x7vvvvvvvvvvvw", 0},
      {"x00000000000000000000001", 1},  // leading zeros never overflow
      {"z8000000000000", kMin},
      {"z8000000000001", 0},
      {"z7vvvvvvvvvvvv", -kMax},
      {"9223372036854775807", kMax},
      {"9223372036854775808", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLong32(c.s), c.want) << c.s;
}

TEST(Hexa32Test, RoundTrip) {
  std::mt19937_64 rng(7);
  std::vector<int64_t> values = {kMin, kMin + 1, -1, 0, 1, 9, 10, kMax};
  for (int i = 0; i < 1000; ++i) values.push_back(static_cast<int64_t>(rng()));
  for (int64_t v : values) EXPECT_EQ(ToLong32(ToString32(v)), v) << v;
}

}  // namespace
}  // namespace tessel::hexa32
