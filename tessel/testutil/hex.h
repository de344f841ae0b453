// Test support (header-only, so it stays out of the library): bytes written as hexadecimal text
// such as "01 FF 7A", and back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "tessel/io/data_output.h"

namespace tessel::testutil {

// Bytes from two-digit hexadecimal numbers; the blanks between them are passed over.
inline io::Bytes Hex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  io::Bytes out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The bytes as upper-case two-digit numbers separated by single blanks: "01 FF 7A".
inline std::string ToHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) s += ' ';
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s;
}

// The parts one after the other.
inline io::Bytes Concat(std::initializer_list<io::Bytes> parts) {
  io::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tessel::testutil
