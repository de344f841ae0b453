/*
 * Checks LinkedList from a single thread, through its public operations. Contents are read back in
 * two ways: Items takes the copy made by ToArray, while Walk steps from handle to handle with
 * GetFirst and GetNext. Both follow the forward links, so the backward links show only through
 * RemoveLast and GetLast. Handles kept across Remove and Clear test what callers may still do with
 * an unlinked entity.
 */
#include "tessel/util/list/linked_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessel::list {
namespace {

using IntList = LinkedList<int>;

std::vector<int> Items(const IntList& l) {
  return l.ToArray();
}

// Walks the list with the entity handles, to check the links against ToArray.
std::vector<int> Walk(const IntList& l) {
  std::vector<int> out;
  for (auto e = l.GetFirst(); e; e = l.GetNext(e)) out.push_back(e->Value);
  return out;
}

TEST(LinkedListTest, EndsAndRemovals) {
  struct Case {
    const char* name;
    std::vector<int> add_last;
    std::vector<int> add_first;
    int remove_first;  // how many RemoveFirst calls
    int remove_last;
    std::vector<std::optional<int>> removed;  // first ones, then last ones
    std::vector<int> left;
  };
  const std::vector<Case> cases = {
      {"empty list gives nothing", {}, {}, 1, 1, {std::nullopt, std::nullopt}, {}},
      {"fifo from the head", {1, 2, 3}, {}, 2, 0, {1, 2}, {3}},
      {"tail end", {1, 2, 3}, {}, 0, 2, {3, 2}, {1}},
      {"add first goes before", {2, 3}, {1, 0}, 1, 1, {0, 3}, {1, 2}},
      {"drain past the end", {1}, {}, 2, 1, {1, std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntList l;
    for (int v : c.add_last) EXPECT_TRUE(l.Add(v));
    // Each value goes before the earlier ones, so add_first {1, 0} in front of {2, 3} gives 0, 1,
    // 2, 3.
    for (int v : c.add_first) l.AddFirst(v);
    std::vector<std::optional<int>> removed;
    // Head removals run before tail removals, and the order of `removed` depends on it: draining
    // {1} gives 1, nothing, then nothing again from the tail.
    for (int i = 0; i < c.remove_first; ++i) removed.push_back(l.RemoveFirst());
    for (int i = 0; i < c.remove_last; ++i) removed.push_back(l.RemoveLast());
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(Items(l), c.left);
    EXPECT_EQ(Walk(l), c.left);
    // The size is a counter kept apart from the links, so matching contents alone would not prove
    // it right.
    EXPECT_EQ(l.Size(), static_cast<int64_t>(c.left.size()));
    if (c.left.empty()) {
      EXPECT_EQ(l.GetFirst(), nullptr);
      EXPECT_EQ(l.GetLast(), nullptr);
    } else {
      EXPECT_EQ(l.GetFirst()->Value, c.left.front());
      EXPECT_EQ(l.GetLast()->Value, c.left.back());
    }
  }
}

TEST(LinkedListTest, PutBeforeAndRemoveByEntity) {
  IntList l;
  l.Add(2);
  l.Add(4);
  auto first = l.GetFirst();
  auto e1 = l.PutBefore(1, first);  // new first
  EXPECT_EQ(l.GetFirst(), e1);
  auto e3 = l.PutBefore(3, l.GetLast());  // in the middle
  EXPECT_EQ(Walk(l), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(l.Size(), 4);

  EXPECT_EQ(l.Remove(e3), 3);
  EXPECT_EQ(l.GetNext(e3), nullptr) << "a removed entity has no next";
  EXPECT_EQ(l.Remove(e3), std::nullopt) << "removing twice must not touch the list";
  EXPECT_EQ(Walk(l), (std::vector<int>{1, 2, 4}));
  // Backward links must have been joined too.
  EXPECT_EQ(l.RemoveLast(), 4);
  // Yields 2 only if removing 3 made the back link of 4 point at 2.
  EXPECT_EQ(l.RemoveLast(), 2);
  EXPECT_EQ(l.GetLast(), e1);
  // e1 is now both first and last, so its removal has to reset both ends of the list.
  EXPECT_EQ(l.Remove(e1), 1);
  EXPECT_EQ(l.GetFirst(), nullptr);
  EXPECT_EQ(l.GetLast(), nullptr);
  EXPECT_EQ(l.Size(), 0);
}

TEST(LinkedListTest, EntityOfAnotherListIsNotTouched) {
  IntList a, b;
  a.Add(1);
  b.Add(2);
  auto ea = a.GetFirst();
  // The owner check stops this call; without it, b would relink a's entity and lower its own
  // count.
  EXPECT_EQ(b.Remove(ea), std::nullopt);
  EXPECT_EQ(b.GetNext(ea), nullptr);
  b.PutBefore(3, ea);  // lands at b's end, nothing is lost
  EXPECT_EQ(Items(a), std::vector<int>{1});
  EXPECT_EQ(Items(b), (std::vector<int>{2, 3}));
}

TEST(LinkedListTest, ClearKeepsHeldEntitiesReadable) {
  IntList l;
  for (int i = 0; i < 3; ++i) l.Add(i);
  auto mid = l.GetNext(l.GetFirst());
  l.Clear();
  EXPECT_EQ(l.Size(), 0);
  EXPECT_EQ(l.GetFirst(), nullptr);
  EXPECT_EQ(mid->Value, 1);
  // Clear resets each entity's owner, which is why the list refuses mid here and in the Remove
  // below.
  EXPECT_EQ(l.GetNext(mid), nullptr);
  EXPECT_EQ(l.Remove(mid), std::nullopt);
  // A put after Clear must start a new chain, which needs the tail pointer reset as well as the
  // head.
  l.Add(7);
  EXPECT_EQ(Walk(l), std::vector<int>{7});
}

TEST(LinkedListTest, LongListIsReleasedWithoutDeepRecursion) {
  // A recursive release of the owning links would overflow the stack here.
  auto l = std::make_unique<IntList>();
  for (int i = 0; i < 1'000'000; ++i) l->Add(i);
  l->Clear();
  // Filled again so that the destructor, which releases its chain separately from Clear, also
  // meets a long one.
  for (int i = 0; i < 1'000'000; ++i) l->Add(i);
  l.reset();
}

TEST(LinkedListTest, TextForms) {
  LinkedList<std::shared_ptr<std::string>> texts;
  texts.Add(std::make_shared<std::string>("1"));
  texts.Add(std::make_shared<std::string>("a"));
  texts.Add(nullptr);
  // Commas are placed by position, not by whether an item has text, so the null third item still
  // leaves its comma.
  EXPECT_EQ(texts.ToString(), "1,a,");
  EXPECT_EQ(texts.GetLast()->ToString(), "");

  LinkedList<std::optional<int>> nums;
  EXPECT_EQ(nums.ToString(), "");
  nums.Add(std::nullopt);
  nums.Add(-5);
  EXPECT_EQ(nums.ToString(), ",-5");
}

TEST(LinkedListTest, RemovedItemIsClearedFromItsEntity) {
  LinkedList<std::shared_ptr<int>> l;
  auto item = std::make_shared<int>(5);
  l.Add(item);
  auto e = l.GetFirst();
  EXPECT_EQ(l.Remove(e), item);
  EXPECT_EQ(e->Value, nullptr);
  // The handle returned by Remove died with its statement and the entity's item is null, so only
  // `item` still counts.
  EXPECT_EQ(item.use_count(), 1) << "the list must let go of a removed item";
}

}  // namespace
}  // namespace tessel::list
