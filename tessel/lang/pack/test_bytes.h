// Byte helpers for the pack tests: hexadecimal texts such as "00 50 00" to bytes and back.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "tessel/io/data_output.h"

namespace tessel::pack::testing {

inline io::Bytes Hex(const std::string& hex) {
  io::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", b[i]);
    s += buf;
  }
  return s;
}

// The body bytes after a short-form header of Pcode 0 (a Decimal 00, Int Oid, Long Time).
inline constexpr size_t kShortHeaderZeroPcode = 13;

}  // namespace tessel::pack::testing
