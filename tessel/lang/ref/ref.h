// BYTE and INT: mutable cells of a byte and of a signed 64-bit number, kept as values of maps (the
// active-transaction meter counts in INT cells under POID and PKIND keys) or passed to a function
// that accumulates into them. Callers read and write Value directly; cells carry no lock.
//
// The names live in tessel::ref; they do not clash with the Windows typedefs of the same names as
// long as they are used qualified.
#pragma once

#include <cstdint>
#include <memory>

namespace tessel::ref {

class BYTE {
 public:
  // The value itself (0 to 255).
  int32_t HashCode() const { return Value; }
  // True when other is present and holds the same value.
  bool Equals(const BYTE* other) const { return other != nullptr && other->Value == Value; }

  uint8_t Value = 0;
};

class INT {
 public:
  // The low 32 bits of the value.
  int32_t HashCode() const { return static_cast<int32_t>(static_cast<uint32_t>(Value)); }
  // True when other is present and holds the same value.
  bool Equals(const INT* other) const { return other != nullptr && other->Value == Value; }

  int64_t Value = 0;
};

inline std::shared_ptr<BYTE> NewBYTE() {
  return std::make_shared<BYTE>();
}
inline std::shared_ptr<INT> NewINT() {
  return std::make_shared<INT>();
}

}  // namespace tessel::ref
