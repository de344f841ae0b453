// Access keys as the collection server hands them out: the project code as a Decimal and the key
// bytes as a Blob, zero-padded to whole 8-byte pieces, each piece read as a signed big-endian
// 64-bit number and written in the base-32 number text, the pieces joined by "-".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tests/collector/cipher.h"

namespace collector {

// The base-32 number text: "0".."9" for 0 to 9, "x" and the base-32 digits (0-9, a-v) from 10
// up, "z" and the digits of the magnitude below 0, "z8000000000000" for the most negative value.
std::string ToString32(int64_t v);

std::string MintAccessKey(int64_t pcode, std::span<const uint8_t> key);

// Two hexadecimal digits per byte (either case, no separators); nullopt for anything else.
std::optional<Bytes> ParseHex(std::string_view hex);
std::string ToHex(std::span<const uint8_t> bytes);

}  // namespace collector
