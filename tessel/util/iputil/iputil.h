// IPv4 addresses between text and bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tessel::iputil {

// The four bytes of a dotted text, first part first. A text that does not split at "." into
// exactly four parts (the empty text too) gives four zero bytes; a part that is not a decimal
// number gives 0, and a number is kept modulo 256 ("256" gives 0).
std::array<uint8_t, 4> ToBytes(std::string_view text);

// The bytes as a signed 32-bit number, the first byte most significant.
inline int32_t ToInt(const std::array<uint8_t, 4>& b) {
  return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                              (uint32_t{b[2]} << 8) | uint32_t{b[3]});
}

}  // namespace tessel::iputil
