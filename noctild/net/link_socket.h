// One TCP connection of the collector link: connect with a time-out, reads and writes bounded by
// deadlines, and a shutdown that any thread may call while another is blocked in a read or a
// write. The descriptor is closed only when the socket is destroyed, so a thread that still holds
// the socket never reads from a descriptor number reused by a newer connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tessel/io/tcp_socket.h"

namespace noctild::net {

class LinkSocket {
 public:
  // Connects to host:port within timeout_ms; nullptr with *err set on failure.
  static std::unique_ptr<LinkSocket> Connect(const std::string& host, int port, int timeout_ms,
                                             std::string* err);
  // Adopts a connected descriptor (tests).
  explicit LinkSocket(int fd) : sock_(fd) {}
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;

  // "address:port" of this end and of the peer ("" when unknown).
  std::string LocalAddress() const;
  std::string RemoteAddress() const;

  // Deadlines for the reads and writes that follow: now + ms on the monotonic clock; 0 or below
  // waits for ever. False once the socket is shut down.
  bool SetReadDeadline(int64_t ms);
  bool SetWriteDeadline(int64_t ms);

  // Reads exactly n bytes; false with *err at the end of the stream ("EOF"), on the deadline
  // ("i/o timeout"), after Shutdown or on an error.
  bool ReadFull(uint8_t* buf, size_t n, std::string* err);
  // Writes all n bytes; false with *err as above.
  bool WriteAll(const uint8_t* data, size_t n, std::string* err);

  // Ends both directions: blocked and later reads and writes fail at once. Any thread; repeatable.
  // False with *err when the system refused (a peer that already went counts as done).
  bool Shutdown(std::string* err = nullptr);
  bool IsShutdown() const { return shut_.load(std::memory_order_acquire); }

 private:
  LinkSocket() = default;
  // Waits until the descriptor is ready for events or the deadline passes.
  bool Wait(short events, int64_t deadline, std::string* err);

  tessel::io::TcpSocket sock_;
  std::atomic<bool> shut_{false};
  std::atomic<int64_t> read_deadline_{0};   // monotonic ms; 0: none
  std::atomic<int64_t> write_deadline_{0};  // monotonic ms; 0: none
};

}  // namespace noctild::net
