/*
 * Checks the number-valued linked maps through their public calls: the value each call answers,
 * the list order left behind, the exact bytes written and the bucket counts reached by growth.
 * Each test builds its own small maps, so no state passes between tests. Order is read back
 * through KeyArray or ToString, which both follow the list. The byte checks compare with fixed hex
 * and then read the bytes into an empty map, so writer and reader are held to the same form.
 */
#include "tessel/util/hmap/number_linked_map.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/testutil/hex.h"

namespace tessel::hmap {
namespace {

using testutil::Hex;

// Compiles only for number-keyed maps, as ToBytes is constrained to them.
template <class Map>
io::Bytes Bytes(const Map& m) {
  io::DataOutputX out;
  m.ToBytes(out);
  return out.ToByteArray();
}

// Merges into m, keeping what it already holds; a read error passes through to the caller.
template <class Map>
void Read(Map& m, const io::Bytes& b) {
  io::DataInputX in(b);
  m.ToObject(in);
}

TEST(NumberLinkedMapTest, NoneDefaultsAndSetNullValue) {
  LongLongLinkedMap ll;
  EXPECT_EQ(ll.Get(5), 0);
  // NONE is read at the time of each call, so the new value answers later misses at once.
  ll.SetNullValue(-1);
  EXPECT_EQ(ll.Get(5), -1);
  EXPECT_EQ(ll.Remove(5), -1);
  EXPECT_EQ(ll.RemoveFirst(), 0);  // empty ends give 0 in number-keyed maps
  EXPECT_EQ(ll.GetFirstValue(), 0);
  EXPECT_EQ(ll.Put(1, 10), -1);  // a new key answers NONE
  EXPECT_EQ(ll.Remove(1), 10);

  StringIntLinkedMap si;
  si.SetNullValue(-1);
  EXPECT_EQ(si.GetFirstKey(), "");
  EXPECT_EQ(si.GetFirstValue(), -1);  // empty ends give NONE in text-keyed maps
  EXPECT_EQ(si.RemoveLast(), -1);
  EXPECT_EQ(si.Put("", 4), -1);  // the empty text is never a key
  EXPECT_EQ(si.Size(), 0);
  EXPECT_EQ(si.Get(""), -1);

  IntIntLinkedMap ii;
  EXPECT_EQ(ii.GetFirstKey(), 0);
  EXPECT_EQ(ii.GetFirstValue(), 0);
  EXPECT_EQ(ii.RemoveLast(), 0);
}

TEST(NumberLinkedMapTest, AddAccumulatesAndWraps) {
  IntIntLinkedMap ii;
  EXPECT_EQ(ii.Add(7, 5), 0);
  // The answer is the value before the addition: 5 comes back while 10 is stored.
  EXPECT_EQ(ii.Add(7, 5), 5);
  EXPECT_EQ(ii.Get(7), 10);
  ii.Put(8, INT32_MAX);
  EXPECT_EQ(ii.Add(8, 1), INT32_MAX);
  // The sum is taken unsigned, so 0x7FFFFFFF + 1 becomes 0x80000000, which reads back as
  // INT32_MIN.
  EXPECT_EQ(ii.Get(8), INT32_MIN);
  ii.Put(9, INT32_MIN);
  ii.Add(9, -1);
  EXPECT_EQ(ii.Get(9), INT32_MAX);

  LongLongLinkedMap ll;
  ll.Put(1, INT64_MAX);
  EXPECT_EQ(ll.Add(1, 2), INT64_MAX);
  EXPECT_EQ(ll.Get(1), INT64_MIN + 1);

  LongFloatLinkedMap lf;
  lf.Add(1, 1.5f);
  lf.Add(1, 2.25f);
  // All three numbers are exact in binary, so plain equality holds.
  EXPECT_EQ(lf.Get(1), 3.75f);

  // Text-keyed Add stores the value as Put does.
  StringLongLinkedMap sl;
  sl.Put("a", 3);
  EXPECT_EQ(sl.Add("a", 5), 3);
  EXPECT_EQ(sl.Get("a"), 5);
}

TEST(NumberLinkedMapTest, AddNoOverRefusesNewKeysWhenFull) {
  IntIntLinkedMap m;
  m.SetMax(2);
  m.Add(1, 1);
  m.Add(2, 1);
  EXPECT_EQ(m.AddNoOver(3, 1), 0);
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{1, 2}));
  // The key is looked up before the bound is tested, so a present key still adds when the map is
  // full. It also keeps its place at the front, which is why the next new key evicts 1 and not 2.
  EXPECT_EQ(m.AddNoOver(1, 4), 1);
  EXPECT_EQ(m.Get(1), 5);
  m.Add(3, 1);
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{2, 3}));
  m.PutFirst(4, 1);  // a new key at the front evicts the back
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{4, 2}));
  m.PutLast(4, 2);  // a present key moves back without evicting
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{2, 4}));
}

TEST(NumberLinkedMapTest, NumberKeysAreNotMixed) {
  struct Case {
    uint64_t hash;
    uint64_t bucket;
  };
  using IntIntTraits = number_traits::NumberKeyed<int32_t, int32_t, false, true>;
  using LongTraits = number_traits::NumberKeyed<int64_t, int64_t, true, false>;
  // Taken as unsigned, -1 is 2^64 - 1, which leaves 78 when divided by 101; -2 leaves 77.
  const std::vector<Case> cases = {
      {IntIntTraits::Hash(-1), 78}, {IntIntTraits::Hash(-2), 77}, {LongTraits::Hash(-1), 78},
      {LongTraits::Hash(-2), 77},   {IntIntTraits::Hash(101), 0}, {LongTraits::Hash(100), 100},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(BucketIndex(cases[i].hash, 101), cases[i].bucket) << i;
  // The sign must be extended before the cast: a zero-extended -1 would be 2^32 - 1 and fall in
  // bucket 67.
  EXPECT_EQ(IntIntTraits::Hash(-1), UINT64_MAX);
}

TEST(NumberLinkedMapTest, ContainsValueReachesFirstAndLastBucket) {
  IntIntLinkedMap m;
  m.Put(101, 11);  // bucket 0
  m.Put(100, 12);  // bucket 100
  EXPECT_TRUE(m.ContainsValue(11));
  EXPECT_TRUE(m.ContainsValue(12));
  // 0 is what a missing key answers, but no entry stores it, so the scan finds nothing.
  EXPECT_FALSE(m.ContainsValue(0));
  LongFloatLinkedMap f;
  f.Put(1, std::nanf(""));
  EXPECT_FALSE(f.ContainsValue(std::nanf("")));
}

TEST(NumberLinkedMapTest, ByteForms) {
  {
    IntIntLinkedMap m;
    EXPECT_EQ(Bytes(m), Hex("00"));
    m.Put(5, 300);
    // A Decimal is a length byte and then big-endian bytes: count 1 is 01 01, key 5 is 01 05 and
    // 300 is 02 01 2C. Zero is the single byte 00, as the empty map shows.
    EXPECT_EQ(Bytes(m), Hex("01 01 01 05 02 01 2C"));
    IntIntLinkedMap back;
    Read(back, Bytes(m));
    EXPECT_EQ(back.ToString(), "{5=300}");
  }
  {
    IntIntLinkedMap m;
    m.Put(INT32_MIN, INT32_MAX);
    m.Put(-1, -7);
    // Small negatives take one two's complement byte: FF for -1, F9 for -7.
    EXPECT_EQ(Bytes(m), Hex("01 02 04 80 00 00 00 04 7F FF FF FF 01 FF 01 F9"));
    IntIntLinkedMap back;
    Read(back, Bytes(m));
    EXPECT_EQ(back.ToString(), m.ToString());
  }
  {
    LongFloatLinkedMap m;
    m.Put(7, 1.5f);
    // The float has no length byte, just its four bytes, high byte first.
    EXPECT_EQ(Bytes(m), Hex("01 01 01 07 3F C0 00 00"));
    LongFloatLinkedMap back;
    Read(back, Bytes(m));
    EXPECT_EQ(back.Get(7), 1.5f);
  }
  {
    LongLongLinkedMap m;
    m.Put(-1, int64_t{1} << 40);
    m.Put(INT64_MIN, -3);
    // 2^40 would fit in six bytes but is written with eight.
    EXPECT_EQ(Bytes(m),
              Hex("01 02 01 FF 08 00 00 01 00 00 00 00 00 08 80 00 00 00 00 00 00 00 01 FD"));
    LongLongLinkedMap back;
    Read(back, Bytes(m));
    EXPECT_EQ(back.KeyArray(), m.KeyArray());
    EXPECT_EQ(back.Get(-1), int64_t{1} << 40);
    EXPECT_EQ(back.Get(INT64_MIN), -3);
  }
}

TEST(NumberLinkedMapTest, ToObjectMergesEvictsAndKeepsPairsBeforeAFailure) {
  IntIntLinkedMap m;
  m.Put(1, 1);
  m.Put(2, 2);
  m.SetMax(3);
  // 3 pairs: 2 -> 20 (replaced in place), 9 -> 9, key 2^32 + 4 (taken as 4) -> 4.
  Read(m, Hex("01 03 01 02 01 14 01 09 01 09 05 01 00 00 00 04 01 04"));
  // Key 4 arrives when the map already holds three entries, so the oldest, key 1, is evicted.
  EXPECT_EQ(m.ToString(), "{2=20, 9=9, 4=4}");
  // A count of 0 or less reads nothing more.
  Read(m, Hex("01 FF 01 05 01 05"));
  EXPECT_EQ(m.Size(), 3);
  // Truncated: the first pair is stored, the second key fails.
  IntIntLinkedMap t;
  EXPECT_THROW(Read(t, Hex("01 05 01 01 01 02")), io::ReadError);
  // Each pair is stored before the next is read, so nothing is rolled back.
  EXPECT_EQ(t.ToString(), "{1=2}");
}

TEST(NumberLinkedMapTest, ToStringTexts) {
  IntIntLinkedMap ii;
  EXPECT_EQ(ii.ToString(), "{}");
  ii.Put(1, 2);
  ii.Put(3, 4);
  EXPECT_EQ(ii.ToString(), "{1=2, 3=4}");
  LongFloatLinkedMap lf;
  lf.Put(7, 1.5f);
  lf.Put(-1, -0.25f);
  EXPECT_EQ(lf.ToString(), "{7=1.500000, -1=-0.250000}");
  StringIntLinkedMap si;
  si.Put("a", 1);
  EXPECT_EQ(si.ToString(), "{a=1}");
  StringLongLinkedMap sl;
  sl.Put("b", INT64_MIN);
  EXPECT_EQ(sl.ToString(), "{b=-9223372036854775808}");
}

TEST(NumberLinkedMapTest, SortAndRemovingWalk) {
  IntIntLinkedMap m;
  m.Put(3, 30);
  m.Put(1, 10);
  m.Put(2, 20);
  m.Sort([](int32_t a, int32_t b) { return a < b; });
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{1, 2, 3}));
  // Sorting compares keys alone, and each value stays with its key.
  EXPECT_EQ(m.Get(2), 20);
  std::vector<int32_t> seen;
  auto e = m.Entries();
  while (e.HasMoreElements()) {
    auto ent = e.NextElement();
    seen.push_back(ent.GetKey());
    // Removes the entry just handed out; the walk must still reach the keys after it.
    if (ent.GetValue() < 25) m.Remove(ent.GetKey());
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(m.KeyArray(), std::vector<int32_t>{3});
}

TEST(NumberLinkedMapTest, EnumeratorsPastTheEnd) {
  LongFloatLinkedMap lf;
  lf.Put(7, 2.5f);
  auto v = lf.Values();
  EXPECT_EQ(v.NextFloat(), 2.5f);
  EXPECT_EQ(v.NextFloat(), 0.0f);
  auto k = lf.Keys();
  EXPECT_EQ(k.NextLong(), 7);
  EXPECT_EQ(k.NextLong(), 0);
  StringIntLinkedMap si;
  EXPECT_EQ(si.Keys().NextString(), "");
  EXPECT_EQ(si.Values().NextInt(), 0);
  EXPECT_FALSE(static_cast<bool>(si.Entries().NextElement()));
}

TEST(NumberLinkedMapTest, LongLongConstruction) {
  EXPECT_EQ(NewLongLongLinkedMap(-1, 0.75f), nullptr);
  EXPECT_EQ(NewLongLongLinkedMap(10, 0.0f), nullptr);
  auto m = NewLongLongLinkedMap(0, 0.75f);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Capacity(), 1u);
  // 1 * 0.75 truncates to 0, so the first put already grows the table, to 3 buckets with threshold
  // 2 (from 2.25).
  EXPECT_EQ(m->Threshold(), 0);
  m->Put(1, 1);
  EXPECT_EQ(m->Capacity(), 3u);
  EXPECT_EQ(m->Threshold(), 2);
  LongLongLinkedMap plain(0, -2.0f);  // the plain constructor mends its arguments
  EXPECT_EQ(plain.Capacity(), 1u);
  plain.Put(1, 1);
  plain.Put(2, 1);
  // The second put finds one entry, below the threshold of 2, so there is no further growth.
  EXPECT_EQ(plain.Capacity(), 3u);
  // 101 * 0.75 is 75.75, cut to 75.
  EXPECT_EQ(NewLongLongLinkedMapDefault()->Threshold(), 75);
}

}  // namespace
}  // namespace tessel::hmap
