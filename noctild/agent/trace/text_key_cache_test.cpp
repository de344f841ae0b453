#include "noctild/agent/trace/text_key_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace noctild::trace {
namespace {

TEST(TextKeyCacheTest, AnswersOnlyForTheTextThatWasPut) {
  TextKeyCache<std::string> cache({101, 0.75f, 10, 1 << 20});
  // Two paths with one hash code.
  ASSERT_EQ(HashCode32("/Aa"), HashCode32("/BB"));
  const int32_t k = HashCode32("/Aa");
  cache.Put(k, "/Aa", "A");
  EXPECT_EQ(cache.Get(k, "/Aa"), "A");
  EXPECT_EQ(cache.Get(k, "/BB"), std::nullopt);
  // The other text takes the key over; the first now misses and is never answered with B.
  cache.Put(k, "/BB", "B");
  EXPECT_EQ(cache.Get(k, "/BB"), "B");
  EXPECT_EQ(cache.Get(k, "/Aa"), std::nullopt);
  EXPECT_EQ(cache.Size(), 1);
}

TEST(TextKeyCacheTest, EvictsOldestByCountAndByBytes) {
  constexpr size_t kOverhead = TextKeyCache<std::string>::kEntryOverhead;
  // Three entries at most, or 2 entries' worth of 100-byte texts with 1-byte values.
  TextKeyCache<std::string> cache({101, 0.75f, 3, 2 * (100 + 1 + kOverhead)});
  auto put = [&](const std::string& t) { cache.Put(HashCode32(t), t, "v"); };
  auto has = [&](const std::string& t) { return cache.Get(HashCode32(t), t).has_value(); };

  for (const char* t : {"a", "b", "c", "d"}) put(t);
  EXPECT_FALSE(has("a"));
  EXPECT_TRUE(has("b") && has("c") && has("d"));

  // An existing key keeps its place: "b" stays the oldest and goes first.
  put("b");
  put("e");
  EXPECT_FALSE(has("b"));
  EXPECT_TRUE(has("c") && has("d") && has("e"));

  // Long texts make room by bytes: two fit, a third evicts down to the bound.
  const std::string x(100, 'x'), y(100, 'y'), z(100, 'z');
  put(x);
  put(y);
  EXPECT_TRUE(has(x) && has(y));
  EXPECT_EQ(cache.Size(), 2);
  put(z);
  EXPECT_FALSE(has(x));
  EXPECT_TRUE(has(y) && has(z));
  EXPECT_LE(cache.Bytes(), 2 * (100 + 1 + kOverhead));

  // An entry larger than the whole bound is not cached, and costs nothing.
  const std::string huge(1000, 'h');
  put(huge);
  EXPECT_FALSE(has(huge));
  EXPECT_TRUE(has(y) && has(z));

  cache.Clear();
  EXPECT_EQ(cache.Size(), 0);
  EXPECT_EQ(cache.Bytes(), 0u);
  EXPECT_FALSE(has(z));
}

}  // namespace
}  // namespace noctild::trace
