/*
 * Builds access key text from a project code and key bytes, and converts between bytes and
 * hexadecimal. MintAccessKey serializes both values, pads the stream and passes each 8-byte piece
 * through ToString32.
 */
#include "tests/collector/access_key.h"

#include "tessel/io/data_output.h"

namespace collector {

std::string ToString32(int64_t v) {
  if (v >= 0 && v <= 9) return std::string(1, static_cast<char>('0' + v));
  // Negating this value would overflow int64_t, so its text is fixed: 2^63 is 8 times 32^12, an 8
  // followed by twelve zeros.
  if (v == INT64_MIN) return "z8000000000000";
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  uint64_t m = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  std::string digits;
  while (m > 0) {
    digits.insert(digits.begin(), kDigits[m % 32]);
    m /= 32;
  }
  // For example, 10 gives "xa", 32 gives "x10" and -1 gives "z1".
  return (v < 0 ? "z" : "x") + digits;
}

std::string MintAccessKey(int64_t pcode, std::span<const uint8_t> key) {
  tessel::io::DataOutputX out;
  out.WriteDecimal(pcode);
  out.WriteBlob(key);
  Bytes stream = PadTo(out.View(), 8);
  std::string text;
  for (size_t i = 0; i < stream.size(); i += 8) {
    uint64_t piece = 0;
    for (size_t j = 0; j < 8; ++j) piece = (piece << 8) | stream[i + j];
    if (!text.empty()) text += '-';
    // A piece whose top bit is set turns negative in the cast and so gets the "z" form.
    text += ToString32(static_cast<int64_t>(piece));
  }
  return text;
}

std::optional<Bytes> ParseHex(std::string_view hex) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An empty text passes this check and gives empty bytes, not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

}  // namespace collector
