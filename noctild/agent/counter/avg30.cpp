/*
 * Averages the recent counter periods that fall inside the caller's window into a counter pack.
 */
#include "noctild/agent/counter/avg30.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace noctild::counter {

Avg30::Avg30() : map_(101, 0.75f) {
  map_.SetMax(6);
}

void Avg30::calc(tessel::pack::CounterPack1& pack, int64_t from) const {
  double tps = 0, rtime = 0;
  int n = 0;
  for (auto e = map_.Entries(); e.HasMoreElements();) {
    const auto entry = e.NextEntry();
    // The bound is inclusive: with `from` 10000, a period at 10000 counts and one at 9999 does
    // not.
    if (entry.GetKey() < from) continue;
    const Item item = entry.GetValue();
    tps += item.tps;
    rtime += item.rtime;
    ++n;
  }
  if (n == 0) return;
  pack.Tps = static_cast<float>(tps / n);
  // Held to the field's range: a mean beyond it would make the conversion undefined.
  const double mean = std::floor(rtime / n);
  // A mean of 12.7 gives 12, a negative one 0; NaN must be caught separately, as clamp would pass
  // it through.
  pack.RespTime =
      std::isfinite(mean)
          ? static_cast<int32_t>(std::clamp<double>(mean, 0, std::numeric_limits<int32_t>::max()))
          : 0;
}

}  // namespace noctild::counter
