// The text of a log call: values joined as the log joins them, or a printf-style format filled
// in. Arguments are captured without copying texts (an Arg views the caller's text for the
// duration of the call); types that have no text of their own are converted once, on capture.
//
// Joining: no separator between values, except one blank between two neighbouring values of
// which neither is a text. Format verbs: %v (the value as joining writes it), %s, %d, %x, %X,
// %o, %b, %c, %q, %t, %f, %F, %e, %E, %g, %G, %p, %w (like %v) and %%, with the flags "-+# 0",
// a width and a precision. A verb without its argument writes "%!v(MISSING)"; arguments left
// over are appended as "%!(EXTRA ...)", so a wrong call shows in the line instead of losing data.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace noctild::logutil::format {

class Arg {
 public:
  enum class Kind : uint8_t { kText, kInt, kUint, kFloat, kBool, kPointer };

  static Arg Text(std::string_view t) { return Arg(Kind::kText, t); }
  static Arg Owned(std::string t) {
    Arg a(Kind::kText, {});
    a.owned_ = std::move(t);
    a.owns_ = true;
    return a;
  }
  static Arg Int(int64_t v) {
    Arg a(Kind::kInt, {});
    a.i_ = v;
    return a;
  }
  static Arg Uint(uint64_t v) {
    Arg a(Kind::kUint, {});
    a.u_ = v;
    return a;
  }
  static Arg Float(double v) {
    Arg a(Kind::kFloat, {});
    a.f_ = v;
    return a;
  }
  static Arg Bool(bool v) {
    Arg a(Kind::kBool, {});
    a.b_ = v;
    return a;
  }
  static Arg Pointer(const void* p) {
    Arg a(Kind::kPointer, {});
    a.p_ = p;
    return a;
  }

  Kind kind() const { return kind_; }
  bool IsText() const { return kind_ == Kind::kText; }
  std::string_view text() const { return owns_ ? std::string_view(owned_) : text_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  const void* p() const { return p_; }

 private:
  Arg(Kind k, std::string_view t) : kind_(k), text_(t) {}
  Kind kind_;
  bool owns_ = false;
  std::string_view text_;
  std::string owned_;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double f_;
    bool b_;
    const void* p_;
  };
};

// One value as joining writes it.
void AppendJoinedOne(std::string& out, const Arg& a);

namespace detail {
template <class T>
concept HasToString = requires(const T& v) {
  { v.ToString() } -> std::convertible_to<std::string>;
};
// A type of another module can make itself loggable with a free function LogArg(const T&) found
// by argument-dependent lookup, returning anything MakeArg accepts.
template <class T>
concept HasLogArg = requires(const T& v) {
  LogArg(v);
};
}  // namespace detail

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Arg>) {
    return v;
  } else if constexpr (std::is_same_v<U, bool>) {
    return Arg::Bool(v);
  } else if constexpr (std::is_same_v<U, char>) {
    return Arg::Text(std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Arg::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return Arg::Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<U>) {
    return Arg::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return Arg::Float(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) return Arg::Text("<nil>");
    }
    return Arg::Text(std::string_view(v));
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    return Arg::Text(v.what());
  } else if constexpr (std::is_same_v<U, std::exception_ptr>) {
    try {
      if (v) std::rethrow_exception(v);
    } catch (const std::exception& e) {
      return Arg::Owned(e.what());
    } catch (...) {
      return Arg::Text("unknown failure");
    }
    return Arg::Text("<nil>");
  } else if constexpr (std::is_same_v<U, std::error_code>) {
    return Arg::Owned(v.message());
  } else if constexpr (std::is_pointer_v<U>) {
    return Arg::Pointer(static_cast<const void*>(v));
  } else if constexpr (detail::HasLogArg<U>) {
    return MakeArg(LogArg(v));
  } else if constexpr (detail::HasToString<U>) {
    return Arg::Owned(v.ToString());
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                       }) {
    // A sequence, written as "[a b c]".
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendJoinedOne(out, MakeArg(e));
    }
    out += ']';
    return Arg::Owned(std::move(out));
  } else {
    static_assert(sizeof(U) == 0, "this type has no log text: give it LogArg or ToString");
  }
}

// The values joined (see the header comment).
void AppendJoined(std::string& out, std::span<const Arg> args);
// The format filled in with the arguments.
void AppendFormatted(std::string& out, std::string_view fmt, std::span<const Arg> args);

template <class... A>
std::string Join(const A&... values) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const Arg args[] = {MakeArg(values)...};
    AppendJoined(out, args);
  }
  return out;
}

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... values) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const Arg args[] = {MakeArg(values)...};
    AppendFormatted(out, fmt, args);
  } else {
    AppendFormatted(out, fmt, {});
  }
  return out;
}

}  // namespace noctild::logutil::format
