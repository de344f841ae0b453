// The link's write buffer over one connection: frames are copied in and reach the network when
// the buffer fills or on Flush, so batches of small packs leave in few writes. A block at least
// as large as the buffer goes out directly once what precedes it has gone. After a failed write
// the writer keeps the error and refuses everything until Reset.
//
// One thread at a time (the session's send lock, or the link lock that serialises the senders).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace noctild::net {

class LinkSocket;

class BufferedWriter {
 public:
  // size: the buffer's capacity in bytes (below 1: 4096). Its memory is reserved, not touched,
  // until bytes arrive.
  BufferedWriter(LinkSocket* socket, int64_t size);

  // Takes every byte or fails with *err (the bytes taken before the failure are lost with the
  // buffer).
  bool Write(std::span<const uint8_t> data, std::string* err);
  // Writes out what is buffered. *flushed: the bytes that reached the network since the previous
  // Flush, those written when the buffer filled included.
  bool Flush(int64_t* flushed, std::string* err);
  // Bytes waiting in the buffer.
  size_t Buffered() const { return used_; }
  size_t Capacity() const { return size_; }
  // Discards the buffered bytes and any kept error.
  void Reset();

 private:
  bool WriteOut(const uint8_t* data, size_t n, std::string* err);

  LinkSocket* socket_;
  size_t size_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
  int64_t written_ = 0;  // since the last Flush
  std::string error_;    // kept after a failure
};

}  // namespace noctild::net
