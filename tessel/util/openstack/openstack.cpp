/*
 * Decides whether the host runs in a kr-central-1 zone by asking the metadata endpoint for its
 * availability zone over a hand-written HTTP request. IsKIC copies the endpoint, connects without
 * blocking, sends the request, collects at most 4 KiB and checks how the body starts. One deadline
 * covers all waiting, and every failure gives false. The endpoint is the only shared state,
 * guarded by a mutex and replaceable through SetMetadataEndpoint.
 */
#include "tessel/util/openstack/openstack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string_view>

namespace tessel::openstack {

namespace {

constexpr size_t kMaxResponse = 4096;
constexpr auto kDeadline = std::chrono::milliseconds(1000);

std::mutex g_mu;
std::string g_host = "169.254.169.254";  // guarded by g_mu
uint16_t g_port = 80;                    // guarded by g_mu

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Never negative, because poll takes a negative timeout as waiting forever. The cast drops
  // fractions, so less than a millisecond left counts as expired.
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const int ms = RemainingMs(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms);
    // Also true when poll reports an error or hang-up; the socket call that follows then brings
    // out the actual failure.
    if (r > 0) return true;
    // A signal only restarts the wait, with the time left computed again, so interruptions cannot
    // extend the deadline.
    if (r == 0 || errno != EINTR) return false;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The body of a response: after the header block; a chunked body loses its first size line.
std::string_view Body(std::string_view response) {
  const size_t end = response.find("\r\n\r\n");
  if (end == std::string_view::npos) return {};
  std::string_view body = response.substr(end + 4);
  if (Lower(response.substr(0, end)).find("transfer-encoding: chunked") != std::string::npos) {
    const size_t nl = body.find("\r\n");
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 2);
  }
  return body;
}

// True when the response holds as many body bytes as its Content-Length announces.
bool Complete(std::string_view response) {
  const size_t end = response.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const std::string headers = Lower(response.substr(0, end));
  // The leading line break ties the match to the start of a header line. The 17 added below is the
  // length of this pattern.
  const size_t at = headers.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  size_t i = at + 17;
  while (i < headers.size() && headers[i] == ' ') ++i;
  size_t length = 0;
  bool any = false;
  // Stopping once length reaches 4096 keeps the arithmetic from overflowing: at most 4095 * 10 + 9
  // = 40959.
  for (; i < headers.size() && headers[i] >= '0' && headers[i] <= '9' && length < kMaxResponse;
       ++i) {
    length = length * 10 + static_cast<size_t>(headers[i] - '0');
    any = true;
  }
  return any && response.size() - end - 4 >= length;
}

}  // namespace

void SetMetadataEndpoint(std::string host, uint16_t port) {
  std::lock_guard<std::mutex> g(g_mu);
  g_host = std::move(host);
  g_port = port;
}

bool IsKIC() {
  std::string host;
  uint16_t port = 0;
  {
    // Held just for the copy, so a slow endpoint does not block SetMetadataEndpoint.
    std::lock_guard<std::mutex> g(g_mu);
    host = g_host;
    port = g_port;
  }
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Takes numeric IPv4 text only; a host name gives false without any lookup.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !WaitFor(fd, POLLOUT, deadline)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means the connection attempt has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  const std::string request =
      "GET /latest/meta-data/placement/availability-zone HTTP/1.1\r\nHost: " + host +
      "\r\nConnection: close\r\n\r\n";
  std::string_view rest = request;
  while (!rest.empty()) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process. A partial send is handled by trimming rest.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The whole body (to its announced length, the end of the stream, or 4 KiB), else false.
  std::string response;
  char buf[1024];
  while (response.size() < kMaxResponse && !Complete(response)) {
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxResponse - response.size()), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  // A prefix test, so a zone letter may follow, as in kr-central-1a. An empty body gives false.
  return Body(response).starts_with("kr-central-1");
}

}  // namespace tessel::openstack
