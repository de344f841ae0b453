/*
 * Drives LinkedMap with TestKey, whose hash is set apart from its id, so a test can choose bucket
 * and equality separately. K makes a fresh object on each call, which gives equal keys that are
 * distinct objects. Ids reads the list order back as plain numbers and needs a map that holds only
 * TestKeys.
 */
#include "tessel/util/hmap/linked_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel::hmap {
namespace {

// A test key: equality by id, with a hash that can be set apart from the id.
class TestKey : public LinkedKey {
 public:
  TestKey(int id, uint64_t hash) : id_(id), hash_(hash) {}
  bool Equals(const LinkedKey& other) const override {
    const auto* o = dynamic_cast<const TestKey*>(&other);
    if (o == nullptr) throw std::invalid_argument("not a TestKey");
    return o->id_ == id_;
  }
  uint64_t Hash() const override { return hash_; }
  std::string ToString() const override { return "[" + std::to_string(id_) + "]"; }
  void SetHash(uint64_t h) { hash_ = h; }
  int id() const { return id_; }

 private:
  int id_;
  uint64_t hash_;
};

class OtherKey : public LinkedKey {
 public:
  bool Equals(const LinkedKey&) const override { return false; }
  // Shares bucket 1 with K(1), so putting this key calls the stored TestKey's Equals with it,
  // which throws before an entry is made.
  uint64_t Hash() const override { return 1; }
  std::string ToString() const override { return "other"; }
};

std::shared_ptr<TestKey> K(int id) {
  return std::make_shared<TestKey>(id, static_cast<uint64_t>(id));
}

std::vector<int> Ids(const LinkedMap<int>& m) {
  std::vector<int> ids;
  for (const auto& k : m.KeyArray()) ids.push_back(static_cast<const TestKey&>(*k).id());
  return ids;
}

TEST(LinkedMapTest, EqualKeyObjectReplacesValueAndKeepsFirstKey) {
  LinkedMap<int> m;
  auto first = K(7);
  EXPECT_EQ(m.Put(first, 1), std::nullopt);
  EXPECT_EQ(m.Put(K(7), 2), 1);
  ASSERT_EQ(m.Size(), 1);
  EXPECT_EQ(m.KeyArray()[0], first);
  EXPECT_EQ(m.Get(K(7)), 2);
  EXPECT_EQ(m.GetFirstKey(), first);
}

TEST(LinkedMapTest, LookupUsesTheProbeHashBucketOnly) {
  LinkedMap<int> m;
  m.Put(std::make_shared<TestKey>(1, 5), 10);
  // 106 mod 101 = 5, and the chain search asks Equals without comparing hashes. Hash 6 leads to an
  // empty bucket, so the equal id there is missed.
  EXPECT_EQ(m.Get(std::make_shared<TestKey>(1, 5 + 101)), 10);  // same bucket, other hash
  EXPECT_EQ(m.Get(std::make_shared<TestKey>(1, 6)), std::nullopt);
  EXPECT_FALSE(m.ContainsKey(std::make_shared<TestKey>(1, 6)));
}

TEST(LinkedMapTest, NullKeysAreNeverStored) {
  LinkedMap<int> m;
  EXPECT_EQ(m.Put(nullptr, 1), std::nullopt);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.Get(nullptr), std::nullopt);
  EXPECT_EQ(m.Remove(nullptr), std::nullopt);
}

TEST(LinkedMapTest, ForeignKeyFailureLeavesMapUnchanged) {
  LinkedMap<int> m;
  m.Put(K(1), 1);
  EXPECT_THROW(m.Put(std::make_shared<OtherKey>(), 2), std::invalid_argument);
  EXPECT_EQ(Ids(m), std::vector<int>{1});
  EXPECT_EQ(m.Get(K(1)), 1);
}

TEST(LinkedMapTest, BoundedBelowThresholdNeverGrows) {
  LinkedMap<int> m(309, 1.0f);
  m.SetMax(307);
  // The threshold is 309. Each new key at the bound first evicts down to 306, so the growth check
  // never sees more than that; ids 1693 to 1999 remain.
  for (int i = 0; i < 2000; ++i) m.Put(K(i), i);
  EXPECT_EQ(m.Size(), 307);
  EXPECT_EQ(m.Capacity(), 309u);
  EXPECT_EQ(Ids(m).front(), 2000 - 307);
}

TEST(LinkedMapTest, KeyWithChangedHashIsStillEvictedAndSurvivesGrowth) {
  // One bucket gives the threshold trunc(0.75) = 0, so even the first put grows the table, to 3
  // buckets. The later puts take it through 7, 15, 31 and 63 to 127.
  LinkedMap<int> m(1, 0.75f);
  auto drifting = K(0);
  m.Put(drifting, 0);
  drifting->SetHash(12345);                     // breaks the key contract
  for (int i = 1; i < 50; ++i) m.Put(K(i), i);  // several growths
  EXPECT_EQ(m.Size(), 50);
  m.SetMax(3);
  // Evicts until two entries are left, then adds 100. Searching by the key's current hash would
  // look in bucket 12345 mod 127 = 26, while the entry is chained in bucket 0.
  m.Put(K(100), 100);  // evicts from the front, the drifting key first
  EXPECT_EQ(Ids(m), (std::vector<int>{48, 49, 100}));
}

TEST(LinkedMapTest, EnumeratorsAndTexts) {
  LinkedMap<std::string> m;
  auto keys = m.Keys();
  EXPECT_FALSE(keys.HasMoreElements());
  EXPECT_EQ(keys.NextElement(), nullptr);
  EXPECT_EQ(m.Values().NextElement(), "");
  // A string can be built from a text, so a new key answers "" here where the int maps above
  // answer nullopt.
  EXPECT_EQ(m.Put(K(2), "b"), std::optional<std::string>(""));
  m.Put(K(1), "a");
  EXPECT_EQ(m.ToString(), "{[2]=b, [1]=a}");
  m.Sort([](const LinkedKeyPtr& a, const LinkedKeyPtr& b) {
    return static_cast<const TestKey&>(*a).id() < static_cast<const TestKey&>(*b).id();
  });
  EXPECT_EQ(m.ToString(), "{[1]=a, [2]=b}");
  auto e = m.Entries();
  auto ent = e.NextElement();
  EXPECT_EQ(ent.GetKey()->ToString(), "[1]");
  EXPECT_EQ(m.RemoveFirst(), "a");
  EXPECT_EQ(m.RemoveLast(), "b");
  EXPECT_EQ(m.RemoveLast(), std::nullopt);
  EXPECT_EQ(m.GetFirstKey(), nullptr);
}

}  // namespace
}  // namespace tessel::hmap
