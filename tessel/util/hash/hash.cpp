#include "tessel/util/hash/hash.h"

#include <zlib.h>

#include <array>

namespace tessel::hash {
namespace {

// The CRC-32 table with every entry sign-extended to 64 bits, built once from zlib's table.
std::array<uint64_t, 256> MakeTable64() {
  std::array<uint64_t, 256> t{};
  const auto* crc = get_crc_table();
  for (size_t i = 0; i < t.size(); ++i) {
    t[i] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(crc[i])));
  }
  return t;
}

const std::array<uint64_t, 256>& Table64() {
  static const std::array<uint64_t, 256> table = MakeTable64();
  return table;
}

}  // namespace

int32_t Hash(const void* data, size_t size) {
  // zlib's crc32 is the standard reflected CRC-32 (pre- and post-inverted); it takes at most
  // uInt bytes per call, so long inputs are fed in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(data);
  while (size > 0) {
    const uInt n = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
    crc = crc32(crc, p, n);
    p += n;
    size -= n;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(crc));
}

int64_t Hash64(const void* data, size_t size) {
  const auto& table = Table64();
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t a = ~uint64_t{0};
  for (size_t i = 0; i < size; ++i) {
    a = table[(a ^ p[i]) & 0xFF] ^ (a >> 8);
  }
  return static_cast<int64_t>(~a);
}

}  // namespace tessel::hash
