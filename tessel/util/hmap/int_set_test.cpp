/*
 * Checks IntSet's answers, sizes, walk order and growth. Walk drains an enumerator into a vector,
 * so tests can compare the order in which keys are handed out. That order follows the buckets,
 * from the highest index down and the newest key first within one, not the order of insertion.
 */
#include "tessel/util/hmap/int_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::hmap {
namespace {

std::vector<int32_t> Walk(const IntSet& s) {
  std::vector<int32_t> out;
  for (IntSetEnumer e = s.Values(); e.HasMoreElements();) out.push_back(e.NextInt());
  return out;
}

TEST(IntSetTest, PutRemoveAnswers) {
  struct Case {
    const char* op;
    int32_t key;
    int64_t answer;  // bool as 0/1 for Put and Contains, the key or 0 for Remove
    int64_t size_after;
  };
  const Case cases[] = {
      {"put", 0, 1, 1},      {"put", 0, 0, 1},     {"put", -1, 1, 2},   {"contains", -1, 1, 2},
      {"contains", 7, 0, 2}, {"remove", 7, 0, 2},  {"remove", 0, 0, 1}, {"contains", 0, 0, 1},
      {"remove", -1, -1, 0}, {"remove", -1, 0, 0}, {"put", 5, 1, 1},    {"remove", 5, 5, 0},
  };
  IntSet s;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.key));
    int64_t got = 0;
    if (std::string(c.op) == "put") got = s.Put(c.key);
    if (std::string(c.op) == "contains") got = s.Contains(c.key);
    if (std::string(c.op) == "remove") got = s.Remove(c.key);
    // Removing a stored 0 answers 0 just as a miss does, so only size_after tells them apart: it
    // drops from 2 to 1 there, yet stays 2 for the absent 7.
    EXPECT_EQ(got, c.answer);
    EXPECT_EQ(s.Size(), c.size_after);
  }
}

TEST(IntSetTest, BucketOrder) {
  IntSet s;
  for (int32_t k : {0, 1, -1}) s.Put(k);
  EXPECT_EQ(s.ToString(), "{-1, 1, 0}");  // -1 lies in bucket 78 of 101
  s.Put(101);                             // bucket 0, in front of 0
  s.Put(-102);                            // 2^64 - 102 mod 101 = 78, in front of -1
  EXPECT_EQ(Walk(s), (std::vector<int32_t>{-102, -1, 1, 101, 0}));

  IntSetEnumer e = s.Values();
  for (int i = 0; i < 5; ++i) e.NextInt();
  EXPECT_FALSE(e.HasMoreElements());
  EXPECT_EQ(e.NextInt(), 0);
}

TEST(IntSetTest, GrowthAndClear) {
  IntSet s;
  std::vector<int32_t> keys;
  for (int32_t k = 0; k < 76; ++k) keys.push_back(k * 101);  // all in bucket 0 of 101
  s.PutAll(std::vector<int32_t>(keys.begin(), keys.end() - 1));
  EXPECT_EQ(s.Capacity(), 101u);
  // 75 keys still fit 101 buckets; the 76th, 7575, makes the table grow to 2 * 101 + 1 = 203.
  s.Put(keys.back());
  EXPECT_EQ(s.Capacity(), 203u);
  EXPECT_EQ(s.Size(), 76);
  for (int32_t k : keys) EXPECT_TRUE(s.Contains(k)) << k;
  // After growth each key k*101 lies in bucket (k*101) mod 203.
  std::vector<int32_t> walk = Walk(s);
  ASSERT_EQ(walk.size(), 76u);
  // Keys 202, 101 and 303 now lie in buckets 202, 101 and 100, so a walk from the last bucket down
  // yields them in that order.
  for (size_t i = 1; i < walk.size(); ++i) {
    EXPECT_GE(walk[i - 1] % 203, walk[i] % 203);
  }
  s.PutAll({});
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Capacity(), 203u);
  EXPECT_EQ(s.ToString(), "{}");
  EXPECT_TRUE(s.Put(keys[3]));
}

}  // namespace
}  // namespace tessel::hmap
