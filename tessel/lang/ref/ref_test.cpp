/*
 * Checks hashing and equality of the two cell types at the edges of their ranges and against null.
 */
#include "tessel/lang/ref/ref.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tessel::ref {
namespace {

TEST(RefTest, HashCode) {
  struct Case {
    int64_t value;
    int32_t hash;
  };
  // Dropping the high half turns 2^32 + 5 into 5 and INT64_MIN into 0, while 2^31 leaves just the
  // sign bit, hence INT32_MIN.
  const Case cases[] = {
      {0, 0},   {(int64_t{1} << 32) + 5, 5},  // the low 32 bits
      {-1, -1}, {int64_t{1} << 31, INT32_MIN}, {INT64_MIN, 0},
  };
  for (const Case& c : cases) {
    INT cell;
    cell.Value = c.value;
    EXPECT_EQ(cell.HashCode(), c.hash) << c.value;
  }
  BYTE b;
  b.Value = 255;
  EXPECT_EQ(b.HashCode(), 255);
}

TEST(RefTest, Equals) {
  auto a = NewINT();
  auto b = NewINT();
  EXPECT_EQ(a->Value, 0);
  EXPECT_TRUE(a->Equals(b.get()));
  b->Value = 1;
  EXPECT_FALSE(a->Equals(b.get()));
  EXPECT_FALSE(a->Equals(nullptr));

  auto x = NewBYTE();
  auto y = NewBYTE();
  EXPECT_TRUE(x->Equals(y.get()));
  y->Value = 7;
  EXPECT_FALSE(x->Equals(y.get()));
  EXPECT_FALSE(x->Equals(nullptr));
}

}  // namespace
}  // namespace tessel::ref
