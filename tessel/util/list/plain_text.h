// The plain text form of an item held by a list: numbers in decimal, texts as they are, an empty
// optional or a null pointer as the empty text, a pointed-to item by its own form, and any type
// with a ToString() member by that.
#pragma once

#include <charconv>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessel::list {

template <typename T>
std::string PlainText(const T& v);

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename U>
struct IsSmartPtr<std::shared_ptr<U>> : std::true_type {};
template <typename U, typename D>
struct IsSmartPtr<std::unique_ptr<U, D>> : std::true_type {};

template <typename T>
concept HasToString = requires(const T& v) {
  { v.ToString() } -> std::convertible_to<std::string>;
};

}  // namespace detail

template <typename T>
std::string PlainText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? PlainText(*v) : std::string();
  } else if constexpr (detail::IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    return v ? PlainText(*v) : std::string();
  } else if constexpr (detail::HasToString<T>) {
    return v.ToString();
  } else {
    static_assert(!sizeof(T), "no plain text form for this item type");
  }
}

}  // namespace tessel::list
