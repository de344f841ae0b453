/*
 * Encodes values in the form DataInputX reads: big-endian numbers, length-prefixed blobs and
 * texts, and counted arrays. The member functions append to buffer_, and the two header functions
 * wrap what has been gathered there, so they come after the body is written. Sizes are checked
 * before the first byte of an item goes out, so a refused item leaves the buffer as it was. The
 * free functions build separate byte strings or overwrite bytes inside a span of fixed size.
 */
#include "tessel/io/data_output.h"

#include <bit>
#include <cstring>

#include "tessel/io/io_error.h"

namespace tessel::io {
namespace {

// Fills from the last byte backwards and takes only the low width bytes of v; higher bits are
// dropped without an error.
void PutBE(uint8_t* dst, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    dst[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

Bytes BE(uint64_t v, int width) {
  Bytes b(static_cast<size_t>(width));
  PutBE(b.data(), v, width);
  return b;
}

void SetBE(std::span<uint8_t> buf, size_t off, uint64_t v, int width) {
  if (off > buf.size() || buf.size() - off < static_cast<size_t>(width)) {
    throw WriteError("set bytes out of range: off=" + std::to_string(off) +
                     " width=" + std::to_string(width) + " size=" + std::to_string(buf.size()));
  }
  PutBE(buf.data() + off, v, width);
}

}  // namespace

DataOutputX& DataOutputX::WriteFloat(float v) {
  // The bit pattern is sent, not a converted number, so -0.0 and NaN bits survive.
  return WriteInt(static_cast<int32_t>(std::bit_cast<uint32_t>(v)));
}

DataOutputX& DataOutputX::WriteDouble(double v) {
  return WriteLong(static_cast<int64_t>(std::bit_cast<uint64_t>(v)));
}

DataOutputX& DataOutputX::WriteDecimal(int64_t v) {
  // Tag byte, then the value in as few big-endian bytes as its range needs: the bits of v
  // without its redundant sign bits, plus one sign bit, rounded up to bytes; 6 and 7 become 8.
  if (v == 0) return WriteByte(0);
  // The XOR turns a negative v into ~v, so both signs are measured alike. 127 and -128 both give
  // 127, 8 bits and one byte; 128 needs 9 bits and so two bytes.
  const uint64_t magnitude = static_cast<uint64_t>(v ^ (v >> 63));
  const int bits = 65 - std::countl_zero(magnitude);
  int width = (bits + 7) / 8;
  if (width > 5) width = 8;
  // All eight bytes big-endian behind one spare byte; the tag goes right before the low
  // `width` of them, so one copy appends tag and value.
  uint8_t tmp[9];
  const uint64_t be = __builtin_bswap64(static_cast<uint64_t>(v));
  std::memcpy(tmp + 1, &be, 8);
  // For 300 the width is 2 and start is 6: the tag overwrites tmp[6], which held only a redundant
  // sign byte, and tmp[7] and tmp[8] hold 01 2C. Three bytes go out, 02 01 2C.
  const size_t start = 8 - static_cast<size_t>(width);
  tmp[start] = static_cast<uint8_t>(width);
  return Append(tmp + start, static_cast<size_t>(width) + 1);
}

DataOutputX& DataOutputX::WriteBlob(std::span<const uint8_t> b) {
  const size_t n = b.size();
  if (n == 0) return WriteByte(0);
  // 254 and 255 are taken as markers for the longer prefixes, so 253 is the largest length that
  // fits in the tag.
  if (n <= 253) {
    WriteByte(static_cast<uint8_t>(n));
  } else if (n <= 65535) {
    WriteByte(255);
    WriteUShort(static_cast<uint16_t>(n));
  } else if (n <= kMaxBlobLength) {
    WriteByte(254);
    WriteInt(static_cast<int32_t>(n));
  } else {
    throw WriteError("blob too long: " + std::to_string(n));
  }
  return Append(b.data(), n);
}

DataOutputX& DataOutputX::WriteIntBytes(std::span<const uint8_t> b) {
  if (b.size() > kMaxBlobLength)
    throw WriteError("int bytes too long: " + std::to_string(b.size()));
  WriteInt(static_cast<int32_t>(b.size()));
  return Append(b.data(), b.size());
}

DataOutputX& DataOutputX::WriteShortBytes(std::span<const uint8_t> b) {
  if (b.size() > kMaxShortLength) {
    throw WriteError("short bytes too long: " + std::to_string(b.size()));
  }
  WriteUShort(static_cast<uint16_t>(b.size()));
  return Append(b.data(), b.size());
}

DataOutputX& DataOutputX::Write(std::span<const uint8_t> b, size_t off, size_t sz) {
  // Written as a subtraction so that off + sz cannot overflow. off equal to the size is accepted
  // when sz is 0.
  if (off > b.size() || b.size() - off < sz) {
    throw WriteError("write out of range: off=" + std::to_string(off) +
                     " count=" + std::to_string(sz) + " size=" + std::to_string(b.size()));
  }
  return Append(b.data() + off, sz);
}

void DataOutputX::WriteTextShortLength(std::string_view s) {
  if (s.size() > kMaxShortLength) throw WriteError("text too long: " + std::to_string(s.size()));
  WriteUShort(static_cast<uint16_t>(s.size()));
  Append(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The array writers call this before the count goes out. The count is cast to int16_t and
// ReadCount refuses negative ones, so kMaxArrayCount must not exceed 32767.
void DataOutputX::CheckArray(size_t n) const {
  if (n > kMaxArrayCount) throw WriteError("array too long: " + std::to_string(n));
}

void DataOutputX::WriteShortArray(std::span<const int16_t> a) {
  CheckArray(a.size());
  WriteShort(static_cast<int16_t>(a.size()));
  for (auto v : a) WriteShort(v);
}

void DataOutputX::WriteIntArray(std::span<const int32_t> a) {
  CheckArray(a.size());
  WriteShort(static_cast<int16_t>(a.size()));
  for (auto v : a) WriteInt(v);
}

void DataOutputX::WriteLongArray(std::span<const int64_t> a) {
  CheckArray(a.size());
  WriteShort(static_cast<int16_t>(a.size()));
  for (auto v : a) WriteLong(v);
}

void DataOutputX::WriteFloatArray(std::span<const float> a) {
  CheckArray(a.size());
  WriteShort(static_cast<int16_t>(a.size()));
  for (auto v : a) WriteFloat(v);
}

void DataOutputX::WriteDoubleArray(std::span<const double> a) {
  CheckArray(a.size());
  WriteShort(static_cast<int16_t>(a.size()));
  for (auto v : a) WriteDouble(v);
}

void DataOutputX::WriteTextArray(std::span<const std::string> a) {
  CheckArray(a.size());
  // Refuse before writing anything, so a failure never leaves a count without its elements.
  for (const auto& v : a) {
    if (v.size() > kMaxBlobLength) throw WriteError("text too long: " + std::to_string(v.size()));
  }
  WriteShort(static_cast<int16_t>(a.size()));
  for (const auto& v : a) WriteText(v);
}

// Puts a header in front of everything written so far: the old contents are moved out, the buffer
// starts again with the header fields, and the body follows behind its four-byte length. A second
// call would wrap the first header as part of the body.
void DataOutputX::WriteHeader(uint8_t b1, uint8_t b2, int64_t l1, int64_t l2) {
  if (buffer_.size() > kMaxBlobLength) throw WriteError("header body too long");
  Bytes body = std::move(buffer_);
  // A moved-from container has no guaranteed contents, so it is replaced by an empty one before
  // writing.
  buffer_ = Bytes();
  // 22 is the header's size: 1 + 1 + 8 + 8 for the fields and 4 for the body length.
  buffer_.reserve(body.size() + 22);
  WriteByte(b1).WriteByte(b2).WriteLong(l1).WriteLong(l2);
  WriteIntBytes(body);
}

void DataOutputX::WriteSecureHeader(uint8_t b1, uint8_t b2, int64_t l, int32_t i1, int32_t i2) {
  if (buffer_.size() > kMaxBlobLength) throw WriteError("header body too long");
  Bytes body = std::move(buffer_);
  buffer_ = Bytes();
  // The same 22 bytes as in WriteHeader, here as 1 + 1 + 8 + 4 + 4 plus the length's 4.
  buffer_.reserve(body.size() + 22);
  WriteByte(b1).WriteByte(b2).WriteLong(l).WriteInt(i1).WriteInt(i2);
  WriteIntBytes(body);
}

Bytes ToBytesBool(bool v) {
  return Bytes{static_cast<uint8_t>(v ? 1 : 0)};
}
Bytes ToBytesShort(int16_t v) {
  return BE(static_cast<uint16_t>(v), 2);
}
Bytes ToBytesUShort(uint16_t v) {
  return BE(v, 2);
}
// Keeps the low 24 bits, so only -8388608 to 8388607 come back unchanged through ToInt3. -2 is
// stored as FF FF FE.
Bytes ToBytesInt3(int32_t v) {
  return BE(static_cast<uint32_t>(v), 3);
}
Bytes ToBytesInt(int32_t v) {
  return BE(static_cast<uint32_t>(v), 4);
}
// Keeps the low 40 bits; ToLong5 restores values from -2^39 to 2^39 - 1.
Bytes ToBytesLong5(int64_t v) {
  return BE(static_cast<uint64_t>(v), 5);
}
Bytes ToBytesLong(int64_t v) {
  return BE(static_cast<uint64_t>(v), 8);
}
Bytes ToBytesFloat(float v) {
  return BE(std::bit_cast<uint32_t>(v), 4);
}
Bytes ToBytesDouble(double v) {
  return BE(std::bit_cast<uint64_t>(v), 8);
}

// The SetBytes functions overwrite in place and never grow buf; a value that does not fit whole
// raises WriteError with buf unchanged.
void SetBytesShort(std::span<uint8_t> buf, size_t off, int16_t v) {
  SetBE(buf, off, static_cast<uint16_t>(v), 2);
}
void SetBytesInt3(std::span<uint8_t> buf, size_t off, int32_t v) {
  SetBE(buf, off, static_cast<uint32_t>(v), 3);
}
void SetBytesInt(std::span<uint8_t> buf, size_t off, int32_t v) {
  SetBE(buf, off, static_cast<uint32_t>(v), 4);
}
void SetBytesLong5(std::span<uint8_t> buf, size_t off, int64_t v) {
  SetBE(buf, off, static_cast<uint64_t>(v), 5);
}
void SetBytesLong(std::span<uint8_t> buf, size_t off, int64_t v) {
  SetBE(buf, off, static_cast<uint64_t>(v), 8);
}

std::span<uint8_t> SetBytes(std::span<uint8_t> dest, size_t pos, std::span<const uint8_t> src) {
  if (pos > dest.size() || dest.size() - pos < src.size()) {
    throw WriteError("set bytes out of range: pos=" + std::to_string(pos) + " count=" +
                     std::to_string(src.size()) + " size=" + std::to_string(dest.size()));
  }
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  // src and dest must not overlap.
  if (!src.empty()) std::memcpy(dest.data() + pos, src.data(), src.size());
  return dest;
}

}  // namespace tessel::io
