#include "tessel/util/stringutil/string_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel::stringutil {
namespace {

TEST(StringBufferTest, AppendsChainAndClear) {
  StringBuffer b = NewStringBuffer();
  b.AppendLine("ab");
  EXPECT_EQ(b.ToString(), "ab\n");
  b.Append("x").Append(std::string_view("y\0z", 3)).AppendFormat("[%d|%s|%05.1f]", -3, "t", 2.25);
  EXPECT_EQ(b.ToString(), std::string("ab\nxy\0z[-3|t|002.2]", 19));
  b.Clear();
  EXPECT_EQ(b.ToString(), "");
  EXPECT_EQ(b.Size(), 0u);
}

TEST(StringBufferTest, FormatLongerThanSpareRoom) {
  // Results above the spare capacity take the second formatting pass; both must keep what was
  // there before and append exactly the formatted text.
  for (size_t len : {0u, 1u, 63u, 64u, 65u, 1000u, 100000u}) {
    StringBuffer b;
    b.Append("head:");
    const std::string piece(len, 'q');
    b.AppendFormat("%s|%zu", piece.c_str(), len);
    EXPECT_EQ(b.ToString(), "head:" + piece + "|" + std::to_string(len)) << len;
  }
}

}  // namespace
}  // namespace tessel::stringutil
