/*
 * Draws 64-bit keys from one shared Mersenne Twister behind a mutex. Seeding and drawing reach the
 * same lazily built generator, so a draw without a prior Seed works from a clock seed.
 */
#include "tessel/util/keygen/keygen.h"

#include <chrono>
#include <mutex>
#include <random>

namespace tessel::keygen {
namespace {

uint64_t NowNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

struct Generator {
  std::mutex lock;
  std::mt19937_64 engine{NowNanos()};  // guarded by lock
};

// Leaked deliberately: threads may draw keys until the process ends.
Generator& Get() {
  static Generator* const g = new Generator;
  return *g;
}

}  // namespace

void Seed() {
  SeedWith(NowNanos());
}

void SeedWith(uint64_t seed) {
  Generator& g = Get();
  std::lock_guard<std::mutex> hold(g.lock);
  g.engine.seed(seed);
}

int64_t Next() {
  Generator& g = Get();
  std::lock_guard<std::mutex> hold(g.lock);
  // Drawing advances the engine's state, hence the lock; keys use all 64 bits and may be negative.
  return static_cast<int64_t>(g.engine());
}

}  // namespace tessel::keygen
