#include "tessel/util/pathutil/path_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tessel/testutil/allocation_watch.h"

namespace tessel::pathutil {
namespace {

using Tree = PathTree<std::string>;

// "" for none.
std::string Found(const Tree& t, std::string_view path) {
  const std::string* v = t.Find(path);
  const std::vector<std::string_view> segments = SplitPath(path);
  const std::string* a = t.FindArray(segments);
  EXPECT_EQ(v, a) << "Find and FindArray disagree on " << path;
  return v == nullptr ? "" : *v;
}

TEST(PathTreeTest, Find) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> inserts;
    std::vector<std::pair<std::string, std::string>> finds;  // path, value ("" none)
  };
  const std::vector<Case> cases = {
      {{{"/user/*", "A"}},
       {{"/user/42", "A"}, {"/user/", ""}, {"/user", ""}, {"/user/42/x", ""}, {"", ""}, {"/", ""}}},
      // Literals win over the wildcard, whichever was inserted first.
      {{{"/user/*", "A"}, {"/user/me", "B"}}, {{"/user/me", "B"}, {"/user/you", "A"}}},
      {{{"/user/me", "B"}, {"/user/*", "A"}}, {{"/user/me", "B"}, {"/user/you", "A"}}},
      // No backtracking: "a" matches at level 1, so the wildcard sibling is never tried.
      {{{"/a/b/c", "A"}, {"/*/x/y", "B"}}, {{"/a/x/y", ""}, {"/z/x/y", "B"}, {"/a/b/c", "A"}}},
      {{{"/a/b/c", "A"}, {"/a/*", "B"}}, {{"/a/b", ""}, {"/a/q", "B"}}},
      // One segment is never stored.
      {{{"abc", "A"}}, {{"abc", ""}}},
      // Empty segments are segments; a wildcard does not match an empty one.
      {{{"/a//c", "A"}, {"/b/*/c", "B"}},
       {{"/a//c", "A"}, {"/a/c", ""}, {"/b//c", ""}, {"/b/x/c", "B"}}},
      {{{"a/*", "A"}}, {{"a/b", "A"}, {"/a/b", ""}}},
      {{{"/*/*", "A"}, {"/*/x", "B"}}, {{"/q/x", "B"}, {"/q/y", "A"}}},
      // A search segment "*" is a text like any other.
      {{{"/a/b", "A"}}, {{"/a/*", ""}}},
      {{{"/a/*", "A"}}, {{"/a/*", "A"}}},
  };
  for (const auto& c : cases) {
    Tree t;
    for (const auto& [path, value] : c.inserts) t.Insert(path, value);
    for (const auto& [path, want] : c.finds) {
      EXPECT_EQ(Found(t, path), want) << c.inserts.front().first << " then finding " << path;
    }
  }
}

TEST(PathTreeTest, InsertResultAndSize) {
  Tree t;
  EXPECT_EQ(t.Size(), 0);
  EXPECT_EQ(t.Insert("/a/b", "A"), std::nullopt);
  EXPECT_EQ(t.Size(), 3);  // "", "a", "b"
  EXPECT_EQ(t.Insert("/a/c", "C"), std::nullopt);
  EXPECT_EQ(t.Size(), 4);
  // The same path again: the first value comes back, the second stays, no node is added.
  EXPECT_EQ(t.Insert("/a/b", "B"), "A");
  EXPECT_EQ(t.Size(), 4);
  EXPECT_EQ(Found(t, "/a/b"), "B");
  // A node on the way gets a value of its own.
  EXPECT_EQ(t.Insert("/a", "P"), std::nullopt);
  EXPECT_EQ(Found(t, "/a"), "P");
  EXPECT_EQ(t.Size(), 4);
  // Nothing is stored for an empty text or one segment.
  EXPECT_EQ(t.Insert("", "E"), std::nullopt);
  EXPECT_EQ(t.Insert("x", "X"), std::nullopt);
  const std::vector<std::string_view> one = {"x"};
  EXPECT_EQ(t.InsertArray(one, "X"), std::nullopt);
  EXPECT_EQ(t.InsertArray({}, "X"), std::nullopt);
  EXPECT_EQ(t.Size(), 4);
  EXPECT_EQ(t.FindArray({}), nullptr);
}

TEST(PathTreeTest, NodeOperations) {
  const std::vector<std::string_view> segments = {"", "api", "x"};
  PATH p{segments, 0};
  EXPECT_EQ(p.Node(), "");
  EXPECT_TRUE(p.HasChild());
  p.Next();
  p.Next();
  EXPECT_EQ(p.Node(), "x");
  EXPECT_FALSE(p.HasChild());

  Tree t;
  t.Insert("/api/*", "A");
  t.Insert("/api/v1", "B");
  const Tree::ENTRY* root = &t.Top();
  const Tree::ENTRY* empty = root->Child();
  const Tree::ENTRY* api = empty->Child();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Node(), "api");
  EXPECT_FALSE(api->Value().has_value());
  // Literals first, the wildcard last.
  const Tree::ENTRY* v1 = api->Child();
  const Tree::ENTRY* star = v1->Right();
  EXPECT_EQ(v1->Node(), "v1");
  EXPECT_EQ(star->Node(), "*");
  EXPECT_EQ(star->Right(), nullptr);
  EXPECT_EQ(star->Value(), "A");
  EXPECT_TRUE(star->Include("v2"));
  EXPECT_FALSE(star->Include(""));
  EXPECT_TRUE(v1->Include("v1"));
  EXPECT_FALSE(v1->Include("v2"));
  EXPECT_EQ(star->Parent(), api);
  EXPECT_EQ(star->Path(api), std::vector<std::string>{"*"});
  EXPECT_EQ(star->Path(empty), (std::vector<std::string>{"api", "*"}));
  EXPECT_EQ(star->Path(nullptr), (std::vector<std::string>{"", "api", "*"}));
}

TEST(PathTreeTest, SplitPath) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(SplitPath(""), Pieces{});
  EXPECT_EQ(SplitPath("a"), Pieces{"a"});
  EXPECT_EQ(SplitPath("/a/b"), (Pieces{"", "a", "b"}));
  EXPECT_EQ(SplitPath("/a/"), (Pieces{"", "a", ""}));
  EXPECT_EQ(SplitPath("//"), (Pieces{"", "", ""}));
}

TEST(PathTreeTest, SearchAllocatesNothing) {
  Tree t;
  t.Insert("/shop/{id}/cart", "x");
  t.Insert("/shop/*/cart", "A");
  const size_t largest = testutil::LargestAllocation([&] {
    EXPECT_NE(t.Find("/shop/a-rather-long-identifier-segment/cart"), nullptr);
    EXPECT_EQ(t.Find("/shop/a-rather-long-identifier-segment/basket"), nullptr);
  });
  EXPECT_EQ(largest, 0u);
}

// A path of 200,000 segments: inserting, finding and destroying it must not recurse per level.
TEST(PathTreeTest, DeepPath) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "/s";
  {
    Tree t;
    t.Insert(deep, "D");
    EXPECT_EQ(t.Size(), 200001);
    EXPECT_EQ(Found(t, deep), "D");
  }
}

}  // namespace
}  // namespace tessel::pathutil
