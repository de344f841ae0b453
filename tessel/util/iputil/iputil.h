// IPv4 addresses as text, bytes and 32-bit numbers (the first part of the dotted text is the
// number's most significant byte), and the host's addresses.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessel::iputil {

// "0.0.0.0" for no bytes; else the first four bytes in dotted decimal. Fewer than four bytes are
// read as far as they go, the missing ones as 0.
std::string ToString(std::span<const uint8_t> bytes);
// The number's four bytes, most significant first, as ToString writes them.
std::string ToStringInt(int32_t ip);
std::string ToStringFrInt(int32_t ip);
// Four bytes of a dotted text: not four parts (or empty) gives four zeros; a part that is not a
// decimal integer gives 0; a value is kept modulo 256 ("256" gives 0, "-1" gives 255).
std::array<uint8_t, 4> ToBytes(std::string_view text);

// The addresses (IPv4 and IPv6) of every interface that is up, loopback addresses left out, in
// the order of the interfaces (by index) and of their addresses, joined by ","; "" when the
// interfaces cannot be listed.
std::string GetIPsToString();

}  // namespace tessel::iputil
