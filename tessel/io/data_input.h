// DataInputX: the reader of the binary encoding, over a byte buffer (not copied) or over a
// connection. It performs the same sequence of reads as the writer performed writes.
//
// Buffer reader: a read asked for more bytes than remain returns what is left followed by zero
// bytes; a read that finds no byte left fails with "NC003-01 Read Error size=%d, err=EOF, ".
// Input reaches these readers from datagrams and the network, so the zero fill is bounded: a read
// announcing more than kZeroFillSlack bytes beyond what remains fails the same way and allocates
// nothing. Counts of arrays never reserve memory ahead of the data.
//
// Connection reader: reads until every requested byte arrived; a connection error fails with
// "NC003 Read Error size=%d, left=%d, elapsed=%d, err=%s,".
//
// Failures are ReadError exceptions; after one the reader's position stays where the failing read
// left it. A reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessel/io/connection.h"
#include "tessel/io/data_output.h"

namespace tessel::io {

// How far past the end of its buffer a read may zero-fill before it counts as exhausted.
inline constexpr int64_t kZeroFillSlack = 64 * 1024;

class DataInputX {
 public:
  // Reads over buf without copying; the bytes must outlive the reader.
  explicit DataInputX(std::span<const uint8_t> buf) : data_(buf.data()), bufsize_(buf.size()) {}
  // Reads from conn, which stays owned by the caller.
  explicit DataInputX(Connection* conn) : conn_(conn) {}

  uint8_t ReadByte() {
    if (conn_ == nullptr && pos_ < bufsize_) {
      Count(1);
      return data_[pos_++];
    }
    return static_cast<uint8_t>(ReadSlow(1, false));
  }
  bool ReadBool() { return ReadByte() == 1; }
  int16_t ReadShort() { return static_cast<int16_t>(ReadBE(2)); }
  uint16_t ReadUShort() { return static_cast<uint16_t>(ReadBE(2)); }
  uint16_t ReadUnsignedShort() { return ReadUShort(); }
  int32_t ReadInt3();
  int32_t ReadInt() { return static_cast<int32_t>(ReadBE(4)); }
  uint32_t ReadUnsignedInt() { return static_cast<uint32_t>(ReadBE(4)); }
  int64_t ReadLong5();
  int64_t ReadLong() { return static_cast<int64_t>(ReadBE(8)); }
  float ReadFloat();
  double ReadDouble();
  int64_t ReadDecimal() { return ReadDecimalLen(ReadByte()); }
  // A Decimal whose tag the caller already read: only the value bytes follow.
  int64_t ReadDecimalLen(uint8_t tag);

  Bytes ReadBlob();
  // A Blob (a Text: a Blob of UTF-8, not checked) from input that arrives from the network or
  // from extensions. Unlike ReadBlob, which zero-fills a length that runs past the end, a length
  // longer than the bytes a buffer reader still holds raises ReadError
  // "<what> blob length N exceeds the L bytes left" before anything is allocated for it, so a
  // forged prefix cannot size an allocation ahead of the data. A connection reader reports
  // nothing available and takes its bytes as they arrive.
  Bytes ReadBlobBounded(const char* what);
  std::string ReadTextBounded(const char* what);
  Bytes ReadIntBytes();
  // An Int length L, then L bytes; L < 0 or L > max fails with
  // "read byte is overflowed max:%d len: %d".
  Bytes ReadIntBytesLimit(int32_t max);
  Bytes ReadShortBytes();
  Bytes ReadBytes(int64_t n);
  std::string ReadText();
  std::string ReadTextShortLength();
  // ReadTextShortLength into out, reusing its capacity: a reader that decodes many messages into
  // the same records allocates only when a text outgrows what its field held before.
  void ReadTextShortLengthInto(std::string& out);

  std::vector<int16_t> ReadShortArray();
  std::vector<int32_t> ReadIntArray();
  std::vector<int64_t> ReadLongArray();
  std::vector<float> ReadFloatArray();
  std::vector<double> ReadDoubleArray();
  std::vector<std::string> ReadTextArray();
  std::vector<int64_t> ReadDecimalArray();
  // Each element cut to its low 32 bits.
  std::vector<int32_t> ReadDecimalArrayInt();

  int16_t ReadShortLittle() { return static_cast<int16_t>(ReadLE(2)); }
  int32_t ReadIntLittle() { return static_cast<int32_t>(ReadLE(4)); }
  uint32_t ReadUintLittle() { return static_cast<uint32_t>(ReadLE(4)); }
  uint16_t ReadUnsignedShortLittle() { return static_cast<uint16_t>(ReadLE(2)); }

  // Unread bytes of a buffer reader: the buffer size minus the bytes requested so far, so it is
  // negative after a read that ran past the end. Always 0 for a connection reader.
  int64_t Available() const { return conn_ ? 0 : static_cast<int64_t>(bufsize_) - offset_; }
  // Bytes requested so far (not necessarily delivered).
  int64_t Offset() const { return offset_; }

 private:
  // Reads n bytes into dst with the zero-fill and failure rules; the core of every read.
  void ReadInto(uint8_t* dst, int64_t n);
  // ReadBytes into any byte container (Bytes, std::string), so texts are read without a copy.
  template <typename Out>
  Out ReadSized(int64_t n);
  // offset_ += n, held at INT64_MAX instead of overflowing on absurd requested lengths.
  void Count(int64_t n) { offset_ = n > INT64_MAX - offset_ ? INT64_MAX : offset_ + n; }
  // Fixed-width numbers: decoded in place while the buffer holds them, else through ReadInto.
  uint64_t ReadBE(int width) {
    if (conn_ == nullptr && bufsize_ - pos_ >= static_cast<size_t>(width)) {
      uint64_t v = 0;
      for (int i = 0; i < width; ++i) v = (v << 8) | data_[pos_ + static_cast<size_t>(i)];
      pos_ += static_cast<size_t>(width);
      Count(width);
      return v;
    }
    return ReadSlow(width, false);
  }
  uint64_t ReadLE(int width) { return ReadSlow(width, true); }
  uint64_t ReadSlow(int width, bool little);
  int16_t ReadCount();
  // The length prefix of a Blob, checked against what a buffer reader still holds.
  int64_t ReadBoundedLength(const char* what);

  const uint8_t* data_ = nullptr;
  size_t bufsize_ = 0;
  size_t pos_ = 0;
  int64_t offset_ = 0;
  Connection* conn_ = nullptr;
};

// Stand-alone decoders of one form at buf[pos]; too few bytes from pos on raises ReadError.
int16_t ToShort(std::span<const uint8_t> buf, size_t pos);
uint16_t ToUShort(std::span<const uint8_t> buf, size_t pos);
int32_t ToInt3(std::span<const uint8_t> buf, size_t pos);
int32_t ToInt(std::span<const uint8_t> buf, size_t pos);
uint32_t ToUint(std::span<const uint8_t> buf, size_t pos);
int64_t ToLong5(std::span<const uint8_t> buf, size_t pos);
int64_t ToLong(std::span<const uint8_t> buf, size_t pos);
float ToFloat(std::span<const uint8_t> buf, size_t pos);
double ToDouble(std::span<const uint8_t> buf, size_t pos);
int16_t ToShortLittle(std::span<const uint8_t> buf, size_t pos);
int32_t ToIntLittle(std::span<const uint8_t> buf, size_t pos);
uint32_t ToUintLittle(std::span<const uint8_t> buf, size_t pos);

}  // namespace tessel::io
