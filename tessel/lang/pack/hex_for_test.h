// Test helper: bytes from a text of two-digit hexadecimal numbers separated by single blanks
// ("01 FF 7A").
#pragma once

#include <string>

#include "tessel/io/data_output.h"

namespace tessel::pack {

inline io::Bytes HexBytes(const std::string& hex) {
  io::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline io::Bytes Concat(std::initializer_list<io::Bytes> parts) {
  io::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tessel::pack
