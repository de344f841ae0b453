// Reading the profile byte form back into steps. The agent itself only writes profiles; this
// reader serves tools and tests that check what was written. Every step type with a record can
// be read; the reserved codes cannot, since their body layouts are unknown.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tessel/io/data_input.h"
#include "tessel/lang/step/step.h"

namespace tessel::step {

// A new, zeroed step of the record for a type code, or null for a code without a record.
std::unique_ptr<Step> CreateStep(uint8_t type);

// Reads a type code and its body. An unknown code or a body that ends early raises io::ReadError.
// The HttpcStepX made here keeps its default Version whatever version its body had.
std::unique_ptr<Step> ReadStep(io::DataInputX& in);

// Reads every step of a profile byte form. Raises io::ReadError when a step cannot be read or
// when the last body runs past the end of the bytes. Steps are kept only as they are read, so the
// result grows with the input, never ahead of it.
std::vector<std::unique_ptr<Step>> ReadSteps(std::span<const uint8_t> profile);

}  // namespace tessel::step
