// noctild::meter: the arithmetic every meter's sums share. Elapsed times come from the extensions
// and may be forged, so 64-bit time sums saturate instead of overflowing (signed overflow is
// undefined); 32-bit counts wrap in two's complement, as the pack's readers expect.
#pragma once

#include <cstdint>
#include <limits>

namespace noctild::meter {

inline void SatAdd(int64_t& sum, int64_t v) {
  if (__builtin_add_overflow(sum, v, &sum)) {
    sum = v > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

inline void Inc(int32_t& count) {
  count = static_cast<int32_t>(static_cast<uint32_t>(count) + 1u);
}

}  // namespace noctild::meter
