#include "tessel/util/hexa32/hexa32.h"

#include <limits>

#include "tessel/util/stringutil/stringutil.h"

namespace tessel::hexa32 {
namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kMostNegative = "z8000000000000";

uint64_t DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint64_t>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<uint64_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<uint64_t>(c - 'A' + 10);
  return 0;
}

// The digits as a magnitude, 0 when it would pass the largest signed value. The check comes
// before each step, on unsigned numbers, so nothing overflows.
int64_t Magnitude(std::string_view digits) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : digits) {
    const uint64_t d = DigitValue(c);
    if (v > (kMax - d) / 32) return 0;
    v = v * 32 + d;
  }
  return static_cast<int64_t>(v);
}

}  // namespace

std::string ToString32(int64_t v) {
  if (v >= 0 && v < 10) return std::string(1, static_cast<char>('0' + v));
  if (v == std::numeric_limits<int64_t>::min()) return std::string(kMostNegative);
  uint64_t m = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  char buf[16];  // a prefix and at most 13 digits
  char* p = buf + sizeof(buf);
  do {
    *--p = kDigits[m % 32];
    m /= 32;
  } while (m != 0);
  *--p = v < 0 ? MINUS : PLUS;
  return std::string(p, buf + sizeof(buf));
}

int64_t ToLong32(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == PLUS) return Magnitude(s.substr(1));
  if (s[0] == MINUS) {
    if (s == kMostNegative) return std::numeric_limits<int64_t>::min();
    return -Magnitude(s.substr(1));
  }
  return stringutil::ParseInt64(s);
}

}  // namespace tessel::hexa32
