// Layout figures and byte helpers for the pack tests.
#pragma once

#include <cstddef>

#include "tessel/io/data_output.h"
#include "tessel/lang/pack/pack.h"

namespace tessel::pack::testing {

// The body bytes after a short-form header of Pcode 0 (a Decimal 00, Int Oid, Long Time).
inline constexpr size_t kShortHeaderZeroPcode = 13;

// What p writes after that header: p must have Pcode 0.
inline io::Bytes Body(Pack& p) {
  io::DataOutputX out;
  p.Write(out);
  io::Bytes b = out.Release();
  return io::Bytes(b.begin() + kShortHeaderZeroPcode, b.end());
}

}  // namespace tessel::pack::testing
