/*
 * Converts list elements between numbers and texts and raises the failures of list operations.
 * Float parsing takes two passes: ScanNumber checks the shape and finds the magnitude, then
 * std::from_chars computes the value, and the magnitude is consulted only when that reports a
 * range error. Shortest float texts start from the scientific form of std::to_chars, which is laid
 * out again without an exponent for moderate magnitudes. Nothing is kept between calls.
 */
#include "tessel/util/list/list_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace tessel::list {
namespace {

// The suffix brings the closing parenthesis: text "x" with ") to int" gives " Parse error
// string(x) to int". Callers pass the text as received, with its sign.
[[noreturn]] void ThrowParse(std::string_view text, const char* suffix) {
  std::string msg = " Parse error string(";
  msg.append(text);
  msg += suffix;
  throw std::invalid_argument(msg);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Only `a` is folded, so `word` must be given in lower case. Folding covers ASCII letters alone
// and ignores the locale.
bool EqualsNoCase(std::string_view a, std::string_view word) {
  if (a.size() != word.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The shape of an unsigned decimal number: digits, an optional fraction, an optional exponent.
// Sets dec_exp to the decimal exponent of the first non-zero digit (the x of d.ddd * 10^x), which
// tells an overflow from an underflow; has_nonzero is false for a zero mantissa.
bool ScanNumber(std::string_view t, int64_t& dec_exp, bool& has_nonzero) {
  size_t i = 0;
  int64_t int_digits = 0;
  int64_t first_nz = -1;  // index of the first non-zero digit among all mantissa digits
  int64_t digits = 0;
  while (i < t.size() && IsDigit(t[i])) {
    if (first_nz < 0 && t[i] != '0') first_nz = digits;
    ++digits;
    ++int_digits;
    ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) {
      if (first_nz < 0 && t[i] != '0') first_nz = digits;
      ++digits;
      ++i;
    }
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (digits == 0) return false;
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      neg = t[i] == '-';
      ++i;
    }
    if (i >= t.size() || !IsDigit(t[i])) return false;
    while (i < t.size() && IsDigit(t[i])) {
      // The last step allowed is from 999999999 to at most 9999999999, far inside int64_t, however
      // many digits follow.
      if (exp < 1000000000) exp = exp * 10 + (t[i] - '0');  // saturates; only the sign matters
      ++i;
    }
    if (neg) exp = -exp;
  }
  if (i != t.size()) return false;
  has_nonzero = first_nz >= 0;
  // For "0.005e2", int_digits is 1 and first_nz is 3, so the result is 1 - 3 - 1 + 2 = -1,
  // matching 5 * 10^-1.
  dec_exp = has_nonzero ? int_digits - first_nz - 1 + exp : 0;
  return true;
}

// Parsing directly at width F rounds once; going through double for a float could round twice.
template <class F>
F ParseFloatAt(std::string_view text, const char* suffix) {
  std::string_view t = text;
  bool neg = false;
  // The sign comes off here because from_chars takes no leading "+". A second sign then fails in
  // ScanNumber, and negating at the end keeps "-0" a negative zero.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (EqualsNoCase(t, "inf") || EqualsNoCase(t, "infinity")) {
    return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  if (EqualsNoCase(t, "nan")) return std::numeric_limits<F>::quiet_NaN();
  int64_t dec_exp = 0;
  bool has_nonzero = false;
  if (!ScanNumber(t, dec_exp, has_nonzero)) ThrowParse(text, suffix);
  F v{};
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // from_chars reports both overflow and underflow this way, so the decimal exponent decides:
  // "1e-400" has -400 and gives zero, "1e400" has 400 and fails.
  if (r.ec == std::errc::result_out_of_range) {
    if (has_nonzero && dec_exp < 0) return neg ? -F(0) : F(0);  // too small: zero
    ThrowParse(text, suffix);                                   // too large for the width
  }
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) ThrowParse(text, suffix);
  return neg ? -v : v;
}

template <class F>
std::string Shortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  if (e == std::string::npos) return sci;
  // stoi accepts the signed, zero-padded exponent, so "+05" reads as 5.
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    // to_chars writes at least two exponent digits already ("1e+06").
    return sci;
  }
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  // The mantissa digits without their point; the exponent alone then decides where the point goes.
  std::string digits;
  for (; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  if (exp >= 0) {
    // "1.2345e+02" has digits "12345" and int_len 3, giving "123.45"; "1e+05" has int_len 6, so
    // five zeros are appended to give "100000".
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    // For "1e-04" this adds three zeros after "0.", giving "0.0001".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace

int64_t FloatToInt(double d) {
  // -2^63 is exact in double; 2^63 is the first value beyond the range.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
  // Not-a-number lands here too, because every ordered comparison with it is false.
  return std::numeric_limits<int64_t>::min();
}

float DoubleToFloat(double d) {
  // Halfway between FLT_MAX and 2^128 rounds (to even) up to infinity; the cast is only defined
  // for values inside the float range.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  // Not-a-number fails both tests above and stays not-a-number through the cast.
  return static_cast<float>(d);
}

std::string IntText(int64_t v) {
  return std::to_string(v);
}

std::string FixedText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the largest double has 309 integer digits
  // A sign, 309 integer digits, the point and six decimals make 317 characters, so the buffer
  // cannot run out and r.ec needs no check.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
  return std::string(buf, r.ptr);
}

std::string ShortestText(double d) {
  return Shortest(d);
}
// Needs its own overload: widened to double, 0.1f would print as 0.10000000149011612 instead of
// 0.1.
std::string ShortestText(float f) {
  return Shortest(f);
}

int64_t ParseInt(std::string_view text, const char* suffix) {
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    // With the "+" gone, from_chars would read the rest of "+-5" as -5, so this pair is refused
    // first.
    if (!t.empty() && t[0] == '-') ThrowParse(text, suffix);
  }
  int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  // Refuses an empty text, a lone "+", trailing characters and values beyond 64 bits, such as
  // "9223372036854775808".
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) ThrowParse(text, suffix);
  return v;
}

float ParseFloat32(std::string_view text, const char* suffix) {
  return ParseFloatAt<float>(text, suffix);
}
double ParseFloat64(std::string_view text, const char* suffix) {
  return ParseFloatAt<double>(text, suffix);
}

void CheckGetIndex(int64_t pos, int64_t size) {
  if (pos < 0) throw std::out_of_range("index out of range [" + std::to_string(pos) + "]");
  if (pos >= size) {
    throw std::out_of_range("Index out of bounds  Index:  " + std::to_string(pos) +
                            " , Size:  " + std::to_string(size) + "\n");
  }
}

// TypedList calls this for set and remove, and CheckGetIndex for get; the two bounds messages
// differ only in the spacing after "bounds".
void CheckSetIndex(int64_t pos, int64_t size) {
  if (pos < 0) throw std::out_of_range("index out of range [" + std::to_string(pos) + "]");
  if (pos >= size) {
    throw std::out_of_range("Index out of bounds Index:  " + std::to_string(pos) +
                            " , Size:  " + std::to_string(size) + "\n");
  }
}

void ThrowTooBig() {
  throw std::length_error("too big size");
}

}  // namespace tessel::list
