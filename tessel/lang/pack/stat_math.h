// Arithmetic shared by the statistics records: sums that wrap instead of overflowing, and the
// standard deviation of the times from their sum and the sum of their squares.
#pragma once

#include <cstdint>
#include <type_traits>

namespace tessel::pack {

// a + b in two's complement, wrapping like the counters on the wire do.
template <class T>
T WrapAdd(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}

// The deviation of n times with sum `sum` and sum of squares `sqr`: m = sum / n and
// v = (sqr + n*m*m - 2*m*sum) / n, both divisions truncating toward zero, computed in 128 bits
// so that no intermediate overflows; the result is sqrt(v), and 0 when n is 0 or v is negative.
double StatDeviation(int64_t n, int64_t sum, int64_t sqr);

}  // namespace tessel::pack
