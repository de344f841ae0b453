#include "tessel/lang/pack/stat_math.h"

#include <cmath>

namespace tessel::pack {

double StatDeviation(int64_t n, int64_t sum, int64_t sqr) {
  if (n == 0) return 0;
  using I128 = __int128;
  const I128 wn = n;
  const I128 m = static_cast<I128>(sum) / wn;
  // n*m*m - 2*m*sum as m * (n*m - 2*sum): |n*m - 2*sum| <= |sum| + |n|, and |m| <= 2^62 once
  // |n| >= 2 (|m| = |sum| when |n| is 1), so the product stays within 2^126.
  const I128 v = (static_cast<I128>(sqr) + m * (wn * m - 2 * static_cast<I128>(sum))) / wn;
  if (v < 0) return 0;
  return std::sqrt(static_cast<double>(v));
}

}  // namespace tessel::pack
