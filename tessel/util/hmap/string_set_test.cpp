#include "tessel/util/hmap/string_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::hmap {
namespace {

std::vector<std::string> Walk(const StringSet& s) {
  std::vector<std::string> out;
  for (StringEnumer e = s.Keys(); e.HasMoreElements();) out.push_back(e.NextString());
  return out;
}

// The bucket of a text is its sign-extended hash: "e" (bucket 0) and "b" (bucket 39) come out as
// b, e; read as unsigned 32-bit, "e" would lie in bucket 90 and come first. "abc" lies in
// bucket 67, "a" in bucket 29.
TEST(StringSetTest, BucketOrderUsesTheSignExtendedHash) {
  struct Case {
    std::vector<std::string> put;
    std::vector<std::string> walk;
  };
  const Case cases[] = {
      {{"e", "b"}, {"b", "e"}},
      {{"a", "abc"}, {"abc", "a"}},
      {{"e", "a", "b", "abc"}, {"abc", "b", "a", "e"}},
  };
  for (const auto& c : cases) {
    StringSet s;
    for (const auto& t : c.put) s.Put(t);
    EXPECT_EQ(Walk(s), c.walk);
  }
}

TEST(StringSetTest, EmptyTextIsNeverStored) {
  StringSet s;
  EXPECT_EQ(*s.Put(""), "");
  EXPECT_EQ(*s.Unipoint(SharedText()), "");
  EXPECT_EQ(s.Size(), 0);
  EXPECT_FALSE(s.Contains(""));
  EXPECT_FALSE(s.HasKey(""));
  EXPECT_FALSE(s.Remove(""));
  StringEnumer e = s.Keys();
  EXPECT_FALSE(e.HasMoreElements());
  EXPECT_EQ(e.NextString(), "");
}

TEST(StringSetTest, UnipointAnswersTheStoredInstance) {
  StringSet s;
  auto first = std::make_shared<const std::string>("GET");
  EXPECT_EQ(s.Unipoint(first), first);  // a new text: the argument itself is stored
  auto other = std::make_shared<const std::string>("GET");
  EXPECT_EQ(s.Unipoint(other), first);
  EXPECT_EQ(s.Unipoint(std::string_view("GET")), first);
  EXPECT_EQ(s.Put(std::string("GET")), first);
  EXPECT_EQ(s.Size(), 1);

  SharedText made = s.Unipoint(std::string_view("POST"));
  EXPECT_EQ(s.Unipoint(std::string_view("POST")), made);
  EXPECT_TRUE(s.Remove("POST"));
  EXPECT_FALSE(s.Remove("POST"));
  EXPECT_NE(s.Unipoint(std::string_view("POST")), made);  // stored afresh
}

TEST(StringSetTest, GrowthKeepsEveryText) {
  StringSet s;
  for (int i = 0; i < 200; ++i) s.Put("text-" + std::to_string(i));
  EXPECT_EQ(s.Size(), 200);
  EXPECT_EQ(s.Capacity(), 407u);
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(s.Contains("text-" + std::to_string(i))) << i;
  EXPECT_FALSE(s.Contains("text-200"));
  EXPECT_EQ(Walk(s).size(), 200u);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_FALSE(s.Contains("text-1"));
  EXPECT_EQ(s.Capacity(), 407u);
}

}  // namespace
}  // namespace tessel::hmap
