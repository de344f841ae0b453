/*
 * Compares whole result strings for the two ways a log message is built: Join, which glues a list
 * of values, and Sprintf, which fills verbs in a format. Mismatched arguments are expected to show
 * up inside the text.
 */
#include "noctild/util/logutil/format.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace noctild::logutil::format {
namespace {

TEST(LogFormat, JoinPutsABlankOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(Join("NC", 1, 2, "b", 3.5, true), "NC1 2b3.5 true");
  EXPECT_EQ(Join("APP_TYPE", 4), "APP_TYPE4");
  EXPECT_EQ(Join(), "");
  EXPECT_EQ(Join(std::runtime_error("boom"), 7), "boom7");  // an error is a text
  // A list counts as a text next to the 1, so no blank parts them; its own items are parted by
  // one.
  EXPECT_EQ(Join(std::vector<std::string>{"a", "b"}, 1), "[a b]1");
  const char* none = nullptr;
  // A null C string has a printed form of its own.
  EXPECT_EQ(Join(none), "<nil>");
}

TEST(LogFormat, PrintfVerbs) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("error load properties %v", "bad"), "error load properties bad"},
      {Sprintf("%d|%5d|%-5d|%05d|%+d", 42, 42, 42, -42, 7), "42|   42|42   |-0042|+7"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%s=%q", "k", "a\"b\n"), "k=\"a\\\"b\\n\""},
      {Sprintf("%.2f %e %g %v", 1.005, 1500.0, 0.5, 2.25), "1.00 1.500000e+03 0.5 2.25"},
      {Sprintf("%t %v %c", true, false, 65), "true false A"},
      {Sprintf("%.3s|%6s|%-6s|", "abcdef", "ab", "ab"), "abc|    ab|ab    |"},
      {Sprintf("100%% %d", 1), "100% 1"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x", 2), "1%!(EXTRA x, 2)"},
      {Sprintf("tail %"), "tail %!(NOVERB)"},
      {Sprintf("%w", std::runtime_error("cause")), "cause"},
      {Sprintf("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports each row that differs.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace noctild::logutil::format
