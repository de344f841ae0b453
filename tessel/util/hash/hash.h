// Text hashes: the 32-bit hash (standard CRC-32 read as a signed number) that picks buckets and
// names texts on the wire, and the 64-bit variant on the same table used for tag hashes and
// multi-transaction ids. Both are pure functions of their input bytes; neither allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tessel::hash {

// CRC-32/ISO-HDLC of the bytes, read as a signed 32-bit number. Empty input gives 0.
int32_t Hash(const void* data, size_t size);
inline int32_t Hash(std::span<const uint8_t> bytes) {
  return Hash(bytes.data(), bytes.size());
}
inline int32_t HashStr(std::string_view text) {
  return Hash(text.data(), text.size());
}

// The 64-bit variant: each table entry is sign-extended to 64 bits before it is mixed in, so the
// result is not any published CRC-64. Empty input gives 0.
int64_t Hash64(const void* data, size_t size);
inline int64_t Hash64(std::span<const uint8_t> bytes) {
  return Hash64(bytes.data(), bytes.size());
}
inline int64_t Hash64Str(std::string_view text) {
  return Hash64(text.data(), text.size());
}

// The key hash that the chained tables store for a 32-bit text hash: sign-extended to 64 bits
// and read as unsigned.
inline uint64_t TableHash(int32_t h) {
  return static_cast<uint64_t>(static_cast<int64_t>(h));
}

}  // namespace tessel::hash
