// CInt: the lenient conversion of a loosely typed value to a signed 32-bit integer. It never
// fails and never reaches undefined behaviour: whatever it cannot convert gives 0.
//
//   no value (nullopt, nullptr, monostate, an empty std::any or optional)  -> 0
//   a text                        -> the text read as a signed decimal 64-bit number (0 when it
//                                    is not one or out of range), cut to its low 32 bits
//   a signed 64-bit integer       -> its low 32 bits
//   anything else (integers of other widths, floats, bools included)  -> 0
//
// std::optional, std::variant and std::any are looked through to the value they hold.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tessel/util/stringutil/stringutil.h"

namespace tessel::castutil {

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVariant : std::false_type {};
template <typename... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <typename T>
inline constexpr bool kIsInt64 = std::is_integral_v<T>&& std::is_signed_v<T> && sizeof(T) == 8 &&
                                 !std::is_same_v<T, bool>;

inline int32_t Low32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

}  // namespace detail

int32_t CIntAny(const std::any& v) noexcept;

template <typename T>
int32_t CInt(const T& v) noexcept {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t> ||
                std::is_same_v<U, std::monostate>) {
    return 0;
  } else if constexpr (std::is_same_v<U, std::any>) {
    return CIntAny(v);
  } else if constexpr (detail::IsOptional<U>::value) {
    return v.has_value() ? CInt(*v) : 0;
  } else if constexpr (detail::IsVariant<U>::value) {
    return std::visit([](const auto& x) { return CInt(x); }, v);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return v == nullptr ? 0 : detail::Low32(stringutil::ParseInt64(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return detail::Low32(stringutil::ParseInt64(std::string_view(v)));
  } else if constexpr (detail::kIsInt64<U>) {
    return detail::Low32(v);
  } else {
    return 0;
  }
}

}  // namespace tessel::castutil
