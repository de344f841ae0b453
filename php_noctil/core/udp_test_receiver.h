// Test helper: a UDP socket bound on 127.0.0.1 with an ephemeral port that collects datagrams,
// and a capture of the extension's diagnostic lines. Used only by the tests of this directory.
#ifndef PHP_NOCTIL_CORE_UDP_TEST_RECEIVER_H_
#define PHP_NOCTIL_CORE_UDP_TEST_RECEIVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "php_noctil/core/udp_writer.h"

namespace php_noctil::core::testing {

class UdpTestReceiver {
 public:
  UdpTestReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int size = 4 * 1024 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~UdpTestReceiver() { close(fd_); }
  UdpTestReceiver(const UdpTestReceiver&) = delete;
  UdpTestReceiver& operator=(const UdpTestReceiver&) = delete;

  int port() const { return port_; }

  // Settings that point the writer at this receiver.
  UdpSettings settings(int64_t count_limit = 0, int64_t time_limit = 5000) const {
    static char host[] = "127.0.0.1";
    return UdpSettings{host, port_, time_limit, count_limit};
  }

  // Every datagram that arrives within `wait_ms` of the previous one (or of the call).
  std::vector<std::string> drain(int wait_ms = 100) {
    timeval timeout{wait_ms / 1000, (wait_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::vector<std::string> datagrams;
    std::string buffer(70000, '\0');
    for (;;) {
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) break;
      datagrams.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
    return datagrams;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Collects the lines given to the log sink while alive.
class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    set_log_sink(&LogCapture::sink);
  }
  ~LogCapture() { set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
  }

 private:
  static void sink(const char* line) { lines().emplace_back(line); }
};

}  // namespace php_noctil::core::testing

#endif  // PHP_NOCTIL_CORE_UDP_TEST_RECEIVER_H_
