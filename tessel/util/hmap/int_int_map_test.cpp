/*
 * Checks the map through its public operations, mostly with tables of cases run against a fresh
 * map. Because the bucket count cannot be read directly, growth and constructor defaults are
 * inferred from the order in which keys enumerate. The expected orders therefore depend on the
 * exact modulus, threshold and push-to-front rule, and a change to one of these breaks them even
 * if lookups still work. The remaining tests cover return values, the byte form in both
 * directions, wide sums, snapshots and sorting.
 */
#include "tessel/util/hmap/int_int_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/testutil/hex.h"

namespace tessel::hmap {
namespace {

using testutil::Hex;
using testutil::ToHex;

using Ints = std::vector<int32_t>;

// Gives the byte form as spaced upper-case hex, so that expected bytes can be written as readable
// text.
std::string BytesOf(const IntIntMap& m) {
  io::DataOutputX out;
  m.ToBytes(out);
  return ToHex(out.ToByteArray());
}

// Each case runs its steps in order on one map, checking every answer and then the final text, so
// both a wrong return value and a wrong stored value show up.
TEST(IntIntMapTest, ReturnConventions) {
  enum Op { kPut, kAdd, kAddIfExist, kRemove, kGet };
  struct Step {
    Op op;
    int32_t key;
    int32_t arg;
    int32_t answer;
  };
  struct Case {
    const char* name;
    // A value other than 0 lets a case tell an answer of NONE from the fixed 0 of AddIfExist or
    // the delta of Add.
    int32_t none;
    std::vector<Step> steps;
    std::string after;
  };
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  // In the wrapping case key 1 goes from kMax to kMin, with Add answering the old kMax, and then
  // back to kMax by adding -1. Key 2 starts at kMin, which Add answers as the delta, and -1 wraps
  // it to kMax. Key 2 prints first because bucket 2 is visited before bucket 1.
  const std::vector<Case> cases = {
      {"add of a new key answers the delta, then the value before",
       0,
       {{kAdd, 9, 5, 5}, {kAdd, 9, 5, 5}},
       "{9=10}"},
      {"add of a new key answers the delta even with another NONE",
       -7,
       {{kAdd, 9, 5, 5}, {kAdd, 9, 1, 5}, {kGet, 9, 0, 6}},
       "{9=6}"},
      {"add if exist: absent key answers 0 and inserts nothing",
       -7,
       {{kAddIfExist, 3, 4, 0}, {kGet, 3, 0, -7}},
       "{}"},
      {"add if exist: present key answers the new value",
       0,
       {{kPut, 3, 1, 0}, {kAddIfExist, 3, 4, 5}, {kAddIfExist, 3, -10, -5}},
       "{3=-5}"},
      {"put answers NONE, then the old value",
       -1,
       {{kPut, 4, 8, -1}, {kPut, 4, 9, 8}, {kGet, 4, 0, 9}},
       "{4=9}"},
      {"remove answers the value, then NONE",
       -1,
       {{kPut, 4, 8, -1}, {kRemove, 4, 0, 8}, {kRemove, 4, 0, -1}},
       "{}"},
      {"additions wrap at 32 bits",
       0,
       {{kPut, 1, kMax, 0},
        {kAdd, 1, 1, kMax},
        {kAddIfExist, 1, -1, kMax},
        {kAdd, 2, kMin, kMin},
        {kAddIfExist, 2, -1, kMax}},
       "{2=2147483647, 1=2147483647}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntIntMap m;
    // Must precede the steps, since absent keys are answered from this field at the time of the
    // call.
    m.NONE = c.none;
    for (const auto& s : c.steps) {
      int32_t got = 0;
      switch (s.op) {
        case kPut:
          got = m.Put(s.key, s.arg);
          break;
        case kAdd:
          got = m.Add(s.key, s.arg);
          break;
        case kAddIfExist:
          got = m.AddIfExist(s.key, s.arg);
          break;
        case kRemove:
          got = m.Remove(s.key);
          break;
        case kGet:
          got = m.Get(s.key);
          break;
      }
      EXPECT_EQ(got, s.answer) << "op " << s.op << " key " << s.key;
    }
    EXPECT_EQ(m.ToString(), c.after);
  }
}

TEST(IntIntMapTest, CountsAndBound) {
  IntIntMap m;
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_FALSE(m.IsFull()) << "no bound by default";
  m.SetMax(2).Put(1, 1);
  m.Put(1, 2);
  EXPECT_EQ(m.Size(), 1) << "replacing a value adds no entry";
  EXPECT_FALSE(m.IsFull());
  m.Put(2, 2);
  m.Put(3, 3);
  // Three entries against a max of 2: the map counts as full at or above the bound, not just at
  // it.
  EXPECT_TRUE(m.IsFull());
  EXPECT_EQ(m.Size(), 3) << "the bound never refuses";
  EXPECT_TRUE(m.ContainsKey(3));
  EXPECT_FALSE(m.ContainsKey(4));
  EXPECT_TRUE(m.ContainsValue(2));
  EXPECT_FALSE(m.ContainsValue(7));
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.ToString(), "{}");
  // Clearing keeps the buckets, so the map must accept keys again straight away.
  m.Put(5, 5);
  EXPECT_EQ(m.KeyArray(), Ints{5});
}

TEST(IntIntMapTest, EnumerationFollowsBucketsFromTheTop) {
  struct Case {
    const char* name;
    Ints keys;   // put in this order, each with value key * 10
    Ints order;  // expected enumeration order
  };
  const std::vector<Case> cases = {
      // -1 sign-extends to 2^64 - 1, which lies in bucket 78 of 101.
      {"negative keys sign-extend", {0, 1, -1}, {-1, 1, 0}},
      {"-2 lies in bucket 77", {-1, -2, 100}, {100, -1, -2}},
      {"one bucket enumerates its chain from the newest", {1, 102, 203, 5}, {5, 203, 102, 1}},
      {"101 shares bucket 0 with 0", {0, 101}, {101, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntIntMap m;
    // Values are ten times their keys, so the expected value order follows from the key order and
    // a mismatched pair would show.
    for (int32_t k : c.keys) m.Put(k, k * 10);
    EXPECT_EQ(m.KeyArray(), c.order);
    Ints values, via_keys, via_entries;
    for (int32_t k : c.order) values.push_back(k * 10);
    EXPECT_EQ(m.ValueArray(), values);
    for (auto e = m.Keys(); e.HasMoreElements();) via_keys.push_back(e.NextInt());
    for (auto e = m.Entries(); e.HasMoreElements();)
      via_entries.push_back(e.NextElement().GetKey());
    EXPECT_EQ(via_keys, c.order);
    EXPECT_EQ(via_entries, c.order);
  }
}

// Growth is visible on the wire: after it, keys sit in other buckets and chains are rebuilt by
// walking the old buckets from the top, each chain from its head, pushing to the front.
TEST(IntIntMapTest, GrowthReordersExactly) {
  IntIntMap m;
  // 5 and 208 meet in bucket 5 of 203 (old buckets 5 and 6); 1 and 20504 share bucket 1 in both.
  for (int32_t k : {5, 208, 1, 20504}) m.Put(k, 0);
  // Picks the four watched keys out of the enumeration, because the filler keys land between them.
  auto subsequence = [&] {
    Ints out;
    for (int32_t k : m.KeyArray()) {
      if (k == 5 || k == 208 || k == 1 || k == 20504) out.push_back(k);
    }
    return out;
  };
  // Adds 71 filler keys to the four, reaching the threshold of 75 without passing it.
  for (int32_t k = 1000; k < 1071; ++k) m.Put(k, 0);
  ASSERT_EQ(m.Size(), 75);
  // Here 208 is in bucket 6, 5 in bucket 5, and 20504 sits ahead of the older 1 in bucket 1.
  EXPECT_EQ(subsequence(), (Ints{208, 5, 20504, 1})) << "101 buckets, threshold 75";
  m.Put(1071, 0);  // the 76th key grows the table to 203 first
  // Old bucket 6 is moved before bucket 5, so 208 is pushed first and 5 lands in front of it. The
  // chain 20504, 1 is moved from its head, which reverses it.
  EXPECT_EQ(subsequence(), (Ints{5, 208, 1, 20504}));
  // 0 and 203 share bucket 0 of 203 buckets, so 203 (the newer) enumerates right before 0, until
  // the 153rd key grows the table to 407 and 203 moves to bucket 203.
  m.Put(0, 0);
  m.Put(203, 0);
  // Tells whether 203 comes immediately before 0. Other keys in bucket 0 do not disturb this: 2030
  // is pushed ahead of 203, and 1015, already there, stays behind 0.
  auto adjacent = [&] {
    Ints keys = m.KeyArray();
    auto at0 = std::find(keys.begin(), keys.end(), 0);
    return at0 != keys.begin() && *(at0 - 1) == 203;
  };
  // The loop stops on size rather than on a key, so the count is exactly 152 whatever was added
  // before.
  for (int32_t k = 2000; m.Size() < 152; ++k) m.Put(k, 0);
  EXPECT_TRUE(adjacent()) << "152 keys still fit 203 buckets (threshold 152)";
  // This insert finds 152 entries at a threshold of 152, so growth happens before the key is
  // linked.
  m.Put(5000, 0);
  EXPECT_FALSE(adjacent()) << "the 153rd key grows the table to 407";
}

// The order of a few keys reveals the table size and threshold that the constructor settled on.
TEST(IntIntMapTest, ConstructorArgumentsAreValidated) {
  struct Case {
    const char* name;
    int32_t capacity;
    float load_factor;
    Ints keys;
    Ints order;
  };
  const float kNaN = std::nanf("");
  // With 0.75 the keys 5 and 2 share bucket 2 of 3 until key 1 forces 7 buckets, where they
  // separate into 5, 2, 1. With 1.0 the threshold is 3, so no growth happens and the chain stays
  // 2, 5, followed by 1. For capacity 1, keys 4 and 3 fall into buckets 1 and 0 of the grown
  // table.
  const std::vector<Case> cases = {
      // One bucket with threshold 0: the first key grows it to 3 buckets (threshold 2).
      {"capacity 0 becomes 1", 0, 0.75f, {4, 3}, {4, 3}},
      {"negative capacity becomes 1", -9, 0.75f, {4, 3}, {4, 3}},
      // 3 buckets at 0.75: threshold 2, so the third key grows the table to 7.
      {"NaN load factor becomes 0.75", 3, kNaN, {5, 2, 1}, {5, 2, 1}},
      {"zero load factor becomes 0.75", 3, 0.0f, {5, 2, 1}, {5, 2, 1}},
      {"infinite load factor becomes 0.75", 3, INFINITY, {5, 2, 1}, {5, 2, 1}},
      {"a valid load factor is kept", 3, 1.0f, {5, 2, 1}, {2, 5, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntIntMap m(c.capacity, c.load_factor);
    for (int32_t k : c.keys) m.Put(k, 1);
    EXPECT_EQ(m.KeyArray(), c.order);
  }
}

TEST(IntIntMapTest, ByteForms) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> puts;
    std::string bytes;
    std::string text;
  };
  // Numbers appear as a length byte followed by that many bytes, high byte first, and zero is the
  // lone byte 00. In "01 01 01 07 01 FF" the count is 1, the key 7 and the value -1.
  const std::vector<Case> cases = {
      {"empty", {}, "00", "{}"},
      {"one negative value", {{7, -1}}, "01 01 01 07 01 FF", "{7=-1}"},
      {"bucket order", {{3, 2}, {5, 1}}, "01 02 01 05 01 01 01 03 01 02", "{5=1, 3=2}"},
      {"wide numbers sign-extend",
       {{INT32_MIN, INT32_MAX}},
       "01 01 04 80 00 00 00 04 7F FF FF FF",
       "{-2147483648=2147483647}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntIntMap m;
    for (auto [k, v] : c.puts) m.Put(k, v);
    EXPECT_EQ(BytesOf(m), c.bytes);
    EXPECT_EQ(m.ToString(), c.text);

    auto bytes = Hex(c.bytes);
    io::DataInputX in(bytes);
    IntIntMap back;
    EXPECT_EQ(&back.ToObject(in), &back);
    // The text survives the round trip because the two-key case uses different buckets. Keys
    // sharing a bucket would come back reversed: 102, 1 read in that order would enumerate as 1,
    // 102.
    EXPECT_EQ(back.ToString(), c.text);
    EXPECT_EQ(in.Available(), 0);
  }
}

// Loads bytes into maps that may already hold entries and checks what is left afterwards, on
// failure as well as on success.
TEST(IntIntMapTest, ReadingByteForms) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> existing;
    std::string bytes;
    bool fails;
    std::string after;
  };
  // The five-byte key is 2^32 + 5, which keeps 5 after the cut, and its value keeps 255. In the
  // truncated case key 3 has no value, and since a pair is put only after both reads, just 1=2
  // remains.
  const std::vector<Case> cases = {
      {"a key read twice keeps the later value",
       {},
       "01 02 01 01 01 0A 01 01 01 14",
       false,
       "{1=20}"},
      {"existing entries stay", {{2, 7}, {1, 5}}, "01 01 01 01 01 09", false, "{2=7, 1=9}"},
      {"negative count reads nothing", {}, "01 FF", false, "{}"},
      {"wide numbers are cut to 32 bits",
       {},
       "01 01 05 01 00 00 00 05 05 01 00 00 00 FF",
       false,
       "{5=255}"},
      {"truncated input keeps the pairs read", {}, "01 03 01 01 01 02 01 03", true, "{1=2}"},
      {"a huge count fails at the first missing byte",
       {},
       "05 7F FF FF FF FF 01 04 01 04",
       true,
       "{4=4}"},
      {"no bytes at all", {}, "", true, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntIntMap m;
    for (auto [k, v] : c.existing) m.Put(k, v);
    auto bytes = Hex(c.bytes);
    io::DataInputX in(bytes);
    if (c.fails) {
      EXPECT_THROW(m.ToObject(in), io::ReadError);
    } else {
      EXPECT_NO_THROW(m.ToObject(in));
    }
    // Checked on both paths, because a failed read must still leave the earlier pairs in place.
    EXPECT_EQ(m.ToString(), c.after);
  }
}

TEST(IntIntMapTest, ValueSumDoesNotWrap) {
  IntIntMap m;
  m.Put(1, INT32_MAX);
  m.Put(2, 1);
  EXPECT_EQ(m.valueSum(), 2147483648LL);
  m.Put(3, INT32_MIN);
  m.Put(4, INT32_MIN);
  // The two minimum values take away 2^32, leaving -2147483648.
  EXPECT_EQ(m.valueSum(), 2147483648LL - 4294967296LL);
  EXPECT_EQ(IntIntMap().valueSum(), 0);
}

TEST(IntIntMapTest, Entries) {
  IntIntEntry e(1, -1);
  // -1 sign-extends to 64 one bits, and XOR with 1 clears the lowest, giving 2^64 - 2.
  EXPECT_EQ(e.HashCode(), UINT64_MAX - 1);
  EXPECT_EQ(e.ToString(), "1=-1");
  EXPECT_TRUE(e.Equals(IntIntEntry(1, -1)));
  EXPECT_FALSE(e.Equals(IntIntEntry(1, 2)));
  EXPECT_FALSE(e.Equals(IntIntEntry(2, -1)));
  EXPECT_EQ(e.SetValue(3), -1);
  EXPECT_EQ(e.GetValue(), 3);
}

TEST(IntIntMapTest, EnumeratorsYieldBySnapshotAndFailPastTheEnd) {
  IntIntMap m;
  m.Put(1, 10);
  m.Put(2, 20);
  auto keys = m.Keys();
  auto values = m.Values();
  auto entries = m.Entries();
  m.Clear();  // the walks already made keep what they started with
  EXPECT_EQ(keys.NextInt(), 2);
  EXPECT_EQ(keys.NextInt(), 1);
  EXPECT_FALSE(keys.HasMoreElements());
  EXPECT_EQ(values.NextInt(), 20);
  // This call also moves past the entry 2=20, which is why NextElement gives 1=10 next.
  EXPECT_EQ(entries.NextInt(), 0) << "an entry walk yields 0 as its int";
  EXPECT_EQ(entries.NextElement().ToString(), "1=10");

  struct Case {
    const char* name;
    bool as_int;
    const char* text;
  };
  for (const auto& c :
       {Case{"NextInt", true, "no more next int"}, Case{"NextElement", false, "no more next"}}) {
    SCOPED_TRACE(c.name);
    // The map was cleared above, so this walk is empty and its first call is already past the end.
    auto e = m.Keys();
    try {
      if (c.as_int) {
        e.NextInt();
      } else {
        e.NextElement();
      }
      ADD_FAILURE() << "no failure past the end";
    } catch (const std::exception& ex) {
      EXPECT_STREQ(ex.what(), c.text);
    }
  }
}

// Keys 102, 1 and 203 share bucket 1, while 5 is alone in bucket 5 and so comes first throughout.
TEST(IntIntMapTest, SortReversesWithinABucket) {
  IntIntMap m;
  for (int32_t k : {102, 1, 203, 5}) m.Put(k, k);
  EXPECT_EQ(m.KeyArray(), (Ints{5, 203, 1, 102}));
  m.Sort([](int32_t a, int32_t b) { return a < b; });
  // Ascending order pushes 1, then 102, then 203 onto the front, so the bucket reads 203, 102, 1.
  EXPECT_EQ(m.KeyArray(), (Ints{5, 203, 102, 1}));
  m.Sort([](int32_t a, int32_t b) { return a > b; });
  EXPECT_EQ(m.KeyArray(), (Ints{5, 1, 102, 203}));
  EXPECT_EQ(m.Size(), 4);
  // Lookups confirm that relinking left every key in the bucket where a search expects it.
  for (int32_t k : {102, 1, 203, 5}) EXPECT_EQ(m.Get(k), k);
  m.Sort([](int32_t, int32_t) { return true; });  // no strict order: must stay in bounds
  EXPECT_EQ(m.Size(), 4);
}

}  // namespace
}  // namespace tessel::hmap
