/*
 * Draws 16 random bytes, forces the version and variant bits, and writes them as hyphenated
 * hexadecimal text.
 */
#include "tessel/util/uuidutil/uuidutil.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace tessel::uuidutil {

bool internal::SystemRandom(void* out, size_t size) {
  auto* p = static_cast<uint8_t*>(out);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from where it stopped.
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string internal::GenerateWith(RandomFill fill) {
  uint8_t b[16];
  if (!fill(b, sizeof b)) return "";
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10 (RFC 4122)
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(36, '-');
  size_t pos = 0;
  for (size_t i = 0; i < sizeof b; ++i) {
    // The text starts as all hyphens, so a group boundary is just stepped over: byte 4 meets pos 8
    // and writes at 9 and 10.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
    text[pos++] = kHex[b[i] >> 4];
    text[pos++] = kHex[b[i] & 0x0F];
  }
  return text;
}

std::string Generate() {
  return internal::GenerateWith(internal::SystemRandom);
}

}  // namespace tessel::uuidutil
