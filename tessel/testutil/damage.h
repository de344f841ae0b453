// Test support (header-only, so it stays out of the library): random damage to valid encodings,
// for the tests that feed damaged bytes to readers.
#pragma once

#include <cstdint>
#include <random>

#include "tessel/io/data_output.h"

namespace tessel::testutil {

// Damages one to four bytes of b (which must not be empty), each either replaced by a random
// byte or flipped in one random bit. The draws from rng are the same for the same b and seed.
inline void FlipBytes(io::Bytes& b, std::mt19937& rng) {
  const int flips = 1 + static_cast<int>(rng() % 4);
  for (int f = 0; f < flips; ++f) {
    const size_t at = rng() % b.size();
    b[at] = (rng() % 2) ? static_cast<uint8_t>(rng())
                        : static_cast<uint8_t>(b[at] ^ (1u << (rng() % 8)));
  }
}

}  // namespace tessel::testutil
