/*
 * Turns four seed inputs into a 64-bit state, then steps that state by a constant and mixes it to
 * give each id.
 */
#include "php_noctil/core/id_generator.h"

namespace php_noctil {

namespace {

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// The finaliser of SplitMix64: a bijection of 64-bit words with full avalanche.
uint64_t Mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

uint64_t SeedIdState(int64_t seconds, int64_t microseconds, int64_t seed, int64_t thread_id) {
  uint64_t h = Mix64(static_cast<uint64_t>(seconds) + kGolden);
  h = Mix64(h ^ static_cast<uint64_t>(microseconds));
  h = Mix64(h ^ static_cast<uint64_t>(seed));
  return Mix64(h ^ static_cast<uint64_t>(thread_id));
}

int64_t NextId(uint64_t& state) {
  for (;;) {
    state += kGolden;
    // The shift clears the sign bit; mixed values 0 and 1 both become 0, in which case the loop
    // steps again.
    const uint64_t id = Mix64(state) >> 1;
    if (id != 0) return static_cast<int64_t>(id);
  }
}

}  // namespace php_noctil
