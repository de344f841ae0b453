/*
 * Exercises the int-keyed hash map from a single thread, mostly through tables of cases with the
 * expected results written out. The hash values come first, because a key's bucket is its mixed
 * hash modulo the bucket count and the enumeration orders expected further down follow from that.
 * Growth, replacement, removal, bulk copying and text output are then observed through the public
 * methods. Enumerators walk a copied snapshot, which is what lets a map be copied into itself.
 */
#include "tessel/util/hmap/int_key_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace tessel::hmap {
namespace {

using Ints = std::vector<int32_t>;
using TextPtr = std::shared_ptr<std::string>;

TEST(IntKeyMapTest, MixedHash) {
  struct Case {
    int32_t key;
    uint32_t mixed;
    uint32_t bucket_of_101;
  };
  // Worked example for 1000: the shifts by 4 and 7 give 62 and 7, the longer ones give 0, and 1000
  // ^ 62 ^ 7 = 977, which leaves 68 modulo 101.
  const std::vector<Case> cases = {
      {0, 0, 0},
      {1, 1, 1},
      {16, 17, 17},
      {1000, 977, 68},
      {123456789, 119583639, 43},
      // All five terms of -1 are -1, and the sign bit is masked off.
      {-1, 2147483647, 33},
      // Logical shifts instead of sign-propagating ones would give 0x09080800 here.
      {INT32_MIN, 0x0707F800u, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IntKeyMapHash(c.key), c.mixed);
    // Checks the table's own columns against each other; 101 is the default bucket count, so these
    // are the buckets that the default-sized maps below use.
    EXPECT_EQ(c.mixed % 101, c.bucket_of_101);
  }
}

TEST(IntKeyMapTest, EnumerationOrder) {
  struct Case {
    const char* name;
    int64_t capacity;
    float load_factor;
    Ints keys;
    Ints order;
  };
  // The orders depend on both bucket and growth. In the last two rows 3 buckets x 0.75 truncates
  // to a threshold of 2, so key 1 grows the table to 7 and the keys 5, 2, 1 sit in buckets of the
  // same numbers. Without that growth 2 and 5 would share bucket 2 and the walk would give 2, 5,
  // 1.
  const std::vector<Case> cases = {
      {"buckets from the top", 101, 0.75f, {1, 16, 1000}, {1000, 16, 1}},
      {"-1 lies in bucket 33", 101, 0.75f, {1, -1, 16, 1000}, {1000, -1, 16, 1}},
      {"a chain from its newest", 101, 0.75f, {1, 102, 203}, {203, 102, 1}},
      // One bucket, threshold 1: the second key grows the table to 3 (threshold 3) first.
      {"capacity 0: second key grows", 0, 1.0f, {5, 7}, {5, 7}},
      {"capacity 0: third key does not grow", 0, 1.0f, {5, 7, 8}, {8, 5, 7}},
      // The fourth key finds count 3 at the threshold: 7 buckets.
      {"capacity 0: fourth key grows to 7", 0, 1.0f, {5, 7, 8, 2}, {5, 2, 8, 7}},
      {"negative capacity gives a working map", -1, 0.75f, {5, 7}, {5, 7}},
      {"zero load factor becomes 0.75", 3, 0.0f, {5, 2, 1}, {5, 2, 1}},
      {"NaN load factor becomes 0.75", 3, std::nanf(""), {5, 2, 1}, {5, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntKeyMap<int> m(c.capacity, c.load_factor);
    // Each key is stored as its own value, so one expected order serves for keys, values and
    // entries alike.
    for (int32_t k : c.keys) m.Put(k, k);
    // KeyArray walks the table directly while the three enumerators below go through a snapshot,
    // so both routes are held to the same order.
    EXPECT_EQ(m.KeyArray(), c.order);
    Ints keys, values, entries;
    for (auto e = m.Keys(); e.HasMoreElements();) keys.push_back(e.NextInt());
    for (auto e = m.Values(); e.HasMoreElements();) values.push_back(e.NextValue());
    for (auto e = m.Entries(); e.HasMoreElements();) entries.push_back(e.NextElement().GetKey());
    EXPECT_EQ(keys, c.order);
    EXPECT_EQ(values, c.order);
    EXPECT_EQ(entries, c.order);
  }
}

TEST(IntKeyMapTest, HugeCapacityIsClamped) {
  // A count read off a corrupt stream must not allocate a table of that size.
  auto start = std::chrono::steady_clock::now();
  // The request for 2^40 buckets is cut to 65536, which also makes the threshold 65536 at load
  // factor 1.
  IntKeyMap<int> m(int64_t{1} << 40, 1.0f);
  m.Put(7, 1);
  EXPECT_EQ(m.Get(7), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(IntKeyMapTest, LookupsAndResults) {
  IntKeyMap<TextPtr> m;
  auto a = std::make_shared<std::string>("a");
  auto b = std::make_shared<std::string>("b");
  EXPECT_EQ(m.Put(1, a), std::nullopt);
  EXPECT_EQ(m.Put(1, b), a) << "present key: the old value";
  EXPECT_EQ(m.Size(), 1);
  EXPECT_EQ(m.Get(1), b);
  EXPECT_EQ(m.Get(2), std::nullopt);
  EXPECT_TRUE(m.ContainsKey(1));
  EXPECT_FALSE(m.ContainsKey(2));
  EXPECT_EQ(m.Put(2, nullptr), std::nullopt);
  // Get wraps the stored pointer in an optional, so there are two levels to tell apart: the
  // optional says whether the key exists, the pointer inside may still be null.
  auto stored_null = m.Get(2);
  ASSERT_TRUE(stored_null.has_value()) << "a stored null is a value, unlike an absent key";
  EXPECT_EQ(*stored_null, nullptr);
  EXPECT_EQ(m.Remove(1), b);
  EXPECT_EQ(m.Remove(1), std::nullopt);
  // Remove hands its value out in a temporary that dies with the statement, so the local b is the
  // sole owner left.
  EXPECT_EQ(b.use_count(), 1) << "a removed value is let go by the map";
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(a.use_count(), 1) << "a replaced value is let go by the map";
}

TEST(IntKeyMapTest, ContainsValueCompares) {
  struct Case {
    int probe;
    bool found;
  };
  IntKeyMap<int> m;
  m.Put(1, 10);
  m.Put(2, 20);
  m.Put(3, 10);
  // The value 10 sits under two keys, and probing 0 shows that a value nobody stored is not
  // reported as found.
  for (const auto& c : {Case{10, true}, Case{20, true}, Case{30, false}, Case{0, false}}) {
    SCOPED_TRACE(c.probe);
    EXPECT_EQ(m.ContainsValue(c.probe), c.found);
  }
  EXPECT_FALSE(IntKeyMap<int>().ContainsValue(0));
}

TEST(IntKeyMapTest, PutAll) {
  IntKeyMap<int> m;
  m.Put(1, 1);
  m.PutAll(nullptr);
  EXPECT_EQ(m.ToString(), "{1=1}");
  IntKeyMap<int> other;
  other.Put(1, 100);
  other.Put(16, 160);
  m.PutAll(&other);
  EXPECT_EQ(m.ToString(), "{16=160, 1=100}");
  // PutAll takes its snapshot and releases the lock before the first Put locks again. Each key is
  // already present, so values are replaced in place and neither the count nor the order moves.
  m.PutAll(&m);  // its own entries: no change, no deadlock
  EXPECT_EQ(m.ToString(), "{16=160, 1=100}");
  EXPECT_EQ(other.Size(), 2);
}

TEST(IntKeyMapTest, TextForms) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, TextPtr>> puts;
    std::string text;
    std::string formatted;
  };
  // Key 16 prints before key 1 because it hashes to bucket 17 and walks run from the highest
  // bucket down.
  const std::vector<Case> cases = {
      {"empty", {}, "{}", "{\n}"},
      {"texts and nothing",
       {{1, std::make_shared<std::string>("x")}, {16, nullptr}},
       "{16=<nil>, 1=x}",
       "{\n\t16=<nil>\n\t1=x\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntKeyMap<TextPtr> m;
    for (const auto& [k, v] : c.puts) m.Put(k, v);
    EXPECT_EQ(m.ToString(), c.text);
    EXPECT_EQ(m.ToFormatString(), c.formatted);
  }
  IntKeyMap<double> d;
  d.Put(-1, 1.5);
  EXPECT_EQ(d.ToString(), "{-1=1.5}");
}

TEST(IntKeyMapTest, Entries) {
  IntKeyEntry<TextPtr> e(3, std::make_shared<std::string>("old"));
  // Keeps a second reference to the original text so that the later checks can compare pointers,
  // not just contents.
  auto old = e.GetValue();
  EXPECT_EQ(e.SetValue(nullptr), std::nullopt) << "nothing is refused";
  EXPECT_EQ(e.GetValue(), old);
  EXPECT_EQ(e.SetValue(std::make_shared<std::string>("new")), old);
  EXPECT_EQ(e.ToString(), "3=new");
  EXPECT_EQ(e.HashCode(), 3);
  EXPECT_TRUE(e.Equals(IntKeyEntry<TextPtr>(3, nullptr))) << "only keys are compared";
  EXPECT_FALSE(e.Equals(IntKeyEntry<TextPtr>(4, old)));

  IntKeyEntry<int> n(1, 0);
  // The 0 on the right is the old value handed back; a refusal would have given an empty optional.
  EXPECT_EQ(n.SetValue(0), 0) << "a number is never nothing";
}

TEST(IntKeyMapTest, EnumeratorsFailPastTheEnd) {
  IntKeyMap<int> m;
  m.Put(1, 1);
  struct Case {
    const char* name;
    int which;  // 0 NextInt, 1 NextValue, 2 NextElement
    const char* text;
  };
  // NextValue and NextElement share one bounds check and so one message, while NextInt has its
  // own.
  for (const auto& c : {Case{"NextInt", 0, "Panic NextInt no more next"},
                        Case{"NextValue", 1, "Panic NextElement no more next"},
                        Case{"NextElement", 2, "Panic NextElement no more next"}}) {
    SCOPED_TRACE(c.name);
    auto e = m.Entries();
    // Uses up the sole entry, so the call inside the try block is the first one past the end.
    e.NextInt();
    EXPECT_FALSE(e.HasMoreElements());
    try {
      if (c.which == 0) e.NextInt();
      if (c.which == 1) e.NextValue();
      if (c.which == 2) e.NextElement();
      ADD_FAILURE() << "no failure past the end";
    } catch (const std::exception& ex) {
      EXPECT_STREQ(ex.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace tessel::hmap
