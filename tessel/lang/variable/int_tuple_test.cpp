/*
 * Pins the exact hashes, byte layouts, equality rules and ordering of the two key types, then uses
 * both as keys of a linked map. Expected hashes and bytes are literals, not results of the code
 * under test, so a changed formula or field order shows up here. The map test looks up with newly
 * built keys, so it depends on Hash and Equals working together and not on pointer identity.
 */
#include "tessel/lang/variable/int_tuple.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "tessel/io/io_error.h"
#include "tessel/util/hmap/linked_map.h"

namespace tessel::variable {
namespace {

TEST(IntTupleTest, Hash) {
  struct Case2 {
    int32_t v1, v2;
    uint64_t hash;
  };
  // For (2147483647, 0) the sum is 2147484608, which is 0x800003C0 in 32 bits. Its top bit is set,
  // so sign extension fills the upper half with ones.
  const Case2 pairs[] = {
      {1, 2, 1024},  {0, 0, 961},
      {-1, 0, 960},  {2147483647, 0, 0xFFFFFFFF800003C0u},  // the 32-bit sum wraps negative
      {-5, -7, 739}, {INT32_MIN, INT32_MIN, 961},           // 32 * INT32_MIN wraps to 0
  };
  for (const Case2& c : pairs) EXPECT_EQ(I2(c.v1, c.v2).Hash(), c.hash) << c.v1 << "," << c.v2;

  struct Case3 {
    int32_t v1, v2, v3;
    uint64_t hash;
  };
  // Three times INT32_MAX gives 993 * (2^31 - 1) + 29791, which leaves 2^31 + 28798, or
  // 0x8000707E, modulo 2^32.
  const Case3 triples[] = {
      {1, 2, 3, 30817},
      {0, 0, 0, 29791},
      {0, 0, -29792, 0xFFFFFFFFFFFFFFFFu},
      {INT32_MAX, INT32_MAX, INT32_MAX, 0xFFFFFFFF8000707Eu},
  };
  for (const Case3& c : triples) {
    EXPECT_EQ(I3(c.v1, c.v2, c.v3).Hash(), c.hash) << c.v1 << "," << c.v2 << "," << c.v3;
  }
}

TEST(IntTupleTest, ToBytesAndToObject) {
  EXPECT_EQ(I3(1, 2, 3).ToBytes(), (io::Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));
  EXPECT_EQ(I2(-1, 258).ToBytes(), (io::Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 2}));

  I2 k2(7, 8);
  // Seven bytes hold a complete first Int, so the checks below also show that V1 is not assigned
  // before V2 is known to be readable.
  const io::Bytes seven(7, 0x11);
  EXPECT_THROW(k2.ToObject(seven), io::ReadError);
  EXPECT_EQ(k2.V1, 7);  // unchanged after the refusal
  EXPECT_EQ(k2.V2, 8);
  const io::Bytes eight = {0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(&k2.ToObject(eight), &k2);
  EXPECT_EQ(k2.V1, 5);
  EXPECT_EQ(k2.V2, -2);

  I3 k3;
  EXPECT_THROW(k3.ToObject(io::Bytes(11, 0)), io::ReadError);
  EXPECT_THROW(k3.ToObject({}), io::ReadError);
  const I3 src(-9, 0, INT32_MAX);
  EXPECT_EQ(&k3.ToObject(src.ToBytes()), &k3);
  EXPECT_EQ(k3.CompareTo(src), 0);
}

TEST(IntTupleTest, EqualsAndCompareTo) {
  const auto a = NewI2(1, 2);
  EXPECT_TRUE(a->Equals(*a));
  EXPECT_TRUE(a->Equals(I2(1, 2)));
  EXPECT_FALSE(a->Equals(I2(2, 1)));
  EXPECT_FALSE(a->Equals(static_cast<const hmap::LinkedKey*>(nullptr)));
  // Mixing the two key types raises in both directions instead of comparing as unequal.
  EXPECT_THROW(a->Equals(I3(1, 2, 0)), std::invalid_argument);
  EXPECT_THROW(I3(1, 2, 0).Equals(*a), std::invalid_argument);
  EXPECT_TRUE(NewI3(1, 2, 3)->Equals(I3(1, 2, 3)));
  EXPECT_FALSE(NewI3(1, 2, 3)->Equals(I3(1, 2, 4)));

  struct Case {
    I3 a, b;
    int want;
  };
  // {0, 9, 9} against {1, 0, 0} gives -1: V1 decides before the larger later fields count. The
  // negative fields need a signed comparison.
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 0},   {{0, 9, 9}, {1, 0, 0}, -1}, {{1, 0, 0}, {0, 9, 9}, 1},
      {{1, -1, 0}, {1, 1, 0}, -1}, {{1, 1, 5}, {1, 1, 4}, 1},  {{1, 1, -5}, {1, 1, 4}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.CompareTo(c.b), c.want) << c.a.ToString() << " " << c.b.ToString();
  }
  struct Case2 {
    I2 a, b;
    int want;
  };
  const Case2 pairs[] = {
      {{1, 2}, {1, 2}, 0}, {{0, 9}, {1, 0}, -1}, {{1, -1}, {1, 1}, -1}, {{2, 0}, {1, 5}, 1}};
  for (const Case2& c : pairs) {
    EXPECT_EQ(c.a.CompareTo(c.b), c.want) << c.a.ToString() << " " << c.b.ToString();
  }
}

TEST(IntTupleTest, KeysALinkedMap) {
  hmap::LinkedMap<int> m;
  m.Put(NewI2(2147483647, 0), 1);  // a negative hash still finds its bucket
  m.Put(NewI2(1, 2), 2);
  EXPECT_EQ(m.Get(NewI2(2147483647, 0)), 1);
  EXPECT_EQ(m.Get(NewI2(1, 2)), 2);
  EXPECT_FALSE(m.ContainsKey(NewI2(2, 1)));
  hmap::LinkedMap<int> triples;
  for (int i = 0; i < 300; ++i) triples.Put(NewI3(i, -i, i * 7), i);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(triples.Get(NewI3(i, -i, i * 7)), i);
  // Each i gives a different V1, so no Put replaces an earlier entry.
  EXPECT_EQ(triples.Size(), 300);
}

}  // namespace
}  // namespace tessel::variable
