// Three-way comparisons and equality of numbers, texts and arrays, shared by the values, the
// typed lists and the composite keys. Results are -1, 0 or 1 except where a prefix rule gives a
// length difference. An absent array (std::nullopt) is distinct from an empty one.
//
// Pure functions; they walk their input once and allocate nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessel::compare {

template <typename T>
using OptSpan = std::optional<std::span<const T>>;

// 0 when equal, 1 when a > b, else -1 (so -1 whenever either float is NaN).
int CompareToInt(int32_t a, int32_t b);
int CompareToLong(int64_t a, int64_t b);
int CompareToFloat(float a, float b);
int CompareToDouble(double a, double b);
// Byte-wise lexicographic comparison (bytes unsigned).
int CompareToString(std::string_view a, std::string_view b);

// Arrays x and y: both absent 0, only x absent -1, only y absent 1. Then the first element pair
// that differs decides (bytes unsigned; a float pair with a NaN counts as equal). When one array
// is a prefix of the other the result is len(x) - len(y), which may lie outside -1..1.
int64_t CompareToBytes(OptSpan<uint8_t> x, OptSpan<uint8_t> y);
int64_t CompareToInts(OptSpan<int32_t> x, OptSpan<int32_t> y);
int64_t CompareToLongs(OptSpan<int64_t> x, OptSpan<int64_t> y);
int64_t CompareToFloats(OptSpan<float> x, OptSpan<float> y);
int64_t CompareToStrings(OptSpan<std::string> x, OptSpan<std::string> y);

// True when the comparison of the same element type gives 0.
bool EqualBytes(OptSpan<uint8_t> x, OptSpan<uint8_t> y);
bool EqualInts(OptSpan<int32_t> x, OptSpan<int32_t> y);
bool EqualLongs(OptSpan<int64_t> x, OptSpan<int64_t> y);
bool EqualFloats(OptSpan<float> x, OptSpan<float> y);
bool EqualStrings(OptSpan<std::string> x, OptSpan<std::string> y);

}  // namespace tessel::compare
