/*
 * Bounded blocking I/O built from poll and non-blocking calls: ReadFull and WriteAll repeat Wait
 * and one recv or send until all n bytes are moved. The deadlines and the shutdown flag are
 * atomics, so another thread can change them during a transfer. Each round loads the deadline
 * anew, but a poll already running keeps the time-out it was given. Shutdown wakes such a poll
 * through the descriptor itself.
 */
#include "noctild/net/link_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace noctild::net {
namespace {

// Steady time, so a change of the system clock neither shortens nor stretches a deadline.
int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string AddressText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof(host));
    port = ntohs(in->sin6_port);
    // The brackets keep the colons of the address apart from the port's, as in [::1]:6601.
    return "[" + std::string(host) + "]:" + std::to_string(port);
  } else {
    return "";
  }
  return std::string(host) + ":" + std::to_string(port);
}

constexpr char kClosed[] = "use of closed network connection";

}  // namespace

std::unique_ptr<LinkSocket> LinkSocket::Connect(const std::string& host, int port, int timeout_ms,
                                                std::string* err) {
  std::unique_ptr<LinkSocket> s(new LinkSocket());
  if (!s->sock_.Connect(host, port, timeout_ms, err)) return nullptr;
  return s;
}

std::string LinkSocket::LocalAddress() const {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  if (getsockname(sock_.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return AddressText(a);
}

std::string LinkSocket::RemoteAddress() const {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  if (getpeername(sock_.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return AddressText(a);
}

bool LinkSocket::SetReadDeadline(int64_t ms) {
  // An absolute time, not a span for each recv: with 50 ms set, a peer sending one byte every 20
  // ms still runs into the deadline. It also holds for later reads until it is set again.
  read_deadline_.store(ms > 0 ? MonotonicMs() + ms : 0, std::memory_order_relaxed);
  return !IsShutdown();
}

bool LinkSocket::SetWriteDeadline(int64_t ms) {
  write_deadline_.store(ms > 0 ? MonotonicMs() + ms : 0, std::memory_order_relaxed);
  return !IsShutdown();
}

bool LinkSocket::Wait(short events, int64_t deadline, std::string* err) {
  for (;;) {
    if (IsShutdown()) {
      *err = kClosed;
      return false;
    }
    int timeout = -1;
    if (deadline != 0) {
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) {
        *err = "i/o timeout";
        return false;
      }
      // poll takes an int, so a long wait is cut to 2^30 ms, about 12 days; the loop then works
      // out what is left.
      timeout = left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
    }
    pollfd p{sock_.fd(), events, 0};
    const int r = poll(&p, 1, timeout);
    if (r > 0) return true;  // ready, or hung up / failed: the call that follows says which
    // A time-out (0) or a signal goes round again, and the checks at the top decide whether to
    // end.
    if (r < 0 && errno != EINTR) {
      *err = std::strerror(errno);
      return false;
    }
  }
}

bool LinkSocket::ReadFull(uint8_t* buf, size_t n, std::string* err) {
  size_t got = 0;
  while (got < n) {
    if (!Wait(POLLIN, read_deadline_.load(std::memory_order_relaxed), err)) return false;
    // Readiness may be gone by now; EAGAIN then leads back to Wait, where a blocking recv would
    // ignore the deadline.
    const ssize_t r = recv(sock_.fd(), buf + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      *err = IsShutdown() ? kClosed : "EOF";
      return false;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = IsShutdown() ? kClosed : std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool LinkSocket::WriteAll(const uint8_t* data, size_t n, std::string* err) {
  size_t done = 0;
  while (done < n) {
    if (!Wait(POLLOUT, write_deadline_.load(std::memory_order_relaxed), err)) return false;
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    const ssize_t r = send(sock_.fd(), data + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = IsShutdown() ? kClosed : std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool LinkSocket::Shutdown(std::string* err) {
  // Set before the system call, so a reader it wakes finds the flag and reports the closed
  // connection instead of EOF.
  shut_.store(true, std::memory_order_release);
  if (::shutdown(sock_.fd(), SHUT_RDWR) == 0 || errno == ENOTCONN) return true;
  if (err) *err = std::strerror(errno);
  return false;
}

}  // namespace noctild::net
