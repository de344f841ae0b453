/*
 * Keeps one UDP socket open and shares it with readers by reference-counted handle. The opener
 * thread calls open, which resolves the configured address, binds, sizes the receive buffer and
 * publishes the handle under conn_mu_; that wakes readers waiting in AwaitSocket. Close withdraws
 * the handle and shuts the socket down, and the opener notices at its next look and opens again. A
 * count of descriptors not yet closed, shared with the sockets themselves, holds back a new bind
 * until the last reader has let go of the old one.
 */
#include "noctild/extension/udp_session.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::extension {
namespace {

std::string ErrnoText(int e) {
  return std::strerror(e);
}

// net_udp_host:net_udp_port as an address to bind; an IPv4 answer is preferred (the extensions
// send to IPv4 addresses). An empty host binds every local address.
bool Resolve(const std::string& host, int32_t port, PeerAddress* out, std::string* error) {
  // Port 0 passes: the kernel then picks a free port, which BoundPort finds out after the bind.
  if (port < 0 || port > 65535) {
    *error = "address " + host + ":" + std::to_string(port) + ": invalid port";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // AI_PASSIVE makes a null host mean the wildcard address; AI_NUMERICSERV keeps the port from
  // being looked up as a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc =
      getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "lookup " + host + ": " + gai_strerror(rc);
    return false;
  }
  // Starts at the first answer, so a host with no IPv4 address still gets bound.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  // Copied out because freeaddrinfo releases the whole list, `pick` included.
  std::memcpy(&out->addr, pick->ai_addr, pick->ai_addrlen);
  out->len = pick->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

uint16_t BoundPort(int fd) {
  PeerAddress local;
  local.len = sizeof(local.addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local.addr), &local.len) != 0) return 0;
  return local.Port();
}

}  // namespace

// Asks for `bytes` of receive buffer (SO_RCVBUFFORCE passes net.core.rmem_max where allowed,
// SO_RCVBUF is capped there silently) and answers what the kernel granted, in the unit asked for
// (the kernel reports twice the size, counting its bookkeeping).
int SetReceiveBuffer(int fd, int32_t bytes) {
  // Zero or a negative size leaves the kernel's own buffer size in place, and the function just
  // reports it.
  if (bytes > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  }
  int granted = 0;
  socklen_t len = sizeof(granted);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return 0;
  // For example, a granted request of 1048576 is reported as 2097152 and returned as 1048576.
  return granted / 2;
}

UdpSocket::~UdpSocket() {
  ::close(fd_);
  // Counted down after the close, with release order matching the acquire load in open: when open
  // reads 0, the descriptors are really closed and the port can be bound again.
  open_count_->fetch_sub(1, std::memory_order_release);
}

UdpSession::UdpSession(UdpSessionOptions options) : options_(std::move(options)) {}

// The opener ends first; otherwise it could open a new socket after Close.
UdpSession::~UdpSession() {
  Stop();
  Close();
}

bool UdpSession::open() {
  std::lock_guard lk(session_lock_);
  if (isOpen()) return true;
  try {
    config::Config& conf = config::GetConfig();
    const std::string host = conf.NetUdpHost.Str();
    const int32_t port = conf.NetUdpPort;
    PeerAddress local;
    std::string error;
    const bool resolved = Resolve(host, port, &local, &error);
    {
      // Written on every attempt that gets this far, so a successful lookup also clears the error
      // left by an earlier failure.
      std::lock_guard g(conn_mu_);
      server_addr_ = local;
      err_ = error;
    }
    logutil::Println("NC632", "Net UDP: Try to.... localhost:", port);
    if (!resolved) {
      logutil::Println("NC633", "Create UDP Error: ", error);
      return false;
    }
    // The socket closed last is still being read: its descriptor, and so the port, is still
    // ours. The next attempt binds once that reader let go.
    if (open_sockets_->load(std::memory_order_acquire) != 0) return false;
    const int fd = ::socket(local.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
      std::lock_guard g(conn_mu_);
      err_ = "socket: " + ErrnoText(errno);
      return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.addr), local.len) != 0) {
      // Saved first, since the close that follows may change errno.
      const int e = errno;
      ::close(fd);
      const std::string text = "listen udp " + local.ToString() + ": bind: " + ErrnoText(e);
      {
        std::lock_guard g(conn_mu_);
        err_ = text;
      }
      // Only a port in use ends the process; after other bind errors the opener tries again. If an
      // injected exit handler returns, open falls through and answers false.
      if (e == EADDRINUSE) {
        conf.Shutdown = true;
        logutil::Println("NC634", "Exit. UDP Bind Listener Error: ", text);
        if (options_.exit) {
          options_.exit(1);
        } else {
          ::_exit(1);
        }
      }
      return false;
    }
    // The handle owns the descriptor from here on: an exception further down closes it and takes
    // it off the count.
    auto socket = std::make_shared<const UdpSocket>(fd, open_sockets_);
    const int granted = SetReceiveBuffer(fd, conf.NetUdpReadBytes);
    const uint16_t bound = BoundPort(fd);
    // Logged before the socket is published: whoever sees it open finds the line.
    logutil::Println("NC635", "Net UDP: Listener localhost:", bound, ",ReadBuffer=", granted);
    {
      std::lock_guard g(conn_mu_);
      conn_ = socket;
      local_port_ = bound;
      read_buffer_ = granted;
    }
    conn_cv_.notify_all();
    return true;
  } catch (...) {
    logutil::Println("NC633", "UDP open Recover: ", std::current_exception());
    // CloseLocked and not Close, because session_lock_ is still held here and a std::mutex can't
    // be locked twice by one thread.
    CloseLocked();
    return false;
  }
}

bool UdpSession::isOpen() const {
  std::lock_guard g(conn_mu_);
  return conn_ != nullptr;
}

void UdpSession::Close() {
  std::lock_guard lk(session_lock_);
  CloseLocked();
}

void UdpSession::CloseLocked() {
  SocketRef socket;
  {
    std::lock_guard g(conn_mu_);
    // Taken out under conn_mu_ but shut down after the lock is released. The local handle keeps
    // the descriptor valid until then, and if no reader holds a copy, it is closed on return.
    socket = std::move(conn_);
    conn_ = nullptr;
    local_port_ = 0;
  }
  // Wakes a reader blocked on the socket; the descriptor closes with its last holder.
  if (socket) ::shutdown(socket->fd(), SHUT_RDWR);
  conn_cv_.notify_all();
}

bool UdpSession::WaitForConnection(std::stop_token stop) {
  return AwaitSocket(stop) != nullptr;
}

SocketRef UdpSession::Socket() const {
  std::lock_guard g(conn_mu_);
  return conn_;
}

SocketRef UdpSession::AwaitSocket(std::stop_token stop) {
  std::unique_lock lk(conn_mu_);
  // The socket is checked before the stop token, so an open socket is returned even after a stop
  // request; null means that stop came while there was none.
  while (!conn_ && !stop.stop_requested()) {
    conn_cv_.wait_for(lk, stop, std::chrono::milliseconds(options_.wait_poll_ms),
                      [this] { return conn_ != nullptr; });
  }
  return conn_;
}

void UdpSession::Start() {
  std::lock_guard lk(opener_mu_);
  if (opener_.joinable()) return;
  opener_ = std::jthread([this](std::stop_token stop) { OpenerLoop(stop); });
}

void UdpSession::Stop() {
  std::lock_guard lk(opener_mu_);
  if (!opener_.joinable()) return;
  opener_.request_stop();
  // Joining under opener_mu_ can't deadlock, as OpenerLoop and what it calls in this class don't
  // take that lock.
  opener_.join();
  opener_ = std::jthread();
}

bool UdpSession::Pause(std::stop_token stop, int64_t ms) {
  std::unique_lock lk(conn_mu_);
  // The predicate is constantly false, so notifications from open and Close don't end the pause;
  // only the timeout or the stop token does. A closed socket may therefore wait up to recheck_ms,
  // 5000 by default, before it is opened again.
  return conn_cv_.wait_for(lk, stop, std::chrono::milliseconds(ms), [] { return false; }) ||
         stop.stop_requested();
}

void UdpSession::OpenerLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    bool opened = false;
    // open handles its own failures, but an exception from its lock or its handler would leave the
    // thread function and terminate the process.
    try {
      opened = open();
    } catch (...) {
      logutil::Println("NC633", "UDP open Recover: ", std::current_exception());
    }
    if (!opened) {
      if (Pause(stop, options_.retry_ms)) return;
      continue;
    }
    while (isOpen()) {
      if (Pause(stop, options_.recheck_ms)) return;
    }
  }
}

void UdpSession::SetClientAddr(const PeerAddress& peer) {
  std::lock_guard g(client_mu_);
  client_addr_ = peer;
}

PeerAddress UdpSession::ClientAddr() const {
  std::lock_guard g(client_mu_);
  return client_addr_;
}

PeerAddress UdpSession::ServerAddr() const {
  std::lock_guard g(conn_mu_);
  return server_addr_;
}

std::string UdpSession::Err() const {
  std::lock_guard g(conn_mu_);
  return err_;
}

uint16_t UdpSession::LocalPort() const {
  std::lock_guard g(conn_mu_);
  return local_port_;
}

// Closing resets the port but not this value, so after a close it still gives the size granted at
// the last open.
int UdpSession::ReadBuffer() const {
  std::lock_guard g(conn_mu_);
  return read_buffer_;
}

// Holding session_lock_ for the whole send keeps open and Close from swapping the socket between
// peers. The header is 1 + 4 + 4 = 9 bytes: type 1, number 258 and 3 bytes of content give 01, 00
// 00 01 02, 00 00 00 03 and the content, 12 bytes in all.
bool UdpSession::Send(uint8_t type, int32_t number, std::span<const uint8_t> bytes) {
  std::lock_guard lk(session_lock_);
  try {
    const SocketRef socket = Socket();
    if (!socket) return false;
    std::vector<uint8_t> datagram;
    datagram.reserve(9 + bytes.size());
    datagram.push_back(type);
    for (int shift = 24; shift >= 0; shift -= 8) {
      // The cast to unsigned makes a negative number go out as its two's complement, so -1 becomes
      // FF FF FF FF.
      datagram.push_back(static_cast<uint8_t>(static_cast<uint32_t>(number) >> shift));
    }
    const uint32_t len = static_cast<uint32_t>(bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
      datagram.push_back(static_cast<uint8_t>(len >> shift));
    }
    datagram.insert(datagram.end(), bytes.begin(), bytes.end());
    for (const PeerAddress& peer : clients_.Copy()) {
      // MSG_DONTWAIT turns a full send buffer into an error for this peer; blocking would hold
      // session_lock_ and stall open and Close.
      const ssize_t n =
          ::sendto(socket->fd(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&peer.addr), peer.len);
      if (n < 0) {
        logutil::Println("NC637", "UDP Send Erorr to ", peer.ToString(), ",len=", datagram.size(),
                         ",", ErrnoText(errno));
      }
    }
    return true;
  } catch (...) {
    logutil::Println("NC636", "UDP Send Recover: ", std::current_exception());
    CloseLocked();
    return false;
  }
}

namespace {

std::mutex& SessionCreateLock() {
  static std::mutex* lock = new std::mutex;  // leaked with the session
  return *lock;
}
UdpSession* process_session = nullptr;  // GUARDED_BY(SessionCreateLock()); leaked

}  // namespace

// Creation and registration share one lock, so callers racing for the first use get the same
// session and the observer is added once.
UdpSession& GetUdpSession() {
  std::lock_guard lk(SessionCreateLock());
  if (process_session == nullptr) {
    process_session = new UdpSession();  // threads may use it until the process ends
    conf::AddConfObserver("UdpSession", process_session);
  }
  return *process_session;
}

// Lets a caller reach the session without creating it as a side effect.
UdpSession* ExistingUdpSession() {
  std::lock_guard lk(SessionCreateLock());
  return process_session;
}

}  // namespace noctild::extension
