// A small TCP connection of our own: connect with a time-out, per-direction deadlines set by the
// owner, whole writes and partial reads. It serves the connection reader of DataInputX.
#pragma once

#include <cstdint>
#include <string>

#include "tessel/io/connection.h"

namespace tessel::io {

class TcpSocket : public Connection {
 public:
  TcpSocket() = default;
  // Adopts an already connected descriptor (it is closed with the socket).
  explicit TcpSocket(int fd) : fd_(fd) {}
  ~TcpSocket() override { Close(); }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects to host:port (a numeric address is used as it is; a name is resolved) within
  // timeout_ms. Returns false with *err set on failure.
  bool Connect(const std::string& host, int port, int timeout_ms, std::string* err);

  // Deadlines for later reads and writes, in milliseconds; 0 waits for ever.
  bool SetReadTimeout(int timeout_ms);
  bool SetWriteTimeout(int timeout_ms);

  // Writes all n bytes or fails with *err set.
  bool WriteAll(const uint8_t* data, size_t n, std::string* err);
  int64_t ReadSome(uint8_t* buf, size_t n, std::string* err) override;

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace tessel::io
