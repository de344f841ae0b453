/*
 * Drives the string-, int- and long-keyed linked maps through their public calls and checks
 * results, list order and table size together. Much of it is table-driven: a case builds a fresh
 * map, applies its steps and compares the outcome. The later tests hold enumerators open across
 * Remove, Sort and Clear, where the order of statements and the scopes of the enumerators are part
 * of what is tested.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessel/util/hmap/int_key_linked_map.h"
#include "tessel/util/hmap/long_key_linked_map.h"
#include "tessel/util/hmap/string_key_linked_map.h"

namespace tessel::hmap {
namespace {

// Lists the keys from front to back, so comparing with it checks the order as well as the content.
template <class Map>
std::vector<typename Map::Key> Order(const Map& m) {
  return m.KeyArray();
}

// One step of a put script: op is P (Put), L (PutLast), F (PutFirst), R (Remove).
struct Step {
  char op;
  std::string key;
  int value;
  std::optional<int> want;  // result of the step
};

// The max goes to SetMax before the first step, with 0 meaning no bound; order is the key list
// expected after the last step, front first.
struct Script {
  const char* name;
  int64_t max;
  std::vector<Step> steps;
  std::vector<std::string> order;
};

TEST(StringKeyLinkedMapTest, PutModesAndEviction) {
  // Eviction takes the end opposite to the insertion. With max 3, PutFirst of a, b, c builds c, b,
  // a, and d then pushes out a at the back; Put of d pushes out a at the front. A key already
  // present adds no entry, so even a full map evicts nothing for it.
  const std::vector<Script> scripts = {
      {"put keeps place",
       0,
       {{'P', "a", 1, std::nullopt}, {'P', "b", 2, std::nullopt}, {'P', "a", 3, 1}},
       {"a", "b"}},
      {"putlast moves back",
       0,
       {{'P', "a", 1, std::nullopt}, {'P', "b", 2, std::nullopt}, {'L', "a", 3, 1}},
       {"b", "a"}},
      {"putfirst moves front",
       0,
       {{'P', "a", 1, std::nullopt}, {'P', "b", 2, std::nullopt}, {'F', "b", 3, 2}},
       {"b", "a"}},
      {"max 3 put evicts front",
       3,
       {{'P', "a", 1, std::nullopt},
        {'P', "b", 2, std::nullopt},
        {'P', "c", 3, std::nullopt},
        {'P', "d", 4, std::nullopt}},
       {"b", "c", "d"}},
      {"max 3 putfirst evicts back",
       3,
       {{'F', "a", 1, std::nullopt},
        {'F', "b", 2, std::nullopt},
        {'F', "c", 3, std::nullopt},
        {'F', "d", 4, std::nullopt}},
       {"d", "c", "b"}},
      {"update in full map evicts nothing",
       2,
       {{'P', "a", 1, std::nullopt}, {'P', "b", 2, std::nullopt}, {'L', "a", 5, 1}},
       {"b", "a"}},
      {"remove then reinsert goes back",
       0,
       {{'P', "a", 1, std::nullopt},
        {'P', "b", 2, std::nullopt},
        {'R', "a", 0, 1},
        {'R', "zz", 0, std::nullopt},
        {'P', "a", 7, std::nullopt}},
       {"b", "a"}},
      {"empty text is a key", 0, {{'P', "", 1, std::nullopt}, {'P', "", 2, 1}}, {""}},
  };
  for (const auto& s : scripts) {
    StringKeyLinkedMap<int> m;
    m.SetMax(s.max);
    for (const auto& st : s.steps) {
      // Starts empty for each step, so no result can carry over from the step before.
      std::optional<int> got;
      switch (st.op) {
        case 'P':
          got = m.Put(st.key, st.value);
          break;
        case 'L':
          got = m.PutLast(st.key, st.value);
          break;
        case 'F':
          got = m.PutFirst(st.key, st.value);
          break;
        case 'R':
          got = m.Remove(st.key);
          break;
      }
      EXPECT_EQ(got, st.want) << s.name << " " << st.op << st.key;
    }
    EXPECT_EQ(Order(m), s.order) << s.name;
    // The count is kept apart from the list that KeyArray walks, so both are compared with the
    // expected order.
    EXPECT_EQ(m.Size(), static_cast<int64_t>(s.order.size())) << s.name;
  }
}

TEST(StringKeyLinkedMapTest, LoweredMaxEvictsOnlyAtNextNewKey) {
  StringKeyLinkedMap<int> m;
  for (const char* k : {"a", "b", "c", "d", "e"}) m.Put(k, 0);
  m.SetMax(2);
  EXPECT_EQ(m.Size(), 5);
  // Full means at or above the bound, not only equal to it: here 5 entries stand against a max of
  // 2.
  EXPECT_TRUE(m.IsFull());
  m.Put("c", 9);  // existing key
  EXPECT_EQ(m.Size(), 5);
  // One new key brings the map all the way down to the bound: a, b, c and d leave from the front,
  // then f joins e. The Put of c above did not save it, because Put leaves a present key in its
  // place.
  m.Put("f", 0);
  EXPECT_EQ(Order(m), (std::vector<std::string>{"e", "f"}));
}

// What a put of a new key answers depends on the key kind and on the value type. String and long
// keys give an empty text for text values, int keys give nullopt, and pointer values give nullopt
// under a string key. A caller therefore can't use nullopt alone to tell that a key was new.
TEST(StringKeyLinkedMapTest, NewKeyResultIsEmptyTextWhereTheValueCanHoldOne) {
  StringKeyLinkedMap<std::string> texts;
  EXPECT_EQ(texts.Put("a", "x"), std::optional<std::string>(""));
  EXPECT_EQ(texts.Put("a", "y"), std::optional<std::string>("x"));
  LongKeyLinkedMap<std::string> longs;
  EXPECT_EQ(longs.Put(1, "x"), std::optional<std::string>(""));
  IntKeyLinkedMap<std::string> ints;
  EXPECT_EQ(ints.Put(1, "x"), std::nullopt);
  StringKeyLinkedMap<std::shared_ptr<int>> ptrs;
  EXPECT_EQ(ptrs.Put("a", std::make_shared<int>(1)), std::nullopt);
}

// Past the end, string- and long-keyed enumerators give an empty or zero result while int-keyed
// ones throw NoMoreNext. GetFirstKey never throws here: on the empty int map it gives 0, which is
// also a possible key, so only the size tells the two apart.
TEST(StringKeyLinkedMapTest, EmptyMapEnds) {
  StringKeyLinkedMap<std::string> m;
  EXPECT_EQ(m.RemoveFirst(), std::nullopt);
  EXPECT_EQ(m.RemoveLast(), std::nullopt);
  EXPECT_EQ(m.GetFirstKey(), "");
  EXPECT_EQ(m.GetLastValue(), std::nullopt);
  auto keys = m.Keys();
  EXPECT_FALSE(keys.HasMoreElements());
  EXPECT_EQ(keys.NextString(), "");
  auto values = m.Values();
  EXPECT_EQ(values.NextElement(), "");
  auto entries = m.Entries();
  EXPECT_FALSE(static_cast<bool>(entries.NextElement()));

  IntKeyLinkedMap<std::string> im;
  EXPECT_EQ(im.RemoveFirst(), std::nullopt);
  EXPECT_EQ(im.GetFirstKey(), 0);
  auto ik = im.Keys();
  EXPECT_FALSE(ik.HasMoreElements());
  EXPECT_THROW(ik.NextInt(), NoMoreNext);
  EXPECT_THROW(im.Values().NextElement(), NoMoreNext);
  EXPECT_THROW(im.Entries().NextElement(), NoMoreNext);

  LongKeyLinkedMap<int> lm;
  EXPECT_EQ(lm.Keys().NextLong(), 0);
  EXPECT_EQ(lm.Values().NextElement(), 0);
}

TEST(StringKeyLinkedMapTest, FirstLastAndRemoveEnds) {
  StringKeyLinkedMap<int> m;
  m.Put("a", 1);
  m.Put("b", 2);
  m.Put("c", 3);
  EXPECT_EQ(m.GetFirstKey(), "a");
  EXPECT_EQ(m.GetLastKey(), "c");
  EXPECT_EQ(m.GetFirstValue(), 1);
  EXPECT_EQ(m.GetLastValue(), 3);
  EXPECT_EQ(m.RemoveFirst(), 1);
  EXPECT_EQ(m.RemoveLast(), 3);
  EXPECT_EQ(Order(m), std::vector<std::string>{"b"});
  EXPECT_FALSE(m.ContainsKey("a"));
  EXPECT_TRUE(m.ContainsKey("b"));
}

// Fixes the hash values themselves, since a change in them would move keys to other buckets. Text
// hashes with bit 31 set are sign-extended to 64 bits, as the upper half of all ones shows; the
// one for abc has it clear and stays small. The long results agree with key ^ (key >> 32) under an
// arithmetic shift: -2 ^ -1 is 1, and 2^32 ^ 1 is 2^32 + 1.
TEST(LinkedTableTest, KeyHashesAndBuckets) {
  struct Case {
    const char* name;
    uint64_t hash;
    uint64_t want_hash;
    uint64_t want_bucket;  // of 101
  };
  const std::vector<Case> cases = {
      {"text 123456789 sign-extended", StringKeyTraits<int>::Hash("123456789"),
       0xFFFFFFFFCBF43926ull, 61},
      {"text abc", StringKeyTraits<int>::Hash("abc"), 891568578ull, 67},
      {"text a", StringKeyTraits<int>::Hash("a"), 0xFFFFFFFFE8B7BE43ull, 29},
      {"empty text", StringKeyTraits<int>::Hash(""), 0, 0},
      {"int -1 masked", IntKeyTraits<int>::Hash(-1), 0x7FFFFFFFull, 0x7FFFFFFFull % 101},
      {"long -1 folds to 0", LongKeyTraits<int>::Hash(-1), 0, 0},
      {"long -2", LongKeyTraits<int>::Hash(-2), 1, 1},
      {"long 2^32", LongKeyTraits<int>::Hash(int64_t{1} << 32), (uint64_t{1} << 32) + 1,
       ((uint64_t{1} << 32) + 1) % 101},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hash, c.want_hash) << c.name;
    // The bucket is the remainder of the hash: 891568578 % 101 is 67.
    EXPECT_EQ(BucketIndex(c.hash, 101), c.want_bucket) << c.name;
  }
}

TEST(LinkedTableTest, GrowthSequence) {
  struct Case {
    int64_t capacity;
    float lf;
    std::vector<std::pair<uint64_t, int64_t>> steps;  // capacity/threshold after each growth
  };
  // Each growth makes the capacity 2 * old + 1, and the threshold is capacity times load factor,
  // cut to a whole number: 203 * 0.75 = 152.25 gives 152. Capacities below 1 start at 1 with
  // threshold 0, so their very first put grows the table to 3. Zero, negative, NaN and infinite
  // load factors all behave as 0.75.
  const std::vector<Case> cases = {
      {101, 0.75f, {{101, 75}, {203, 152}, {407, 305}, {815, 611}, {1631, 1223}}},
      {309, 1.0f, {{309, 309}, {619, 619}}},
      {0, 0.75f, {{1, 0}, {3, 2}, {7, 5}}},
      {-5, 0.75f, {{1, 0}, {3, 2}}},
      {101, 0.0f, {{101, 75}, {203, 152}}},
      {101, -1.0f, {{101, 75}}},
      {101, std::nanf(""), {{101, 75}}},
      {101, HUGE_VALF, {{101, 75}}},
  };
  for (const auto& c : cases) {
    LongKeyLinkedMap<int> m(c.capacity, c.lf);
    int64_t key = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(m.Capacity(), c.steps[i].first) << c.capacity << "/" << c.lf << " step " << i;
      EXPECT_EQ(m.Threshold(), c.steps[i].second) << c.capacity << "/" << c.lf << " step " << i;
      // Fill up to the threshold: the next new key grows the table.
      while (m.Size() < std::max<int64_t>(c.steps[i].second, 0)) m.Put(key++, 0);
      // Reaching the threshold is not enough to grow; the put of one more new key below does it
      // and sets up the next step's expectation.
      EXPECT_EQ(m.Capacity(), c.steps[i].first);
      m.Put(key++, 0);
    }
  }
}

TEST(LinkedTableTest, GrowthKeepsOrderAndLookups) {
  StringKeyLinkedMap<int> m;
  std::vector<std::string> keys;
  // 76 keys are one more than the threshold of 75 in a table of 101, so the last put causes the
  // growth to 203 and the entries before it must be found again in their new buckets.
  for (int i = 0; i < 76; ++i) {
    keys.push_back(std::to_string(i * 7919));
    keys.back().insert(0, "k");
    m.Put(keys.back(), i);
  }
  EXPECT_EQ(m.Capacity(), 203u);
  EXPECT_EQ(m.Threshold(), 152);
  EXPECT_EQ(m.KeyArray(), keys);
  for (int i = 0; i < 76; ++i) EXPECT_EQ(m.Get(keys[i]), i);
  // Clear keeps capacity and threshold.
  m.Clear();
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.Capacity(), 203u);
  // The old keys must be gone from the buckets too, not just from the list and the count.
  EXPECT_EQ(m.Get(keys[0]), std::nullopt);
}

// Update starts a missing key from Value{}, here 0, and then runs the function on it, so adding 10
// to new key 1 stores 10 and the later 5 makes 15. The counter shows that the key maker runs only
// for new keys.
TEST(IntKeyLinkedMapTest, UpdateInPlace) {
  IntKeyLinkedMap<int> m;
  m.SetMax(3);
  int made = 0;
  const auto add = [&](int32_t key, int by) {
    return m.Update(
        key,
        [&] {
          ++made;
          return key;
        },
        [&](int& v) { v += by; });
  };
  EXPECT_TRUE(add(1, 10));
  EXPECT_TRUE(add(2, 20));
  EXPECT_FALSE(add(1, 5));  // in place, keeps its place, makes no key
  EXPECT_EQ(made, 2);
  EXPECT_EQ(*m.Get(1), 15);
  EXPECT_TRUE(add(3, 30));
  // Key 1 is evicted although it was updated after key 2 was added: an update in place does not
  // move an entry to the back.
  EXPECT_TRUE(add(4, 40));  // at the bound: the oldest goes
  EXPECT_EQ(Order(m), (std::vector<int32_t>{2, 3, 4}));
  EXPECT_FALSE(add(4, 1));
  EXPECT_EQ(*m.Get(4), 41);
  EXPECT_EQ(m.Size(), 3);
}

// The factory answers nullptr for a negative capacity or an unusable load factor, where the
// constructor replaces such values by defaults. Capacity 0 is accepted and becomes 1, with the
// first put growing it to 3.
TEST(IntKeyLinkedMapTest, RefusingFactory) {
  EXPECT_EQ(NewIntKeyLinkedMap<int>(-1, 0.75f), nullptr);
  EXPECT_EQ(NewIntKeyLinkedMap<int>(10, 0.0f), nullptr);
  EXPECT_EQ(NewIntKeyLinkedMap<int>(10, std::nanf("")), nullptr);
  auto m = NewIntKeyLinkedMap<int>(0, 0.75f);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Capacity(), 1u);
  EXPECT_EQ(m->Threshold(), 0);
  m->Put(1, 1);
  EXPECT_EQ(m->Capacity(), 3u);
  EXPECT_EQ(m->Threshold(), 2);
}

TEST(IntKeyLinkedMapTest, ExtrasLruContainsValueFormat) {
  IntKeyLinkedMap<std::string> m;
  // In a table of 101 buckets, 0 and 101 have the same remainder and 100 falls in the last bucket,
  // so the value search has to follow a shared chain and reach the table's end.
  m.Put(0, "zero");
  m.Put(100, "hundred");
  m.Put(101, "hundred-one");
  EXPECT_TRUE(m.ContainsValue("zero"));
  EXPECT_TRUE(m.ContainsValue("hundred"));
  EXPECT_FALSE(m.ContainsValue("none"));
  EXPECT_EQ(m.GetLRU(101), "hundred-one");  // already last
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{0, 100, 101}));
  // A hit in GetLRU moves the entry to the back, so the front stays the least recently used; a
  // miss, as with 5 below, changes nothing.
  EXPECT_EQ(m.GetLRU(0), "zero");
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{100, 101, 0}));
  EXPECT_EQ(m.GetLRU(5), std::nullopt);
  EXPECT_EQ(m.ToString(), "{100=hundred, 101=hundred-one, 0=zero}");
  // The line break follows the pair itself, so it comes before the comma and also after the last
  // pair.
  EXPECT_EQ(m.ToFormatString(), "{100=hundred\n, 101=hundred-one\n, 0=zero\n}");

  IntKeyLinkedMap<std::shared_ptr<int>> pm;
  // With pointer values a null argument is refused even on an empty map.
  EXPECT_THROW(pm.ContainsValue(nullptr), std::invalid_argument);
}

TEST(StringKeyLinkedMapTest, ToStringTexts) {
  StringKeyLinkedMap<std::string> m;
  EXPECT_EQ(m.ToString(), "{}");
  m.Put("a", "1");
  m.Put("b", "x");
  EXPECT_EQ(m.ToString(), "{a=1, b=x}");
  StringKeyLinkedMap<std::shared_ptr<int>> p;
  // A null pointer is a value the map can hold: the key is present and prints as <nil>, while
  // other pointers print what they point to.
  p.Put("n", nullptr);
  p.Put("v", std::make_shared<int>(-3));
  EXPECT_EQ(p.ToString(), "{n=<nil>, v=-3}");
  LongKeyLinkedMap<int> l;
  l.Put(-5, 7);
  EXPECT_EQ(l.ToString(), "{-5=7}");
}

TEST(StringKeyLinkedMapTest, SortReordersAndRespectsMax) {
  StringKeyLinkedMap<int> m;
  for (const char* k : {"b", "d", "a", "c"}) m.Put(k, k[0]);
  m.Sort([](const std::string& a, const std::string& b) { return a > b; });
  EXPECT_EQ(Order(m), (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(m.Size(), 4);
  // Lookups are repeated after the sort because the buckets must still lead to every key once the
  // list has been rebuilt.
  for (const char* k : {"a", "b", "c", "d"}) EXPECT_EQ(m.Get(k), k[0]);
  m.SetMax(2);
  // Sorting applies the lowered max as well: of a, b, c, d only the last two stay, without waiting
  // for a new key.
  m.Sort([](const std::string& a, const std::string& b) { return a < b; });
  EXPECT_EQ(Order(m), (std::vector<std::string>{"c", "d"}));
  // An inconsistent order neither crashes nor loses entries.
  StringKeyLinkedMap<int> r;
  for (int i = 0; i < 200; ++i) r.Put(std::to_string(i), i);
  unsigned x = 1;
  // The answer ignores both keys, so the same pair may compare differently each time. std::sort
  // has undefined behavior with such an order, so an implementation of Sort must not rely on it
  // for callers' comparisons. The fixed seed keeps the run repeatable.
  r.Sort([&](const std::string&, const std::string&) {
    return ((x = x * 1103515245u + 12345u) >> 16) & 1;
  });
  EXPECT_EQ(r.Size(), 200);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(r.Get(std::to_string(i)), i);
}

TEST(EnumerationTest, WalksAndSurvivesRemovalAndClear) {
  StringKeyLinkedMap<int> m;
  for (const char* k : {"a", "b", "c", "d"}) m.Put(k, k[0] - 'a');
  // Removing the entry just handed out does not disturb the walk.
  {
    std::vector<std::string> seen;
    auto e = m.Entries();
    while (e.HasMoreElements()) {
      auto ent = e.NextElement();
      seen.push_back(ent.GetKey());
      // Values are 0 to 3, so a and c are removed right after being handed out, and the walk must
      // still go on to b and d.
      if (ent.GetValue() % 2 == 0) m.Remove(ent.GetKey());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(Order(m), (std::vector<std::string>{"b", "d"}));
  }
  // A cursor standing on an entry that is removed hands it out once and ends.
  {
    auto k = m.Keys();
    m.Remove("b");
    EXPECT_TRUE(k.HasMoreElements());
    EXPECT_EQ(k.NextString(), "b");
    // The key d is still in the map, but this walk can't reach it: removing b cut the way onward
    // from the entry the cursor stood on.
    EXPECT_FALSE(k.HasMoreElements());
  }
  // A walk begun before Clear runs on over the old entries; new entries are not reached.
  {
    for (const char* k : {"x", "y", "z"}) m.Put(k, 1);
    auto k = m.Keys();
    EXPECT_EQ(k.NextString(), "d");
    // The cursor already stands on x here, which keeps x, y and z reachable for it after the map
    // has let them go.
    m.Clear();
    m.Put("new", 1);
    std::vector<std::string> rest;
    while (k.HasMoreElements()) rest.push_back(k.NextString());
    EXPECT_EQ(rest, (std::vector<std::string>{"x", "y", "z"}));
  }
  // Entry handles write through to the map.
  {
    auto e = m.Entries();
    auto ent = e.NextEntry();
    // SetValue answers the value it replaced, here the 1 put after Clear.
    EXPECT_EQ(ent.SetValue(42), 1);
    EXPECT_EQ(m.Get("new"), 42);
  }
}

TEST(EnumerationTest, OldChainOutlivesSortAndIsReleasedLater) {
  StringKeyLinkedMap<std::shared_ptr<int>> m;
  auto probe = std::make_shared<int>(5);
  std::weak_ptr<int> weak = probe;
  m.Put("a", probe);
  m.Put("b", std::make_shared<int>(6));
  // From here the map holds the only strong reference, so the weak pointer tells when the entry's
  // value is really released.
  probe.reset();
  // Must come before Sort, so that the enumerator stands on the old chain; its results below
  // follow the old order a, b, not the sorted b, a.
  auto v = m.Values();
  m.Sort([](const std::string& a, const std::string& b) { return a > b; });
  m.Clear();
  EXPECT_FALSE(weak.expired());  // held by the old chain the enumerator stands on
  EXPECT_EQ(*v.NextElement(), 5);
  EXPECT_EQ(*v.NextElement(), 6);
  EXPECT_FALSE(v.HasMoreElements());
  // Stepping past the last entry lets the chain go although the enumerator itself is still in
  // scope.
  EXPECT_TRUE(weak.expired());
}

// An entry that released its successor from its own destructor would nest 300000 calls deep here
// and could exhaust the stack. The inner scope makes the enumerator the last holder of the first
// chain; the reset at the end releases a second one through the map's destructor.
TEST(LinkedTableTest, LongChainReleasedWithoutRecursion) {
  auto m = std::make_unique<LongKeyLinkedMap<int>>();
  for (int64_t i = 0; i < 300000; ++i) m->Put(i, 0);
  {
    auto k = m->Keys();
    m->Clear();  // the enumerator keeps the whole old chain alive
  }
  for (int64_t i = 0; i < 300000; ++i) m->Put(i, 0);
  m.reset();
}

}  // namespace
}  // namespace tessel::hmap
