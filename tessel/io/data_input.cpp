/*
 * Decodes numbers, length-prefixed byte strings and arrays from a buffer or a connection.
 * Fixed-width reads the header cannot serve in place go through ReadSlow to ReadInto, while
 * strings and blobs go through ReadSized, which bounds its allocation first. Two counters move
 * along: pos_ marks the bytes consumed from the buffer and stops at its end, offset_ adds up the
 * bytes requested and may pass it. The free functions at the end decode at a given position,
 * without reader state or zero fill.
 */
#include "tessel/io/data_input.h"

#include <bit>
#include <cstring>

#include "tessel/io/io_error.h"

namespace tessel::io {
namespace {

[[noreturn]] void Exhausted(int64_t n, const char* err) {
  throw ReadError("NC003-01 Read Error size=" + std::to_string(n) + ", err=" + err + ", ");
}

uint64_t DecodeBE(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

uint64_t DecodeLE(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Sign-extends the low `bits` bits of v.
int64_t SignExtend(uint64_t v, int bits) {
  // m is the sign bit: flipping it and subtracting it again leaves positive values alone and
  // lowers negative ones by 2^bits. With 24 bits, 0xFFFFFE becomes 0x7FFFFE, and minus 0x800000
  // that is -2.
  const uint64_t m = uint64_t{1} << (bits - 1);
  v &= (m << 1) - 1;
  return static_cast<int64_t>((v ^ m) - m);
}

const uint8_t* At(std::span<const uint8_t> buf, size_t pos, size_t width) {
  // Comparing pos first keeps the subtraction from wrapping, and subtracting instead of adding
  // width keeps a huge pos from overflowing past the check.
  if (pos > buf.size() || buf.size() - pos < width) {
    throw ReadError("convert out of range: pos=" + std::to_string(pos) +
                    " width=" + std::to_string(width) + " size=" + std::to_string(buf.size()));
  }
  return buf.data() + pos;
}

}  // namespace

void DataInputX::ReadInto(uint8_t* dst, int64_t n) {
  if (n < 0) Exhausted(n, "negative length");
  // Counted before any byte moves, so Offset() includes a read that then fails.
  Count(n);
  // A read of zero bytes succeeds even at the end of the buffer, so it has to leave before the EOF
  // check.
  if (n == 0) return;
  if (conn_ != nullptr) {
    int64_t got = 0;
    while (got < n) {
      std::string err;
      const int64_t r = conn_->ReadSome(dst + got, static_cast<size_t>(n - got), &err);
      if (r <= 0) {
        throw ReadError("NC003 Read Error size=" + std::to_string(n) +
                        ", left=" + std::to_string(n - got) + ", elapsed=" + std::to_string(got) +
                        ", err=" + (err.empty() ? std::string("EOF") : err) + ",");
      }
      got += r;
    }
    return;
  }
  const int64_t left = static_cast<int64_t>(bufsize_ - pos_);
  if (left == 0) Exhausted(n, "EOF");
  if (n - left > kZeroFillSlack) {
    // An announced length far beyond the data is corrupt input, not a short tail.
    pos_ = bufsize_;
    Exhausted(n, "EOF");
  }
  const int64_t take = n < left ? n : left;
  std::memcpy(dst, data_ + pos_, static_cast<size_t>(take));
  // The tail is filled after the real bytes, so what a number loses depends on its byte order.
  // With 01 02 03 left, a four-byte read sees 01 02 03 00: 0x01020300 big-endian, 0x00030201
  // little-endian.
  if (take < n) std::memset(dst + take, 0, static_cast<size_t>(n - take));
  pos_ += static_cast<size_t>(take);
}

// width must not exceed the 8 bytes of tmp.
uint64_t DataInputX::ReadSlow(int width, bool little) {
  uint8_t tmp[8];
  ReadInto(tmp, width);
  return little ? DecodeLE(tmp, width) : DecodeBE(tmp, width);
}

int32_t DataInputX::ReadInt3() {
  return static_cast<int32_t>(SignExtend(ReadBE(3), 24));
}

int64_t DataInputX::ReadLong5() {
  return SignExtend(ReadBE(5), 40);
}

float DataInputX::ReadFloat() {
  return std::bit_cast<float>(static_cast<uint32_t>(ReadBE(4)));
}

double DataInputX::ReadDouble() {
  return std::bit_cast<double>(ReadBE(8));
}

// Tags 1 to 5 are the byte count of a signed value, and 0 is the value zero with nothing after it.
// Any other tag, not just the 8 that WriteDecimal emits, takes eight bytes. Tag 2 with FF 38 gives
// -200.
int64_t DataInputX::ReadDecimalLen(uint8_t tag) {
  switch (tag) {
    case 0:
      return 0;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      return SignExtend(ReadBE(tag), tag * 8);
    default:
      return static_cast<int64_t>(ReadBE(8));
  }
}

template <typename Out>
Out DataInputX::ReadSized(int64_t n) {
  if (n < 0) Exhausted(n, "negative length");
  auto bytes = [](Out& o, size_t at) { return reinterpret_cast<uint8_t*>(o.data()) + at; };
  if (conn_ == nullptr) {
    // Validate before allocating: an exhausted buffer or a length past the slack fails here.
    const int64_t left = static_cast<int64_t>(bufsize_ - pos_);
    if (n > 0 && (left == 0 || n - left > kZeroFillSlack)) {
      // ReadInto is not reached on this path, so the request is counted and the buffer used up
      // here, leaving the reader as ReadInto would. On the path below ReadInto does the counting;
      // doing it here as well would count n twice.
      Count(n);
      pos_ = bufsize_;
      Exhausted(n, "EOF");
    }
    Out out(static_cast<size_t>(n), 0);
    if (n > 0) ReadInto(bytes(out, 0), n);
    return out;
  }
  // A connection delivers in pieces; grow with what arrives so a bogus length cannot allocate
  // ahead of the data.
  Out out;
  int64_t done = 0;
  constexpr int64_t kChunk = 64 * 1024;
  // The whole length is counted once, which is why the loop calls the connection itself: ReadInto
  // would count each step again and report the size of the step instead of n. For n = 150000 the
  // steps are 65536, 65536 and 18928 bytes.
  Count(n);
  while (done < n) {
    const int64_t step = n - done < kChunk ? n - done : kChunk;
    out.resize(static_cast<size_t>(done + step));
    int64_t got = 0;
    while (got < step) {
      std::string err;
      // The target address is worked out anew for each call because resize may have moved the
      // storage.
      const int64_t r = conn_->ReadSome(bytes(out, static_cast<size_t>(done + got)),
                                        static_cast<size_t>(step - got), &err);
      if (r <= 0) {
        const int64_t received = done + got;
        throw ReadError("NC003 Read Error size=" + std::to_string(n) + ", left=" +
                        std::to_string(n - received) + ", elapsed=" + std::to_string(received) +
                        ", err=" + (err.empty() ? std::string("EOF") : err) + ",");
      }
      got += r;
    }
    done += step;
  }
  return out;
}

// The template's body is in this source file, so another source file can link only against these
// two instantiations. A further Out type needs a (count, value) constructor, data() and resize().
template Bytes DataInputX::ReadSized<Bytes>(int64_t n);
template std::string DataInputX::ReadSized<std::string>(int64_t n);

Bytes DataInputX::ReadBytes(int64_t n) {
  return ReadSized<Bytes>(n);
}

Bytes DataInputX::ReadBlob() {
  const uint8_t b = ReadByte();
  // Lengths 1 to 253 are the tag itself; 255 announces a two-byte length and 254 a four-byte one,
  // so the larger tag has the shorter prefix. A length of 300 arrives as 255, 0x01, 0x2C.
  switch (b) {
    case 0:
      return {};
    case 254:
      return ReadBytes(ReadInt());
    case 255:
      return ReadBytes(ReadUShort());
    default:
      return ReadBytes(b);
  }
}

int64_t DataInputX::ReadBoundedLength(const char* what) {
  const uint8_t tag = ReadByte();
  int64_t n;
  switch (tag) {
    case 254:
      n = ReadInt();
      break;
    case 255:
      n = ReadUShort();
      break;
    default:
      n = tag;
      break;
  }
  const int64_t left = Available();
  // Zero left cannot be judged here, because a connection reader always reports 0. A buffer reader
  // with nothing left passes this check for a positive n and then fails in ReadSized with EOF,
  // still before allocating.
  if (n < 0 || (left > 0 && n > left)) {
    throw ReadError(std::string(what) + " blob length " + std::to_string(n) + " exceeds the " +
                    std::to_string(left < 0 ? 0 : left) + " bytes left");
  }
  return n;
}

Bytes DataInputX::ReadBlobBounded(const char* what) {
  return ReadBytes(ReadBoundedLength(what));
}

std::string DataInputX::ReadTextBounded(const char* what) {
  return ReadSized<std::string>(ReadBoundedLength(what));
}

Bytes DataInputX::ReadIntBytes() {
  return ReadBytes(ReadInt());
}

Bytes DataInputX::ReadIntBytesLimit(int32_t max) {
  const int32_t len = ReadInt();
  // On refusal the four length bytes are already consumed, but none of the content is.
  if (len < 0 || len > max) {
    throw ReadError("read byte is overflowed max:" + std::to_string(max) +
                    " len: " + std::to_string(len));
  }
  return ReadBytes(len);
}

Bytes DataInputX::ReadShortBytes() {
  return ReadBytes(ReadUShort());
}

std::string DataInputX::ReadText() {
  const uint8_t b = ReadByte();
  switch (b) {
    case 0:
      return {};
    case 254:
      return ReadSized<std::string>(ReadInt());
    case 255:
      return ReadSized<std::string>(ReadUShort());
    default:
      return ReadSized<std::string>(b);
  }
}

std::string DataInputX::ReadTextShortLength() {
  const uint16_t n = ReadUShort();
  if (n == 0) return {};
  return ReadSized<std::string>(n);
}

void DataInputX::ReadTextShortLengthInto(std::string& out) {
  const uint16_t n = ReadUShort();
  if (n == 0) {
    out.clear();
    return;
  }
  if (conn_ == nullptr && pos_ == bufsize_) {
    // Nothing left to fill from: the same failure as ReadSized, before out is touched.
    Count(n);
    Exhausted(n, "EOF");
  }
  if (conn_ != nullptr) {
    out = ReadSized<std::string>(n);
    return;
  }
  // ReadInto cannot fail from here on: at least one byte is left, and n is at most 65535, which is
  // below kZeroFillSlack. A short tail is zero-filled.
  out.resize(n);
  ReadInto(reinterpret_cast<uint8_t*>(out.data()), n);
}

// The count is a signed 16-bit number, so an array holds at most 32767 elements.
int16_t DataInputX::ReadCount() {
  const int16_t n = ReadShort();
  if (n < 0) throw ReadError("negative array count: " + std::to_string(n));
  return n;
}

std::vector<int16_t> DataInputX::ReadShortArray() {
  const int16_t n = ReadCount();
  std::vector<int16_t> out;
  for (int16_t i = 0; i < n; ++i) out.push_back(ReadShort());
  return out;
}

// A count larger than the data ends in a ReadError at the first element that finds no byte left.
// An element cut short by the end is zero-filled instead: count 3 over 10 bytes gives two whole
// values and a third made of two bytes and two zeros.
std::vector<int32_t> DataInputX::ReadIntArray() {
  const int16_t n = ReadCount();
  std::vector<int32_t> out;
  for (int16_t i = 0; i < n; ++i) out.push_back(ReadInt());
  return out;
}

std::vector<int64_t> DataInputX::ReadLongArray() {
  const int16_t n = ReadCount();
  std::vector<int64_t> out;
  for (int16_t i = 0; i < n; ++i) out.push_back(ReadLong());
  return out;
}

std::vector<float> DataInputX::ReadFloatArray() {
  const int16_t n = ReadCount();
  std::vector<float> out;
  for (int16_t i = 0; i < n; ++i) out.push_back(ReadFloat());
  return out;
}

std::vector<double> DataInputX::ReadDoubleArray() {
  const int16_t n = ReadCount();
  std::vector<double> out;
  for (int16_t i = 0; i < n; ++i) out.push_back(ReadDouble());
  return out;
}

std::vector<std::string> DataInputX::ReadTextArray() {
  const int16_t n = ReadCount();
  std::vector<std::string> out;
  for (int16_t i = 0; i < n; ++i) out.push_back(ReadText());
  return out;
}

// The count may be any 64-bit value, but each element consumes at least its tag byte, so over a
// buffer the loop runs out of input after at most one element per byte left.
std::vector<int64_t> DataInputX::ReadDecimalArray() {
  const int64_t n = ReadDecimal();
  if (n < 0) throw ReadError("negative array count: " + std::to_string(n));
  std::vector<int64_t> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(ReadDecimal());
  return out;
}

std::vector<int32_t> DataInputX::ReadDecimalArrayInt() {
  const int64_t n = ReadDecimal();
  if (n < 0) throw ReadError("negative array count: " + std::to_string(n));
  std::vector<int32_t> out;
  for (int64_t i = 0; i < n; ++i) {
    // Larger values wrap instead of failing: 4294967295 becomes -1.
    out.push_back(static_cast<int32_t>(static_cast<uint32_t>(ReadDecimal())));
  }
  return out;
}

int16_t ToShort(std::span<const uint8_t> buf, size_t pos) {
  return static_cast<int16_t>(DecodeBE(At(buf, pos, 2), 2));
}
uint16_t ToUShort(std::span<const uint8_t> buf, size_t pos) {
  return static_cast<uint16_t>(DecodeBE(At(buf, pos, 2), 2));
}
int32_t ToInt3(std::span<const uint8_t> buf, size_t pos) {
  return static_cast<int32_t>(SignExtend(DecodeBE(At(buf, pos, 3), 3), 24));
}
int32_t ToInt(std::span<const uint8_t> buf, size_t pos) {
  return static_cast<int32_t>(DecodeBE(At(buf, pos, 4), 4));
}
uint32_t ToUint(std::span<const uint8_t> buf, size_t pos) {
  return static_cast<uint32_t>(DecodeBE(At(buf, pos, 4), 4));
}
int64_t ToLong5(std::span<const uint8_t> buf, size_t pos) {
  return SignExtend(DecodeBE(At(buf, pos, 5), 5), 40);
}
int64_t ToLong(std::span<const uint8_t> buf, size_t pos) {
  return static_cast<int64_t>(DecodeBE(At(buf, pos, 8), 8));
}
float ToFloat(std::span<const uint8_t> buf, size_t pos) {
  // bit_cast needs source and target of equal size, hence the narrowing to 32 bits first.
  return std::bit_cast<float>(static_cast<uint32_t>(DecodeBE(At(buf, pos, 4), 4)));
}
double ToDouble(std::span<const uint8_t> buf, size_t pos) {
  return std::bit_cast<double>(DecodeBE(At(buf, pos, 8), 8));
}
int16_t ToShortLittle(std::span<const uint8_t> buf, size_t pos) {
  return static_cast<int16_t>(DecodeLE(At(buf, pos, 2), 2));
}
int32_t ToIntLittle(std::span<const uint8_t> buf, size_t pos) {
  return static_cast<int32_t>(DecodeLE(At(buf, pos, 4), 4));
}
uint32_t ToUintLittle(std::span<const uint8_t> buf, size_t pos) {
  return static_cast<uint32_t>(DecodeLE(At(buf, pos, 4), 4));
}

}  // namespace tessel::io
