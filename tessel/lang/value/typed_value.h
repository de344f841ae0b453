// TypedValue: the common shape of the scalar and array values, one field `Val` of type T under one
// type code. Equality is T's ==, which for floats is numeric (NaN never equal, 0 equals -0) and for
// texts, byte sequences and arrays is length plus element-wise equality.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessel/lang/value/value.h"

namespace tessel::value {
namespace detail {

// Three-way compare: -1, 0 or 1. Floats order NaN after every number; two NaNs compare 0.
template <typename T>
int CompareOne(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    const bool an = std::isnan(a), bn = std::isnan(b);
    if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
    return a < b ? -1 : (b < a ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::string>) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return a < b ? -1 : (b < a ? 1 : 0);
  } else {
    // Sequences: element by element, then the shorter first.
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      const int c = CompareOne(a[i], b[i]);
      if (c != 0) return c;
    }
    return a.size() < b.size() ? -1 : (b.size() < a.size() ? 1 : 0);
  }
}

}  // namespace detail

template <typename T, uint8_t kCode>
class TypedValue : public Value {
 public:
  static constexpr uint8_t kType = kCode;
  TypedValue() = default;
  explicit TypedValue(T v) : Val(std::move(v)) {}

  uint8_t GetValueType() const final { return kCode; }

  T Val{};

 protected:
  bool EqualsSame(const Value& other) const final {
    return Val == static_cast<const TypedValue&>(other).Val;
  }
  int CompareSame(const Value& other) const final {
    return detail::CompareOne(Val, static_cast<const TypedValue&>(other).Val);
  }
};

}  // namespace tessel::value
