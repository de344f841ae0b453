/*
 * Implements scalar and array comparisons on a few internal templates. Scalars go through Three,
 * while arrays go through CompareArrays, which settles absent arrays first, then asks Element
 * about each pair, then falls back to the lengths. The Equal functions only test the matching
 * comparison for 0, so equality follows the same rules as ordering.
 */
#include "tessel/util/compare/compare.h"

namespace tessel::compare {
namespace {

// A NaN is neither equal to nor greater than anything, so it falls through to -1 on either side.
template <typename T>
int Three(const T& a, const T& b) {
  if (a == b) return 0;
  return a > b ? 1 : -1;
}

// Element order of the array walk: 1, -1 or 0 for "go on" (NaN pairs included).
template <typename T>
int Element(const T& a, const T& b) {
  if (a > b) return 1;
  if (a < b) return -1;
  return 0;
}

// Must stay declared above CompareArrays: otherwise its call would pick the generic template for
// strings.
int Element(const std::string& a, const std::string& b) {
  return CompareToString(a, b);
}

template <typename T>
int64_t CompareArrays(const OptSpan<T>& x, const OptSpan<T>& y) {
  if (!x && !y) return 0;
  if (!x) return -1;
  if (!y) return 1;
  const size_t n = x->size() < y->size() ? x->size() : y->size();
  for (size_t i = 0; i < n; ++i) {
    const int c = Element((*x)[i], (*y)[i]);
    if (c != 0) return c;
  }
  // Casting before subtracting keeps the result signed: sizes 1 and 3 give -2, not a wrapped
  // unsigned value.
  return static_cast<int64_t>(x->size()) - static_cast<int64_t>(y->size());
}

}  // namespace

int CompareToInt(int32_t a, int32_t b) {
  return Three(a, b);
}
int CompareToLong(int64_t a, int64_t b) {
  return Three(a, b);
}
int CompareToFloat(float a, float b) {
  return Three(a, b);
}
int CompareToDouble(double a, double b) {
  return Three(a, b);
}

int CompareToString(std::string_view a, std::string_view b) {
  // char_traits<char> orders bytes as unsigned char.
  const int c = a.compare(b);
  // The library promises only the sign of compare, so the result is reduced to -1, 0 or 1.
  return c == 0 ? 0 : (c > 0 ? 1 : -1);
}

int64_t CompareToBytes(OptSpan<uint8_t> x, OptSpan<uint8_t> y) {
  return CompareArrays(x, y);
}
int64_t CompareToInts(OptSpan<int32_t> x, OptSpan<int32_t> y) {
  return CompareArrays(x, y);
}
int64_t CompareToLongs(OptSpan<int64_t> x, OptSpan<int64_t> y) {
  return CompareArrays(x, y);
}
int64_t CompareToFloats(OptSpan<float> x, OptSpan<float> y) {
  return CompareArrays(x, y);
}
int64_t CompareToStrings(OptSpan<std::string> x, OptSpan<std::string> y) {
  return CompareArrays(x, y);
}

bool EqualBytes(OptSpan<uint8_t> x, OptSpan<uint8_t> y) {
  return CompareToBytes(x, y) == 0;
}
bool EqualInts(OptSpan<int32_t> x, OptSpan<int32_t> y) {
  return CompareToInts(x, y) == 0;
}
bool EqualLongs(OptSpan<int64_t> x, OptSpan<int64_t> y) {
  return CompareToLongs(x, y) == 0;
}
bool EqualFloats(OptSpan<float> x, OptSpan<float> y) {
  return CompareToFloats(x, y) == 0;
}
bool EqualStrings(OptSpan<std::string> x, OptSpan<std::string> y) {
  return CompareToStrings(x, y) == 0;
}

}  // namespace tessel::compare
