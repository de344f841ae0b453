/*
 * Builds and parses length-prefixed frames and reads them from a socket through one growing
 * buffer. Received bytes not yet consumed lie in buf_ from begin_ to end_. Next calls Fill until a
 * header is there, checks the announced length, fills again until the payload is complete, then
 * copies it out and moves begin_ past the frame. Bytes of a following frame that came with the
 * same receive stay for the next call.
 */
#include "tests/collector/frame.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace collector {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Writes the low width bytes of v, highest first: 0x0102 at width 4 becomes 00 00 01 02.
void PutBE(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t GetBE(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Bytes EncodeFrameHeader(uint8_t code, int64_t pcode, int32_t oid, int32_t transfer,
                        int32_t length) {
  Bytes out;
  out.reserve(kFrameHeaderSize);
  out.push_back(1);
  out.push_back(code);
  PutBE(out, static_cast<uint64_t>(pcode), 8);
  PutBE(out, static_cast<uint32_t>(oid), 4);
  PutBE(out, static_cast<uint32_t>(transfer), 4);
  PutBE(out, static_cast<uint32_t>(length), 4);
  return out;
}

Bytes EncodeFrame(uint8_t code, int64_t pcode, int32_t oid, int32_t transfer,
                  std::span<const uint8_t> payload) {
  Bytes out = EncodeFrameHeader(code, pcode, oid, transfer, static_cast<int32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

FrameHeader DecodeFrameHeader(std::span<const uint8_t> b) {
  FrameHeader h;
  h.mark = b[0];
  h.code = b[1];
  h.pcode = static_cast<int64_t>(GetBE(&b[2], 8));
  h.oid = static_cast<int32_t>(GetBE(&b[10], 4));
  h.transfer = static_cast<int32_t>(GetBE(&b[14], 4));
  h.length = static_cast<int32_t>(GetBE(&b[18], 4));
  return h;
}

bool FrameReader::Fill(std::string* err, bool* eof) {
  if (begin_ > 0 && begin_ == end_) begin_ = end_ = 0;
  if (buf_.size() - end_ < kChunk) {
    // Move what is left to the front before growing, so the buffer stays near the frame size.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, Buffered());
      end_ -= begin_;
      begin_ = 0;
    }
    // Leaves room for a full chunk. The resize may move the storage, so a pointer into buf_ must
    // not be kept across a call to Fill.
    if (buf_.size() - end_ < kChunk) buf_.resize(end_ + kChunk);
  }
  for (;;) {
    const ssize_t r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (r > 0) {
      end_ += static_cast<size_t>(r);
      return true;
    }
    if (r == 0) {
      *eof = true;
      return false;
    }
    if (errno == EINTR) continue;
    *err = std::strerror(errno);
    return false;
  }
}

FrameReader::Status FrameReader::Next(Frame* out, std::string* err) {
  bool eof = false;
  while (Buffered() < kFrameHeaderSize) {
    if (!Fill(err, &eof)) {
      // Fill returns false both for a socket error and for the end of the stream; eof tells them
      // apart.
      if (!eof) return Status::kBroken;
      if (Buffered() == 0) return Status::kEnd;
      *err = "connection closed inside a frame header";
      return Status::kError;
    }
  }
  const FrameHeader h = DecodeFrameHeader({buf_.data() + begin_, kFrameHeaderSize});
  // Must come before the cast to size_t below, which would turn a negative length into a huge one.
  // begin_ stays put on this error, so another call would meet the same header again.
  if (h.length < 0 || h.length > kMaxFramePayload) {
    *err = "frame length " + std::to_string(h.length) + " outside 0.." +
           std::to_string(kMaxFramePayload);
    return Status::kError;
  }
  const size_t need = kFrameHeaderSize + static_cast<size_t>(h.length);
  while (Buffered() < need) {
    if (!Fill(err, &eof)) {
      if (!eof) return Status::kBroken;
      *err = "connection closed inside a frame: " + std::to_string(Buffered()) + " of " +
             std::to_string(need) + " bytes";
      return Status::kError;
    }
  }
  out->header = h;
  const uint8_t* p = buf_.data() + begin_ + kFrameHeaderSize;
  // Copied, so the frame stays valid when later reads move or overwrite the buffer.
  out->payload.assign(p, p + h.length);
  begin_ += need;
  return Status::kFrame;
}

}  // namespace collector
