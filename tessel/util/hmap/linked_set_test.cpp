/*
 * Checks the two insertion-ordered sets, IntLinkedSet with plain numbers and LinkedSet with shared
 * key objects. The tests follow the list order through puts, moves, evictions and sorts, and look
 * keys up again afterwards, since the list and the buckets must stay in step. Link and Other are
 * the key types for LinkedSet: L makes a fresh Link on each call, so equality and object identity
 * can be told apart.
 */
#include "tessel/util/hmap/linked_set.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/util/hmap/int_key_linked_map.h"
#include "tessel/util/hmap/int_linked_set.h"

namespace tessel::hmap {
namespace {

using Keys = std::vector<int32_t>;

TEST(IntLinkedSetTest, PutModesAnswersAndEviction) {
  struct Step {
    const char* op;
    int32_t key;
    // nullopt means the key was absent. The optional is needed because 0 is a valid key: putting 0
    // answers nullopt the first time and 0 the second.
    std::optional<int32_t> answer;
    Keys after;
  };
  IntLinkedSet s;
  s.SetMax(3);
  // The steps run on one set, so each row starts from the list the row before it left.
  const Step steps[] = {
      {"put", 1, std::nullopt, {1}},
      {"put", 2, std::nullopt, {1, 2}},
      {"put", 3, std::nullopt, {1, 2, 3}},
      {"put", 4, std::nullopt, {2, 3, 4}},    // full: the first goes
      {"first", 5, std::nullopt, {5, 2, 3}},  // to the front: the last goes
      {"last", 2, 2, {5, 3, 2}},              // present: moves, evicts nothing
      {"put", 5, 5, {5, 3, 2}},               // present: stays in place
      {"first", 2, 2, {2, 5, 3}},
      {"first", 2, 2, {2, 5, 3}},  // already first
      {"remove", 5, 5, {2, 3}},
      {"remove", 5, std::nullopt, {2, 3}},
      {"put", 0, std::nullopt, {2, 3, 0}},  // key 0 is a key like any other
      {"put", 0, 0, {2, 3, 0}},
      {"remove", 0, 0, {2, 3}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.op) + " " + std::to_string(st.key));
    std::optional<int32_t> got;
    const std::string op = st.op;
    if (op == "put") got = s.Put(st.key);
    if (op == "first") got = s.PutFirst(st.key);
    if (op == "last") got = s.PutLast(st.key);
    if (op == "remove") got = s.Remove(st.key);
    EXPECT_EQ(got, st.answer);
    EXPECT_EQ(s.KeyArray(), st.after);
  }
}

TEST(IntLinkedSetTest, LoweredMaxEvictsAtTheNextNewKey) {
  IntLinkedSet s;
  for (int32_t k = 1; k <= 5; ++k) s.Put(k);
  s.SetMax(2);
  EXPECT_EQ(s.Size(), 5);
  EXPECT_TRUE(s.IsFull());
  EXPECT_EQ(s.Put(3), 3);  // present: nothing evicted
  EXPECT_EQ(s.Size(), 5);
  // A new key evicts until max - 1 = 1 entry is left: 1 to 4 go from the front, then 6 joins 5.
  // The PutFirst below evicts from the back instead, so 6 goes and 5 stays.
  EXPECT_EQ(s.Put(6), std::nullopt);
  EXPECT_EQ(s.KeyArray(), (Keys{5, 6}));
  EXPECT_EQ(s.PutFirst(7), std::nullopt);
  EXPECT_EQ(s.KeyArray(), (Keys{7, 5}));
}

TEST(IntLinkedSetTest, EndsOfAnEmptySetAnswerZero) {
  IntLinkedSet s;
  // An empty set answers 0 at its ends, which a stored 0 would answer too; IsEmpty tells the two
  // apart.
  EXPECT_EQ(s.RemoveFirst(), 0);
  EXPECT_EQ(s.RemoveLast(), 0);
  EXPECT_EQ(s.GetFirst(), 0);
  EXPECT_EQ(s.GetLast(), 0);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_FALSE(s.IsFull());
  for (int32_t k : {-4, 9, 2}) s.Put(k);
  EXPECT_EQ(s.GetFirst(), -4);
  EXPECT_EQ(s.GetLast(), 2);
  EXPECT_EQ(s.RemoveFirst(), -4);
  EXPECT_EQ(s.RemoveLast(), 2);
  EXPECT_EQ(s.KeyArray(), (Keys{9}));
  auto keys = s.Keys();
  EXPECT_EQ(keys.NextInt(), 9);
  EXPECT_FALSE(keys.HasMoreElements());
  EXPECT_EQ(keys.NextInt(), 0);
}

TEST(IntLinkedSetTest, GrowthSortAndTextFollowTheList) {
  IntLinkedSet s;
  Keys order;
  for (int32_t i = 0; i < 76; ++i) {
    // Gives 0, -37, 74, -111 and so on: 76 distinct keys of both signs whose insertion order is
    // not their numeric order.
    const int32_t k = (i % 2 == 0 ? 1 : -1) * i * 37;
    if (s.Put(k) == std::nullopt) order.push_back(k);
  }
  // The 76th key finds the count at the threshold trunc(75.75) = 75, so the table grows to 203
  // buckets with the threshold trunc(152.25) = 152.
  EXPECT_EQ(s.Capacity(), 203u);
  EXPECT_EQ(s.Threshold(), 152);
  EXPECT_EQ(s.KeyArray(), order);

  IntLinkedSet t;
  for (int32_t k : {5, -1, 3}) t.Put(k);
  EXPECT_EQ(t.ToString(), "{5, -1, 3}");
  t.Sort([](int32_t a, int32_t b) { return a > b; });
  EXPECT_EQ(t.KeyArray(), (Keys{5, 3, -1}));
  // Sort empties the table and inserts the keys again, so the buckets are rebuilt as well. The new
  // 8 goes to the back without being sorted in, and 3 is found in place.
  EXPECT_EQ(t.Put(8), std::nullopt);  // sorted entries are found again
  EXPECT_EQ(t.Put(3), 3);
  EXPECT_EQ(t.ToString(), "{5, 3, -1, 8}");

  IntLinkedSet empty;
  empty.Sort([](int32_t a, int32_t b) { return a < b; });
  EXPECT_EQ(empty.ToString(), "{}");

  t.Clear();
  EXPECT_EQ(t.Size(), 0);
  EXPECT_EQ(t.GetFirst(), 0);
  // 5 was stored before Clear, so nullopt shows that it left the buckets and not just the list.
  EXPECT_EQ(t.Put(5), std::nullopt);
}

TEST(IntLinkedSetTest, KeySetOfAnIntKeyLinkedMapKeepsItsOrder) {
  IntKeyLinkedMap<std::string> m;
  m.SetMax(3);
  // The fourth key, 0, evicts 4 and leaves -9, 7, 0. Key 7 is present, so PutFirst then only moves
  // it to the front.
  for (int32_t k : {4, -9, 7, 0}) m.Put(k, "v");
  m.PutFirst(7, "w");
  std::unique_ptr<IntLinkedSet> keys = m.GetKeySet();
  EXPECT_EQ(keys->KeyArray(), (Keys{7, -9, 0}));
  EXPECT_EQ(keys->GetMax(), 0);  // the set is not bounded like the map
  EXPECT_EQ(IntKeyLinkedMap<int>().GetKeySet()->Size(), 0);
}

class Link : public LinkedKey {
 public:
  Link(std::string host, int port) : host_(std::move(host)), port_(port) {}
  bool Equals(const LinkedKey& other) const override {
    const auto* o = dynamic_cast<const Link*>(&other);
    if (o == nullptr) throw std::invalid_argument("not a link");
    return o->host_ == host_ && o->port_ == port_;
  }
  // Only the port is hashed, so links to different hosts on one port share a bucket and Equals
  // separates them. Equal links have equal ports, which keeps their hashes equal as a key must.
  uint64_t Hash() const override { return static_cast<uint64_t>(port_); }
  std::string ToString() const override { return host_ + ":" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  std::string host_;
  int port_;
};

class Other : public LinkedKey {
 public:
  bool Equals(const LinkedKey&) const override { return false; }
  // The same hash as a Link on port 80, so the two meet in one bucket and the stored Link's Equals
  // is asked about this key.
  uint64_t Hash() const override { return 80; }
  std::string ToString() const override { return "other"; }
};

LinkedKeyPtr L(const std::string& host, int port) {
  return std::make_shared<Link>(host, port);
}

TEST(LinkedSetTest, AnswersAreTheArgumentOrNothing) {
  LinkedSet s;
  LinkedKeyPtr a = L("10.0.0.2", 80);
  EXPECT_EQ(s.Put(a), nullptr);
  LinkedKeyPtr probe = L("10.0.0.2", 80);
  // The pointers are compared here: the set hands back the object passed in, while the one it
  // stores is still a.
  EXPECT_EQ(s.Put(probe), probe);  // present: the argument
  EXPECT_EQ(s.GetFirst(), a);      // the first key object stays stored
  EXPECT_TRUE(s.Contains(L("10.0.0.2", 80)));
  EXPECT_FALSE(s.Contains(L("10.0.0.2", 81)));
  EXPECT_EQ(s.Put(nullptr), nullptr);  // never stored
  EXPECT_FALSE(s.Contains(nullptr));
  EXPECT_EQ(s.Size(), 1);
  EXPECT_EQ(s.Remove(probe), probe);
  EXPECT_EQ(s.Remove(probe), nullptr);
  EXPECT_EQ(s.RemoveFirst(), nullptr);
  EXPECT_EQ(s.GetLast(), nullptr);
  auto keys = s.Keys();
  EXPECT_EQ(keys.NextElement(), nullptr);
}

TEST(LinkedSetTest, SortBoundAndText) {
  LinkedSet s;
  s.SetMax(3);
  // With three keys stored, port 22 evicts 443 from the front before it is added at the back.
  for (int port : {443, 80, 8080, 22}) s.PutLast(L("h", port));
  EXPECT_EQ(s.ToString(), "{h:80, h:8080, h:22}");
  s.Sort([](const LinkedKeyPtr& a, const LinkedKeyPtr& b) {
    return static_cast<const Link&>(*a).port() < static_cast<const Link&>(*b).port();
  });
  EXPECT_EQ(s.ToString(), "{h:22, h:80, h:8080}");
  EXPECT_TRUE(s.Contains(L("h", 8080)));

  // A key's failure reaches the caller and leaves the set as it was.
  LinkedSet t;
  t.Put(L("h", 80));
  // The stored Link throws during the search, before an entry is inserted, so size and text stay
  // as they were.
  EXPECT_THROW(t.Put(std::make_shared<Other>()), std::invalid_argument);
  EXPECT_EQ(t.Size(), 1);
  EXPECT_EQ(t.ToString(), "{h:80}");
}

}  // namespace
}  // namespace tessel::hmap
