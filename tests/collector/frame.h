// The link's frame, in both directions: mark (1 byte, 1 when written), code (1 byte), project
// code (int64), object id (int32), transfer key (int32; the key-length field in key-reset and
// automatic-name requests), payload length (int32), payload. Every number big-endian.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tests/collector/cipher.h"

namespace collector {

inline constexpr size_t kFrameHeaderSize = 22;
// Longest payload a frame may announce; a negative length or one above this fails the read.
inline constexpr int32_t kMaxFramePayload = 8 * 1024 * 1024;

// Frame codes.
inline constexpr uint8_t CODE_PLAIN = 0;
inline constexpr uint8_t CODE_HIDE = 1;
inline constexpr uint8_t CODE_CYPHER = 2;
inline constexpr uint8_t CODE_AUTO_NAME = 252;
inline constexpr uint8_t CODE_KEY_EXTENSION = 253;
inline constexpr uint8_t CODE_TIME_SYNC = 254;
inline constexpr uint8_t CODE_KEY_RESET = 255;

struct FrameHeader {
  uint8_t mark = 1;
  uint8_t code = 0;
  int64_t pcode = 0;
  int32_t oid = 0;
  int32_t transfer = 0;
  int32_t length = 0;
};

struct Frame {
  FrameHeader header;
  Bytes payload;
};

// Mark 1, the fields, the payload's length and the payload.
Bytes EncodeFrame(uint8_t code, int64_t pcode, int32_t oid, int32_t transfer,
                  std::span<const uint8_t> payload);
// Only the header, announcing length bytes that the caller sends (or does not send) itself.
Bytes EncodeFrameHeader(uint8_t code, int64_t pcode, int32_t oid, int32_t transfer, int32_t length);
// REQUIRES: bytes holds at least kFrameHeaderSize bytes.
FrameHeader DecodeFrameHeader(std::span<const uint8_t> bytes);

// Reads frames from a connected socket that it does not own. Bytes are taken in chunks of up to
// 64 KiB, so a payload grows as its bytes arrive and a forged length allocates nothing ahead of
// the data.
class FrameReader {
 public:
  enum class Status { kFrame, kEnd, kError, kBroken };

  explicit FrameReader(int fd) : fd_(fd) {}

  // kFrame with *out filled; kEnd when the peer closed between frames; kError with *err for a
  // length out of range or a frame cut short by the peer's close; kBroken with *err when the
  // socket failed (a reset, a time-out).
  Status Next(Frame* out, std::string* err);
  // Bytes received but not consumed by a whole frame yet.
  bool HasBuffered() const { return end_ > begin_; }

 private:
  // Appends what the socket has (at least one byte); false at the end of the stream (*eof) or on
  // a socket error (*err).
  bool Fill(std::string* err, bool* eof);
  size_t Buffered() const { return end_ - begin_; }

  int fd_;
  Bytes buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace collector
