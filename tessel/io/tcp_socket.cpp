/*
 * Opens a TCP connection with a bounded wait and moves bytes over one descriptor, which is -1
 * whenever nothing is connected. Connect makes each candidate socket non-blocking just long enough
 * to time the attempt, then keeps the first that succeeds as a blocking descriptor. Later reads
 * and writes are bounded by time-outs set on that descriptor. Connect, WriteAll and ReadSome
 * report failure through their return value and a text in *err.
 */
#include "tessel/io/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessel::io {
namespace {

// A blocking socket whose time-out expires fails with EAGAIN, so that code gets a wording of its
// own.
std::string ErrnoText(int e) {
  if (e == EAGAIN || e == EWOULDBLOCK) return "i/o timeout";
  return std::strerror(e);
}

bool SetTimeout(int fd, int opt, int timeout_ms) {
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 us; 0 gives an all-zero timeval, which the socket takes as no
  // time-out.
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv)) == 0;
}

}  // namespace

bool TcpSocket::Connect(const std::string& host, int port, int timeout_ms, std::string* err) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The first lookup accepts numeric addresses only, so these never wait on name resolution; a
  // name fails here and is resolved by the second call.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    hints.ai_flags = 0;
    rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  if (rc != 0) {
    *err = gai_strerror(rc);
    return false;
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoText(errno);
      continue;
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int pr;
      do {
        // Zero or less waits without limit. A signal restarts the wait with the full time-out.
        pr = poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
      } while (pr < 0 && errno == EINTR);
      if (pr == 1) {
        // Writable means the attempt has ended, not that it succeeded; SO_ERROR holds the outcome,
        // and copying it to errno lets the shared failure path below word it.
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        r = soerr == 0 ? 0 : -1;
        errno = soerr;
      } else {
        if (pr == 0) errno = ETIMEDOUT;
        r = -1;
      }
    }
    if (r == 0) {
      // WriteAll and ReadSome do not poll, so they need the blocking mode back.
      fcntl(fd, F_SETFL, flags);
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      fd_ = fd;
      freeaddrinfo(res);
      return true;
    }
    // Read before close, which may overwrite errno. The caller sees the error of the last address
    // tried.
    last = ErrnoText(errno);
    ::close(fd);
  }
  freeaddrinfo(res);
  *err = last;
  return false;
}

// The option belongs to the current descriptor, so set it after Connect, and again after a
// reconnect.
bool TcpSocket::SetReadTimeout(int timeout_ms) {
  return SetTimeout(fd_, SO_RCVTIMEO, timeout_ms);
}

bool TcpSocket::SetWriteTimeout(int timeout_ms) {
  return SetTimeout(fd_, SO_SNDTIMEO, timeout_ms);
}

bool TcpSocket::WriteAll(const uint8_t* data, size_t n, std::string* err) {
  size_t done = 0;
  while (done < n) {
    // send may take fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a broken connection
    // into an error return instead of a SIGPIPE.
    const ssize_t r = ::send(fd_, data + done, n - done, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = ErrnoText(errno);
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

int64_t TcpSocket::ReadSome(uint8_t* buf, size_t n, std::string* err) {
  if (fd_ < 0) {
    *err = "use of closed connection";
    return -1;
  }
  for (;;) {
    // n must be positive: a zero-byte read returns 0, which is reported below as EOF.
    const ssize_t r = ::read(fd_, buf, n);
    if (r > 0) return r;
    if (r == 0) {
      *err = "EOF";
      return -1;
    }
    if (errno == EINTR) continue;
    *err = ErrnoText(errno);
    return -1;
  }
}

void TcpSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tessel::io
