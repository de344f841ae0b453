/*
 * Gathers small writes in a fixed buffer and passes them to the socket through WriteOut, which
 * counts what was sent and keeps the first error until Reset.
 */
#include "noctild/net/buffered_writer.h"

#include <cstring>

#include "noctild/net/link_socket.h"

namespace noctild::net {

BufferedWriter::BufferedWriter(LinkSocket* socket, int64_t size)
    : socket_(socket),
      size_(size < 1 ? 4096 : static_cast<size_t>(size)),
      buf_(new uint8_t[size_]) {}

bool BufferedWriter::WriteOut(const uint8_t* data, size_t n, std::string* err) {
  if (!error_.empty()) {
    *err = error_;
    return false;
  }
  if (!socket_->WriteAll(data, n, err)) {
    error_ = *err;
    return false;
  }
  written_ += static_cast<int64_t>(n);
  return true;
}

bool BufferedWriter::Write(std::span<const uint8_t> data, std::string* err) {
  if (!error_.empty()) {
    *err = error_;
    return false;
  }
  const uint8_t* p = data.data();
  size_t n = data.size();
  // With a capacity of 10 and 4 bytes waiting, a write of 25 copies 6, sends the full 10, then
  // sends the other 19 directly. A remainder of exactly the capacity is buffered, not sent.
  while (n > size_ - used_) {
    if (used_ == 0) return WriteOut(p, n, err);  // larger than the buffer: straight out
    const size_t take = size_ - used_;
    std::memcpy(buf_.get() + used_, p, take);
    used_ = size_;
    p += take;
    n -= take;
    if (!WriteOut(buf_.get(), used_, err)) return false;
    used_ = 0;
  }
  if (n > 0) std::memcpy(buf_.get() + used_, p, n);
  used_ += n;
  return true;
}

bool BufferedWriter::Flush(int64_t* flushed, std::string* err) {
  // With bytes waiting, WriteOut reports a kept error itself; the other branch covers a failed
  // direct write, which leaves the buffer empty.
  if (used_ > 0) {
    if (!WriteOut(buf_.get(), used_, err)) return false;
    used_ = 0;
  } else if (!error_.empty()) {
    *err = error_;
    return false;
  }
  *flushed = written_;
  written_ = 0;
  return true;
}

void BufferedWriter::Reset() {
  used_ = 0;
  written_ = 0;
  error_.clear();
}

}  // namespace noctild::net
