// The profile byte form: the plain concatenation of (type code Byte, body) pairs of a
// transaction's steps, with no count, separator or terminator. Writing goes straight into the
// caller's writer; nothing is allocated per field.
#pragma once

#include <cstddef>
#include <optional>

#include "tessel/io/data_output.h"
#include "tessel/lang/step/step.h"

namespace tessel::step {

// Appends the step's type code, then its body. A step whose counts do not fit their prefixes
// raises io::WriteError before anything is appended.
io::DataOutputX& WriteStep(io::DataOutputX& out, const Step& step);

// WriteStep of every element in order. Elements are pointer-like (Step*, unique_ptr<Step>);
// an absent element holds no step and is skipped. When a step raises io::WriteError the steps
// before it stay written.
template <typename Range>
void WriteSteps(io::DataOutputX& out, const Range& steps) {
  for (const auto& s : steps) {
    if (s != nullptr) WriteStep(out, *s);
  }
}

// Rough body size of a common step, to size a fresh writer once.
inline constexpr size_t kTypicalStepBytes = 24;

// The profile byte form of a list of steps: absent for an absent list, empty bytes for an empty
// one.
template <typename Range>
std::optional<io::Bytes> ToBytesStep(const Range* steps) {
  if (steps == nullptr) return std::nullopt;
  io::DataOutputX out(std::size(*steps) * kTypicalStepBytes);
  WriteSteps(out, *steps);
  return out.Release();
}

}  // namespace tessel::step
