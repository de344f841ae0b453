// Layout figures for the pack tests.
#pragma once

#include <cstddef>

namespace tessel::pack::testing {

// The body bytes after a short-form header of Pcode 0 (a Decimal 00, Int Oid, Long Time).
inline constexpr size_t kShortHeaderZeroPcode = 13;

}  // namespace tessel::pack::testing
