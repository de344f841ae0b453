/*
 * Implements tuples of two and three 32-bit integers that serve as keys of linked hash maps. Hash
 * and Equals cover the same fields, so equal tuples hash alike. ToBytes writes the fields in
 * order, four bytes each, and ToObject picks them up at those offsets.
 */
#include "tessel/lang/variable/int_tuple.h"

#include <stdexcept>

#include "tessel/io/data_input.h"
#include "tessel/io/io_error.h"

namespace tessel::variable {
namespace {

// A 32-bit result (computed unsigned, so it wraps) widened with its sign.
uint64_t Widen(uint32_t h) {
  // The step through int32_t makes the sign fill the upper half: 0xFFFFFFFF becomes sixteen F
  // digits, not eight.
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(h)));
}

// Hash arithmetic goes through here because signed overflow is undefined, while unsigned wraps.
uint32_t U(int32_t v) {
  return static_cast<uint32_t>(v);
}

// Compares instead of subtracting, since INT32_MIN - 1 would overflow.
int Order(int32_t a, int32_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// A key of another type throws rather than comparing unequal, so one map must not mix key types.
template <typename K>
const K& SameKind(const hmap::LinkedKey& other, const char* name) {
  const K* k = dynamic_cast<const K*>(&other);
  if (k == nullptr) throw std::invalid_argument(std::string(name) + ".Equals: key of another type");
  return *k;
}

// Runs before any field is assigned, so short input leaves the tuple unchanged. Extra bytes are
// ignored.
void NeedBytes(std::span<const uint8_t> bytes, size_t n, const char* name) {
  if (bytes.size() < n) {
    throw io::ReadError(std::string(name) + ".ToObject: " + std::to_string(bytes.size()) +
                        " bytes, need " + std::to_string(n));
  }
}

}  // namespace

uint64_t I2::Hash() const {
  // V2 takes the factor here, not V1: (1, 2) gives 62 + 1 + 961 = 1024.
  return Widen(31u * U(V2) + U(V1) + 961u);
}

bool I2::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const I2& o = SameKind<I2>(other, "I2");
  return V1 == o.V1 && V2 == o.V2;
}

int I2::CompareTo(const I2& other) const {
  const int c = Order(V1, other.V1);
  return c != 0 ? c : Order(V2, other.V2);
}

std::string I2::ToString() const {
  return "[ " + std::to_string(V1) + " , " + std::to_string(V2) + " ]";
}

io::Bytes I2::ToBytes() const {
  io::DataOutputX out(8);
  out.WriteInt(V1).WriteInt(V2);
  return out.Release();
}

I2& I2::ToObject(std::span<const uint8_t> bytes) {
  NeedBytes(bytes, 8, "I2");
  V1 = io::ToInt(bytes, 0);
  V2 = io::ToInt(bytes, 4);
  return *this;
}

uint64_t I3::Hash() const {
  // V1 weighs most here: (1, 2, 3) gives 31 * 33 + 3 + 29791 = 30817.
  return Widen(31u * (31u * U(V1) + U(V2)) + U(V3) + 29791u);
}

bool I3::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const I3& o = SameKind<I3>(other, "I3");
  return V1 == o.V1 && V2 == o.V2 && V3 == o.V3;
}

int I3::CompareTo(const I3& other) const {
  // The first differing field decides.
  int c = Order(V1, other.V1);
  if (c == 0) c = Order(V2, other.V2);
  return c != 0 ? c : Order(V3, other.V3);
}

std::string I3::ToString() const {
  return "[ " + std::to_string(V1) + " , " + std::to_string(V2) + " , " + std::to_string(V3) + " ]";
}

io::Bytes I3::ToBytes() const {
  io::DataOutputX out(12);
  out.WriteInt(V1).WriteInt(V2).WriteInt(V3);
  return out.Release();
}

I3& I3::ToObject(std::span<const uint8_t> bytes) {
  NeedBytes(bytes, 12, "I3");
  V1 = io::ToInt(bytes, 0);
  V2 = io::ToInt(bytes, 4);
  V3 = io::ToInt(bytes, 8);
  return *this;
}

std::shared_ptr<I2> NewI2(int32_t v1, int32_t v2) {
  return std::make_shared<I2>(v1, v2);
}
std::shared_ptr<I3> NewI3(int32_t v1, int32_t v2, int32_t v3) {
  return std::make_shared<I3>(v1, v2, v3);
}

}  // namespace tessel::variable
