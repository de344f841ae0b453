/*
 * Runs IsKIC against a small HTTP server on a loopback port and checks the answer for several
 * replies, for a silent peer and for no peer at all. Constructing FakeMetadata starts the server
 * thread and points the process-wide endpoint at it, so the object has to exist before IsKIC is
 * called and stay alive until the call returns. The endpoint is not restored afterwards; each case
 * sets its own.
 */
#include "tessel/util/openstack/openstack.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tessel::openstack {
namespace {

// A metadata service on a port of its own: answers every request with `reply`, or stalls (reads
// the request and keeps the connection open until the server ends).
class FakeMetadata {
 public:
  explicit FakeMetadata(std::string reply, bool stall = false) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0, so bind picks a free port; getsockname below reads back which one.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, stall] { Serve(stall); });
    SetMetadataEndpoint("127.0.0.1", port_);
  }
  // The flag goes first because Serve ends its loops on it; the join comes before the close
  // because the thread still polls fd_ until then.
  ~FakeMetadata() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const std::string& request() const { return request_; }

 private:
  void Serve(bool stall) {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout brings the loop back to stop_ when nobody connects; without it the
      // destructor's join could wait forever.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[2048];
      std::string req;
      // A request may arrive in several pieces, so reading goes on to the blank line that ends the
      // HTTP headers.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      request_ = req;
      if (stall) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::string request_;
  std::thread thread_;
};

std::string Reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(IsKIC, AsksTheMetadataServiceForTheZone) {
  {
    FakeMetadata server(Reply("kr-central-1a"));
    EXPECT_TRUE(IsKIC());
    EXPECT_TRUE(server.request().starts_with(
        "GET /latest/meta-data/placement/availability-zone HTTP/1.1\r\n"));
  }
  {
    FakeMetadata server(Reply("us-east-1a"));
    EXPECT_FALSE(IsKIC());
  }
  {
    FakeMetadata server("HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\n\r\nkr-central-1");
    EXPECT_TRUE(IsKIC());  // the body counts whatever the status
  }
  {
    // The chunk size d is hexadecimal for the 13 bytes of "kr-central-1b". The raw body begins
    // with that size line, so the zone matches only once the chunk framing is taken off.
    FakeMetadata server(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nd\r\nkr-central-1b\r\n0\r\n\r\n");
    EXPECT_TRUE(IsKIC());
  }
}

TEST(IsKIC, AStalledServiceCostsAtMostASecond) {
  FakeMetadata server("", /*stall=*/true);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(IsKIC());
  // Leaves 200 ms of slack over the one-second deadline for thread scheduling.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1200));
}

TEST(IsKIC, NoServiceIsFalse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // a port nobody listens on
  SetMetadataEndpoint("127.0.0.1", ntohs(a.sin_port));
  EXPECT_FALSE(IsKIC());
  SetMetadataEndpoint("not-an-address", 80);
  EXPECT_FALSE(IsKIC());
}

}  // namespace
}  // namespace tessel::openstack
