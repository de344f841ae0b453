// I2 and I3: map keys of two or three signed 32-bit numbers (pairs and triples of text hashes in
// the statistics tables: domains, logins and referers; outgoing calls by host and port, or by URL,
// host and port). Their byte form is the numbers as Ints, in field order.
//
// A key is shared with the map that holds it, so it must not change while it is in a map. Keys
// carry no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tessel/io/data_output.h"
#include "tessel/util/hmap/linked_map.h"

namespace tessel::variable {

class I2 final : public hmap::LinkedKey {
 public:
  I2() = default;
  I2(int32_t v1, int32_t v2) : V1(v1), V2(v2) {}

  // 31 * V2 + V1 + 961 wrapping on 32 bits, then sign-extended to 64 bits.
  uint64_t Hash() const override;
  // Field equality. Raises std::invalid_argument for a key that is not an I2.
  bool Equals(const hmap::LinkedKey& other) const override;
  // As above; false for an absent other.
  bool Equals(const hmap::LinkedKey* other) const { return other != nullptr && Equals(*other); }
  // By V1, then V2: -1, 0 or 1.
  int CompareTo(const I2& other) const;
  // "[ V1 , V2 ]".
  std::string ToString() const override;

  // 8 bytes: V1, V2 as Ints.
  io::Bytes ToBytes() const;
  // Sets the fields from the layout of ToBytes and returns this key; fewer than 8 bytes raise a
  // ReadError and leave the key unchanged. Bytes after the eighth are ignored.
  I2& ToObject(std::span<const uint8_t> bytes);

  int32_t V1 = 0;
  int32_t V2 = 0;
};

class I3 final : public hmap::LinkedKey {
 public:
  I3() = default;
  I3(int32_t v1, int32_t v2, int32_t v3) : V1(v1), V2(v2), V3(v3) {}

  // 31 * (31 * V1 + V2) + V3 + 29791 wrapping on 32 bits, then sign-extended to 64 bits.
  uint64_t Hash() const override;
  // Field equality. Raises std::invalid_argument for a key that is not an I3.
  bool Equals(const hmap::LinkedKey& other) const override;
  bool Equals(const hmap::LinkedKey* other) const { return other != nullptr && Equals(*other); }
  // By V1, V2, then V3: -1, 0 or 1.
  int CompareTo(const I3& other) const;
  // "[ V1 , V2 , V3 ]".
  std::string ToString() const override;

  // 12 bytes: V1, V2, V3 as Ints.
  io::Bytes ToBytes() const;
  // Fewer than 12 bytes raise a ReadError and leave the key unchanged.
  I3& ToObject(std::span<const uint8_t> bytes);

  int32_t V1 = 0;
  int32_t V2 = 0;
  int32_t V3 = 0;
};

std::shared_ptr<I2> NewI2(int32_t v1, int32_t v2);
std::shared_ptr<I3> NewI3(int32_t v1, int32_t v2, int32_t v3);

}  // namespace tessel::variable
