// DataOutputX: the writer of the agent's one binary encoding. Every number is big-endian, signed
// numbers are two's complement, and only the compact forms (Decimal, Blob, the length-prefixed
// forms) carry their own length. The writer appends to one growable buffer that it owns.
//
// A writer is used by one thread at a time. Writing fails only when a wire form cannot hold what
// it is given (WriteError); a prefix never disagrees with the bytes behind it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::io {

using Bytes = std::vector<uint8_t>;

inline constexpr int32_t INT3_MIN_VALUE = -8388608;
inline constexpr int32_t INT3_MAX_VALUE = 8388607;
inline constexpr int64_t LONG5_MIN_VALUE = -549755813888LL;
inline constexpr int64_t LONG5_MAX_VALUE = 549755813887LL;

// Largest payloads the prefixed forms can announce.
inline constexpr size_t kMaxBlobLength = 0x7FFFFFFF;  // Blob, IntBytes: a signed Int length
inline constexpr size_t kMaxShortLength = 0xFFFF;     // TextShortLength, ShortBytes
inline constexpr size_t kMaxArrayCount = 0x7FFF;      // arrays: a signed Short count

class DataOutputX {
 public:
  DataOutputX() = default;
  explicit DataOutputX(size_t reserve) { buffer_.reserve(reserve); }
  // Writes into the given buffer's storage from its start: a caller that hands back what Release
  // gave it reuses the capacity, so a steady stream of items allocates nothing.
  explicit DataOutputX(Bytes buffer) : buffer_(std::move(buffer)) { buffer_.clear(); }

  DataOutputX& WriteByte(uint8_t v) {
    buffer_.push_back(v);
    return *this;
  }
  DataOutputX& WriteBool(bool v) { return WriteByte(v ? 1 : 0); }
  DataOutputX& WriteShort(int16_t v) { return PutBE(static_cast<uint16_t>(v), 2); }
  DataOutputX& WriteUShort(uint16_t v) { return PutBE(v, 2); }
  DataOutputX& WriteInt3(int32_t v) { return PutBE(static_cast<uint32_t>(v), 3); }
  DataOutputX& WriteInt(int32_t v) { return PutBE(static_cast<uint32_t>(v), 4); }
  DataOutputX& WriteLong5(int64_t v) { return PutBE(static_cast<uint64_t>(v), 5); }
  DataOutputX& WriteLong(int64_t v) { return PutBE(static_cast<uint64_t>(v), 8); }
  DataOutputX& WriteFloat(float v);
  DataOutputX& WriteDouble(double v);
  DataOutputX& WriteDecimal(int64_t v);

  // Byte sequences; an empty span stands for the absent sequence too (same bytes).
  DataOutputX& WriteBlob(std::span<const uint8_t> b);
  DataOutputX& WriteIntBytes(std::span<const uint8_t> b);
  DataOutputX& WriteShortBytes(std::span<const uint8_t> b);
  DataOutputX& WriteBytes(std::span<const uint8_t> b) { return Append(b.data(), b.size()); }
  // The sz bytes of b from off on; the part must lie within b (WriteError otherwise).
  DataOutputX& Write(std::span<const uint8_t> b, size_t off, size_t sz);

  DataOutputX& WriteText(std::string_view s) { return WriteBlob(AsBytes(s)); }
  void WriteTextShortLength(std::string_view s);

  void WriteShortArray(std::span<const int16_t> a);
  void WriteIntArray(std::span<const int32_t> a);
  void WriteLongArray(std::span<const int64_t> a);
  void WriteFloatArray(std::span<const float> a);
  void WriteDoubleArray(std::span<const double> a);
  void WriteTextArray(std::span<const std::string> a);

  // Wrap what was written so far: Byte b1, Byte b2, Long l1, Long l2, then the old content as
  // IntBytes. The two names have the same layout.
  void WriteHeader(uint8_t b1, uint8_t b2, int64_t l1, int64_t l2);
  void WriteOneWayHeader(uint8_t b1, uint8_t b2, int64_t l1, int64_t l2) {
    WriteHeader(b1, b2, l1, l2);
  }
  // Byte b1, Byte b2, Long l, Int i1, Int i2, then the old content as IntBytes.
  void WriteSecureHeader(uint8_t b1, uint8_t b2, int64_t l, int32_t i1, int32_t i2);

  // Count of the bytes appended through this writer.
  int64_t Size() const { return static_cast<int64_t>(buffer_.size()); }
  // The bytes written so far (a copy) and a view of them (valid until the next write).
  Bytes ToByteArray() const { return buffer_; }
  std::span<const uint8_t> View() const { return buffer_; }
  // Hands the buffer over and leaves the writer empty.
  Bytes Release() { return std::move(buffer_); }
  // Empties the writer, keeping its capacity for reuse.
  void Clear() { buffer_.clear(); }
  // Drops everything written after the first size bytes (a no-op when fewer were written). Lets a
  // caller undo a partly written item so a failed write leaves nothing behind.
  void Truncate(int64_t size) {
    if (size >= 0 && static_cast<size_t>(size) < buffer_.size()) {
      buffer_.resize(static_cast<size_t>(size));
    }
  }

  static std::span<const uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

 private:
  DataOutputX& PutBE(uint64_t v, int width) {
    uint8_t tmp[8];
    for (int i = width - 1; i >= 0; --i) {
      tmp[i] = static_cast<uint8_t>(v);
      v >>= 8;
    }
    return Append(tmp, static_cast<size_t>(width));
  }
  DataOutputX& Append(const uint8_t* p, size_t n) {
    buffer_.insert(buffer_.end(), p, p + n);
    return *this;
  }
  void CheckArray(size_t n) const;

  Bytes buffer_;
};

// Stand-alone converters: the form of one value as a new byte array, or written into place.
Bytes ToBytesBool(bool v);
Bytes ToBytesShort(int16_t v);
Bytes ToBytesUShort(uint16_t v);
Bytes ToBytesInt3(int32_t v);
Bytes ToBytesInt(int32_t v);
Bytes ToBytesLong5(int64_t v);
Bytes ToBytesLong(int64_t v);
Bytes ToBytesFloat(float v);
Bytes ToBytesDouble(double v);

// Write the form of v into buf at off; the room must be there (WriteError otherwise).
void SetBytesShort(std::span<uint8_t> buf, size_t off, int16_t v);
void SetBytesInt3(std::span<uint8_t> buf, size_t off, int32_t v);
void SetBytesInt(std::span<uint8_t> buf, size_t off, int32_t v);
void SetBytesLong5(std::span<uint8_t> buf, size_t off, int64_t v);
void SetBytesLong(std::span<uint8_t> buf, size_t off, int64_t v);
// Copies all of src into dest from pos on and returns dest; dest must have room.
std::span<uint8_t> SetBytes(std::span<uint8_t> dest, size_t pos, std::span<const uint8_t> src);

}  // namespace tessel::io
