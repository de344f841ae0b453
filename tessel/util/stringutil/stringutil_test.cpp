/*
 * Runs each text operation over inputs with known results, mostly as tables whose input is printed
 * with a failure to identify the row. The rows concentrate on empty texts, missing separators,
 * broken or cut UTF-8, characters whose lower-case form has another length, and the limits of the
 * number types. Bytes outside ASCII are written as hex escapes. An escape takes in every hex digit
 * that follows, so literals are split wherever a letter such as b, c or e comes next. The hash is
 * compared with the plain byte-by-byte recurrence.
 */
#include "tessel/util/stringutil/stringutil.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace tessel::stringutil {
namespace {

using Pieces = std::vector<std::string>;

TEST(StringUtilTest, Tokenizer) {
  struct Case {
    std::string s, delims;
    Pieces want;
  };
  // An empty text gives one empty piece, whereas a text made only of delimiters gives no pieces at
  // all. A caller that counts pieces has to keep the two apart.
  const std::vector<Case> cases = {
      {"a,,b", ",", {"a", "b"}},
      {"", ",", {""}},
      {"a,b", "", {"a,b"}},
      {",,,", ",", {}},
      {" a\tb ", " \t", {"a", "b"}},
      {"x;y,z;", ",;", {"x", "y", "z"}},
      // Multi-byte delimiters match whole characters only: è shares its lead byte with é.
      {"a\xc3\xa9"
       "b\xc3\xa8"
       "c",
       "\xc3\xa9",
       {"a",
        "b\xc3\xa8"
        "c"}},
      {"1\xe2\x80\xa2"
       "2\xe2\x80\xa2\xe2\x80\xa2"
       "3",
       "\xe2\x80\xa2",
       {"1", "2", "3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokenizer(c.s, c.delims), c.want) << c.s;
}

// Unlike the tokenizer, n separators give n + 1 pieces: "," gives two empty ones, and a separator
// at the end adds an empty last piece.
TEST(StringUtilTest, Split) {
  struct Case {
    std::string s, sep;
    Pieces want;
  };
  const std::vector<Case> cases = {
      {"a,,b", ",", {"a", "", "b"}},    {"", ",", {""}},      {",", ",", {"", ""}},
      {"a=>b=>", "=>", {"a", "b", ""}}, {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s;
}

TEST(StringUtilTest, TruncateRune) {
  const std::string hello = "h\xc3\xa9llo";  // héllo, 6 bytes
  struct Case {
    std::string s;
    int64_t n;
    std::string want;
  };
  // The limit counts bytes. In the first row é covers offsets 1 and 2, so a limit of 2 falls
  // inside it, yet it comes out whole because it starts at 1. With a limit of 1 the three bytes of
  // the surrogate yield just one U+FFFD, since only the first of them is visited.
  const std::vector<Case> cases = {
      {hello, 2, "h\xc3\xa9"},
      {hello, 1, "h"},
      {hello, 0, ""},
      {hello, -3, ""},
      {hello, 100, hello},
      {"", 5, ""},
      // A character starting just before the limit comes out whole.
      {"ab\xf0\x9f\x98\x80"
       "c",
       3, "ab\xf0\x9f\x98\x80"},
      // Broken bytes become U+FFFD each; a cut sequence is broken too.
      {"a\xff"
       "b",
       3,
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", 5, "\xef\xbf\xbd\xef\xbf\xbd"},
      // Surrogates and overlong forms are not valid characters.
      {"\xed\xa0\x80", 1, "\xef\xbf\xbd"},
      {"\xc0\xaf", 2, "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateRune(c.s, c.n), c.want) << c.s << " " << c.n;
}

TEST(StringUtilTest, TruncateCutsBytes) {
  // Six bytes, with é at offsets 3 and 4, so a limit of 4 keeps the first half of that character.
  const std::string s = "abc\xc3\xa9z";
  EXPECT_EQ(Truncate(s, 4), "abc\xc3");
  EXPECT_EQ(Truncate(s, 6), s);
  EXPECT_EQ(Truncate(s, 60), s);
  // The empty text is answered before the sign is looked at; the same length on a non-empty text
  // throws below.
  EXPECT_EQ(Truncate("", -1), "");
  EXPECT_THROW(Truncate(s, -1), std::out_of_range);
}

TEST(StringUtilTest, ToPair) {
  struct Case {
    std::string s, sep, key, value;
  };
  // Only the first separator cuts, so "a=>b=>c" keeps "b=>c" as its value, and a separator at
  // offset 0 leaves the key empty. The Kelvin sign E2 84 AA lower-cases to the one-byte k, so an
  // offset found in a lower-cased copy would be two bytes short in the original.
  const std::vector<Case> cases = {
      {"Key = Value", "=", "Key", "Value"},
      {"KEY: v", "key", "", ": v"},
      {"no separator", "=", "", ""},
      {"a=>b=>c", "=>", "a", "b=>c"},
      {" x \xc2\xa0=\xe3\x80\x80 y\t", "=", "x", "y"},
      // Texts whose lower-case form has another length: offsets are those of the text itself.
      {"\xe2\x84\xaa"
       "elvin=273",
       "=",
       "\xe2\x84\xaa"
       "elvin",
       "273"},
      {"\xc4\xb0stanbul: city", ":", "\xc4\xb0stanbul", "city"},
      {"\xff\xfe k=v", "K", "\xff\xfe", "=v"},
      {"abc", "abcd", "", ""},
      {"", "=", "", ""},
  };
  for (const auto& c : cases) {
    const auto [k, v] = ToPair(c.s, c.sep);
    EXPECT_EQ(k, c.key) << c.s;
    EXPECT_EQ(v, c.value) << c.s;
  }
}

TEST(StringUtilTest, Substring) {
  struct Case {
    std::string s, start, end, want;
  };
  // The start text itself is left out, so the version row begins at "=>" once the blank is
  // trimmed. When "]" is missing, the result runs to the end of the text. The two Kelvin signs in
  // front of HOST must not shift the cut.
  const std::vector<Case> cases = {
      {"Host: Example", "host:", "", "Example"},
      {"PHP Version => 8.4\n\nConfiguration\n\nmore", "php version", "\n\nconfiguration\n\n",
       "=> 8.4"},
      {"a[ X ]b", "[", "]", "X"},
      {"a[ X b", "[", "]", "X b"},
      {"nothing here", "host:", "", ""},
      {"\xe2\x84\xaa\xe2\x84\xaa"
       "HOST: v ; w",
       "host:", ";", "v"},
      {"short", "shorter", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Substring(c.s, c.start, c.end), c.want) << c.s;
}

// A separator at the very end gives the empty text, while a missing one gives back the whole
// input.
TEST(StringUtilTest, CutLastString) {
  EXPECT_EQ(CutLastString("a/b/c", "/"), "c");
  EXPECT_EQ(CutLastString("a/b/", "/"), "");
  EXPECT_EQ(CutLastString("abc", "/"), "abc");
  EXPECT_EQ(CutLastString("", "/"), "");
}

TEST(StringUtilTest, TrimEmptyUsesUnicodeWhiteSpace) {
  struct Case {
    std::string s, want;
  };
  // The fourth row mixes two-byte characters in front (U+0085, U+00A0) with three-byte ones behind
  // (U+200A, U+3000), so both directions must remove whole characters. In "x \xe3\x80" the cut
  // sequence ends the text, so the blank before it has to stay.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xc2\x85\xc2\xa0x\xe2\x80\x8a\xe3\x80\x80", "x"},
      {"\xe1\x9a\x80x\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", "x"},
      // Not white space: zero-width space U+200B, a lone continuation byte, a cut sequence.
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {" \x80 ", "\x80"},
      {"x \xe3\x80", "x \xe3\x80"},
      {"\xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimEmpty(c.s), c.want) << c.s;
}

TEST(StringUtilTest, InArray) {
  // One entry carries blanks, so the match on " get " needs trimming on both sides as well as case
  // folding.
  const std::vector<std::string> methods = {"POST", " GET "};
  EXPECT_TRUE(InArray(" get ", methods));
  EXPECT_TRUE(InArray("post", methods));
  EXPECT_FALSE(InArray("PUT", methods));
  // Whole entries are compared, so a mere beginning of one does not match.
  EXPECT_FALSE(InArray("GE", methods));
  EXPECT_FALSE(InArray("", methods));
  const std::vector<std::string> with_empty = {"", "x"};
  // Blanks trim down to the empty text, which equals the empty entry of this list; the list above
  // has no such entry.
  EXPECT_TRUE(InArray("  ", with_empty));
  EXPECT_FALSE(InArray("x", {}));
}

TEST(StringUtilTest, NumberTexts) {
  // Includes both ends of the 16-bit range; -32768 is the longest text a single value can give.
  const int16_t values[] = {-1, 0, 7, -32768, 32767};
  EXPECT_EQ(ArrayInt16ToString(std::span(values, 3), ","), "-1,0,7");
  EXPECT_EQ(ArrayInt16ToString(values, ", "), "-1, 0, 7, -32768, 32767");
  EXPECT_EQ(ArrayInt16ToString({}, ","), "");
  EXPECT_EQ(ParseStringZeroToEmpty(0), "");
  EXPECT_EQ(ParseStringZeroToEmpty(-5), "-5");
  EXPECT_EQ(ParseStringZeroToEmpty(INT64_MIN), "-9223372036854775808");
}

TEST(StringUtilTest, ParseInt) {
  struct Case {
    std::string s;
    int32_t want32;
    int64_t want64;
  };
  // Zero is also the answer to a failure, so the zeros beside malformed texts mean "not a number".
  // "2147483648" is out of range for 32 bits only and therefore differs between the columns. "+-5"
  // would come out as -5 if the plus were simply dropped, and "007" shows that leading zeros do
  // not switch to octal.
  const std::vector<Case> cases = {
      {"2147483648", 0, 2147483648LL},
      {"-2147483648", INT32_MIN, -2147483648LL},
      {"2147483647", INT32_MAX, 2147483647},
      {"+12", 12, 12},
      {"-12", -12, -12},
      {"12a", 0, 0},
      {"", 0, 0},
      {"+", 0, 0},
      {"-", 0, 0},
      {"+-5", 0, 0},
      {"--5", 0, 0},
      {" 5", 0, 0},
      {"5 ", 0, 0},
      {"0x10", 0, 0},
      {"1_000", 0, 0},
      {"007", 7, 7},
      {"9223372036854775807", 0, INT64_MAX},
      {"-9223372036854775808", 0, INT64_MIN},
      {"9223372036854775808", 0, 0},
      {"99999999999999999999999", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt32(c.s), c.want32) << c.s;
    EXPECT_EQ(ParseInt64(c.s), c.want64) << c.s;
  }
}

TEST(StringUtilTest, HashCode) {
  EXPECT_EQ(HashCode("abc"), 96354);
  EXPECT_EQ(HashCode(""), 0);
  // Bytes count as 0 to 255, so a high byte adds, never subtracts.
  EXPECT_EQ(HashCode("\xff"), 255);
  // Gives 3262. Read as a signed char, the second byte would be -1 and the sum 3006.
  EXPECT_EQ(HashCode("a\xff"), 97 * 31 + 255);
  // Wraps on 64 bits: 31^13 * 'z' overflows; the reference is computed with unsigned arithmetic.
  const std::string long_text(40, 'z');
  uint64_t h = 0;
  for (int i = 0; i < 40; ++i) h = h * 31 + 'z';
  EXPECT_EQ(HashCode(long_text), static_cast<int64_t>(h));
  // Every length around the eight-byte steps, with high bytes in every lane.
  std::string text;
  // Lengths 0 to 69 cover every remainder after the eight-byte steps, with up to eight full steps
  // before it.
  for (int n = 0; n < 70; ++n) {
    uint64_t want = 0;
    // Iterating as unsigned char makes the high bytes count as 128 to 255, as the hash requires.
    for (unsigned char c : text) want = want * 31 + c;
    EXPECT_EQ(HashCode(text), static_cast<int64_t>(want)) << n;
    // Every byte added is 0x80 or higher. 0xFF comes at every third place, and since 3 and 8 share
    // no factor it reaches each of the eight lanes in turn. Appending after the check keeps n
    // equal to the length under test.
    text.push_back(static_cast<char>(n % 3 == 0 ? 0xFF : 0x80 + n));
  }
}

// The doubled backslash in these literals is a single one in the text. The match may lie anywhere
// inside it; two digits are too few, and three digits without the backslash do not count.
TEST(StringUtilTest, LinuxPattern) {
  EXPECT_TRUE(LinuxPattern().ok());
  EXPECT_TRUE(RE2::PartialMatch("a\\012b", LinuxPattern()));
  EXPECT_FALSE(RE2::PartialMatch("a\\01b", LinuxPattern()));
  EXPECT_FALSE(RE2::PartialMatch("a012b", LinuxPattern()));
}

}  // namespace
}  // namespace tessel::stringutil
