#include "php_noctil/core/id_generator.h"

#include <gtest/gtest.h>

#include <set>

namespace php_noctil {
namespace {

int64_t FirstId(int64_t s, int64_t u, int64_t seed, int64_t tid) {
  uint64_t state = SeedIdState(s, u, seed, tid);
  return NextId(state);
}

TEST(IdGenerator, EqualInputsGiveEqualIds) {
  uint64_t a = SeedIdState(1766323200, 123456, 4242, 4243);
  uint64_t b = SeedIdState(1766323200, 123456, 4242, 4243);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(NextId(a), NextId(b));
}

// Inputs that collide when the clock and the seed are folded into one 32-bit number, or that
// differ only in the thread, must give different ids.
TEST(IdGenerator, NeighbouringInputsGiveDifferentIds) {
  struct Case {
    const char* what;
    int64_t s, u, seed, tid;
  };
  const Case base{"base", 1766323200, 123456, 4242, 4242};
  const Case cases[] = {
      {"other thread, same microsecond", base.s, base.u, base.seed, base.tid + 1},
      {"next microsecond", base.s, base.u + 1, base.seed, base.tid},
      {"pid 1000 lower, one second later", base.s + 1, base.u, base.seed - 1000, base.tid},
      {"seed 1 higher, 1000 us earlier", base.s, base.u - 1000, base.seed + 1, base.tid},
      {"seconds 2^32 apart", base.s + (int64_t{1} << 32), base.u, base.seed, base.tid},
  };
  const int64_t ref = FirstId(base.s, base.u, base.seed, base.tid);
  for (const Case& c : cases) {
    EXPECT_NE(FirstId(c.s, c.u, c.seed, c.tid), ref) << c.what;
  }
}

TEST(IdGenerator, IdsArePositiveAndUseTheWholeWidth) {
  uint64_t state = SeedIdState(0, 0, 0, 0);
  uint64_t seen_bits = 0;
  std::set<int64_t> ids;
  for (int i = 0; i < 100000; ++i) {
    const int64_t id = NextId(state);
    ASSERT_GT(id, 0);
    seen_bits |= static_cast<uint64_t>(id);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100000u);
  EXPECT_EQ(seen_bits, 0x7fffffffffffffffULL);
}

// Many threads seeding in the same microsecond of one process: all first ids distinct.
TEST(IdGenerator, SameMicrosecondManyThreadsDistinct) {
  std::set<int64_t> ids;
  for (int64_t tid = 1000; tid < 11000; ++tid) ids.insert(FirstId(1766323200, 5, 77, tid));
  EXPECT_EQ(ids.size(), 10000u);
}

}  // namespace
}  // namespace php_noctil
