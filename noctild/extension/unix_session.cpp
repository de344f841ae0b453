/*
 * Receives datagrams on a local socket file, queues them for the manager, and sends request texts
 * back to the senders it has heard from. An opener thread listens and, once the socket is gone,
 * listens again; the receiver thread waits for that socket, reads, remembers the sender and queues
 * a copy. The two meet in conn_ and conn_cv_: a read error closes the session, which wakes the
 * opener. The open_sockets_ count holds back a new listen until every holder of the old descriptor
 * has let go.
 */
#include "noctild/extension/unix_session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/extension/requests.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::extension {
namespace {

std::string ErrnoText(int e) {
  return std::strerror(e);
}

// The address of a path; false when the path does not fit a socket address.
bool AddressOf(const std::string& path, sockaddr_un* addr, socklen_t* len) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // One byte is kept for the terminating zero: with the 108-byte sun_path of Linux a path of 107
  // bytes fits and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  // The terminator is already there from the zeroed structure, and the length counts it: on Linux
  // "/a/b.sock" gives 2 + 9 + 1 = 12.
  std::memcpy(addr->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Removes the file at the path only when it is a socket nobody listens on (a connect is
// refused): what an earlier run left. A live socket and any other file stay.
void RemoveStaleSocket(const sockaddr_un& addr, socklen_t len) {
  // lstat does not follow a symbolic link, so a link at the path counts as another file and stays.
  struct stat st {};
  if (::lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return;
  // errno is read before close can change it. Any other connect error, such as a socket of another
  // type or missing permission, leaves the file in place.
  const bool refused =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) != 0 && errno == ECONNREFUSED;
  ::close(probe);
  if (refused) ::unlink(addr.sun_path);
}

std::string DefaultPath() {
  // A slash is added only where needed: "/opt/n" and "/opt/n/" both give "/opt/n/noctil.sock" for
  // that socket name, while an empty home leaves the name relative to the working directory.
  std::string home = config::GetNoctilHome();
  if (!home.empty() && home.back() != '/') home += '/';
  return home + config::GetConfig().UnixSocket.Str();
}

}  // namespace

UnixSession::UnixSession(UnixSessionOptions options)
    : options_(std::move(options)), peers_(std::make_shared<const UnixPeers>()) {}

// The opener must end first; otherwise it would take the Close for a lost socket and listen again.
UnixSession::~UnixSession() {
  Stop();
  Close();
}

std::string UnixSession::Path() const {
  return options_.path.empty() ? DefaultPath() : options_.path;
}

bool UnixSession::open() {
  std::lock_guard lk(session_lock_);
  try {
    return OpenLocked();
  } catch (...) {
    // CloseLocked is used here because session_lock_ is already held and is not recursive.
    logutil::Println("NC883", "Unix open Recover: ", std::current_exception());
    CloseLocked();
    return false;
  }
}

bool UnixSession::OpenLocked() {
  if (isOpen()) return true;
  const std::string path = Path();
  logutil::Println("NC882", "Net UDP: Try to.... localhost:", path);
  auto fail = [&](const std::string& error) {
    SetErr(error);
    logutil::Println("NC884", "Unix Bind Listener Error: ", error);
    return false;
  };
  sockaddr_un addr;
  socklen_t len = 0;
  if (!AddressOf(path, &addr, &len)) {
    return fail("listen unixgram " + path + ": path of " + std::to_string(path.size()) +
                " bytes does not fit a socket address (" +
                std::to_string(sizeof(addr.sun_path) - 1) + " at most)");
  }
  // The socket closed last is still being read; listen once its reader let go.
  if (open_sockets_->load(std::memory_order_acquire) != 0) return false;
  // Close leaves the file behind, and bind fails while any file is at the path, so our own old
  // file is removed here too. That works only after the count above is zero, when a connect to it
  // is refused.
  RemoveStaleSocket(addr, len);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail("listen unixgram " + path + ": bind: " + ErrnoText(e));
  }
  // From here the handle owns the descriptor, so an exception in the steps below does not leak it.
  auto socket = std::make_shared<const UdpSocket>(fd, open_sockets_);
  const int granted = SetReceiveBuffer(fd, config::GetConfig().NetUdpReadBytes);
  logutil::Println("NC885", "Net UNIX: Listener localhost:", path, ",ReadBuffer=", granted);
  {
    // The socket is published only once it is bound, together with its buffer size and a cleared
    // error, so a reader woken by the notify below finds a finished listener.
    std::lock_guard g(conn_mu_);
    conn_ = std::move(socket);
    err_.clear();
    read_buffer_ = granted;
  }
  conn_cv_.notify_all();
  return true;
}

bool UnixSession::isOpen() const {
  std::lock_guard g(conn_mu_);
  return conn_ != nullptr;
}

void UnixSession::Close() {
  std::lock_guard lk(session_lock_);
  CloseLocked();
}

void UnixSession::CloseLocked() {
  SocketRef socket;
  {
    std::lock_guard g(conn_mu_);
    // conn_ is emptied before the shutdown so that a reader woken by it sees a different socket in
    // Receive and does not take the zero-length read for a datagram. The local handle keeps the
    // descriptor open until the shutdown is done.
    socket = std::move(conn_);
    conn_ = nullptr;
  }
  if (socket) ::shutdown(socket->fd(), SHUT_RDWR);
  conn_cv_.notify_all();
}

bool UnixSession::WaitForConnection(std::stop_token stop) {
  return AwaitSocket(stop) != nullptr;
}

SocketRef UnixSession::Socket() const {
  std::lock_guard g(conn_mu_);
  return conn_;
}

SocketRef UnixSession::AwaitSocket(std::stop_token stop) {
  std::unique_lock lk(conn_mu_);
  // A timeout only starts another round, so a null result means that a stop was requested. The
  // wait also ends at once on a stop.
  while (!conn_ && !stop.stop_requested()) {
    conn_cv_.wait_for(lk, stop, std::chrono::milliseconds(options_.wait_poll_ms),
                      [this] { return conn_ != nullptr; });
  }
  return conn_;
}

std::string UnixSession::Err() const {
  std::lock_guard g(conn_mu_);
  return err_;
}

void UnixSession::SetErr(const std::string& err) {
  std::lock_guard g(conn_mu_);
  err_ = err;
}

int UnixSession::ReadBuffer() const {
  // Keeps the last granted size after a close, as only a successful open writes it.
  std::lock_guard g(conn_mu_);
  return read_buffer_;
}

void UnixSession::Start() {
  std::lock_guard lk(opener_mu_);
  if (opener_.joinable()) return;
  opener_ = std::jthread([this](std::stop_token stop) { OpenerLoop(stop); });
}

void UnixSession::Stop() {
  std::lock_guard lk(opener_mu_);
  if (!opener_.joinable()) return;
  // opener_mu_ stays held through the join; this cannot deadlock because OpenerLoop never takes
  // it. The emptied thread object lets Start run again later.
  opener_.request_stop();
  opener_.join();
  opener_ = std::jthread();
}

bool UnixSession::Pause(std::stop_token stop, int64_t ms, bool until_closed) {
  std::unique_lock lk(conn_mu_);
  // While open the wait ends early when the socket closes, so a read error is followed by a new
  // listen at once; after a failed listen it lasts the whole retry interval.
  conn_cv_.wait_for(lk, stop, std::chrono::milliseconds(ms),
                    [&] { return until_closed && conn_ == nullptr; });
  return stop.stop_requested();
}

void UnixSession::OpenerLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // A false result also covers an old descriptor that a reader still holds; that case waits the
    // full retry_ms too.
    if (!open()) {
      if (Pause(stop, options_.retry_ms, /*until_closed=*/false)) return;
      continue;
    }
    while (isOpen()) {
      if (Pause(stop, options_.recheck_ms, /*until_closed=*/true)) return;
    }
  }
}

std::shared_ptr<const UnixPeers> UnixSession::Peers() const {
  return std::atomic_load(&peers_);
}

void UnixSession::AddPeer(const sockaddr_un& addr, socklen_t len) {
  // An unnamed sender's length covers only the family field, which gives 0 here. For "/a/b" on
  // Linux a length of 7 gives 5, terminator included; strnlen below then cuts it to 4.
  const size_t path_len = len > offsetof(sockaddr_un, sun_path)
                              ? static_cast<size_t>(len) - offsetof(sockaddr_un, sun_path)
                              : 0;
  if (path_len == 0 || addr.sun_path[0] == '\0') return;  // unnamed or abstract: no reply path
  const std::string path(addr.sun_path, strnlen(addr.sun_path, path_len));
  // Known senders, the usual case, are settled without the lock. The check is repeated under it
  // because another thread may have added the path or filled the map meanwhile.
  if (Peers()->contains(path)) return;
  std::lock_guard lk(peers_mu_);
  const std::shared_ptr<const UnixPeers> now = std::atomic_load(&peers_);
  if (now->contains(path) || now->size() >= kMaxUnixPeers) return;
  // The whole map is copied for each new path, so a sender still iterating the old one is not
  // disturbed.
  auto next = std::make_shared<UnixPeers>(*now);
  (*next)[path] = UnixPeer{addr, len};
  std::atomic_store(&peers_, std::shared_ptr<const UnixPeers>(std::move(next)));
}

namespace {

std::mutex& UnixCreateLock() {
  static std::mutex* lock = new std::mutex;  // leaked with the session
  return *lock;
}
UnixSession* process_unix_session = nullptr;  // GUARDED_BY(UnixCreateLock()); leaked

}  // namespace

UnixSession& GetUnixSession() {
  std::lock_guard lk(UnixCreateLock());
  if (process_unix_session == nullptr) process_unix_session = new UnixSession();
  return *process_unix_session;
}

UnixSession* ExistingUnixSession() {
  std::lock_guard lk(UnixCreateLock());
  // Does not create a session, so a request sent before any use has no side effect.
  return process_unix_session;
}

int SendUnixSession(UnixSession& session, int32_t code, int64_t argument,
                    std::span<const int64_t> numbers) {
  const std::shared_ptr<const UnixPeers> peers = session.Peers();
  if (peers->empty()) {
    logutil::Println("NC887", "unixSession.ClientAddrMap len: 0");
    return 0;
  }
  // This handle keeps the descriptor open through the loop even if Close runs meanwhile; the sends
  // then fail one by one and are logged.
  const SocketRef socket = session.Socket();
  if (!socket) return 0;
  const std::string text = RequestText(code, argument, numbers);
  int reached = 0;
  for (const auto& [path, peer] : *peers) {
    // MSG_DONTWAIT makes a peer with a full receive queue fail at once instead of holding up the
    // peers after it.
    const ssize_t n = ::sendto(socket->fd(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&peer.addr), peer.len);
    if (n < 0) {
      logutil::Println("NC881", "Unix Send Error to ", path, ": ", ErrnoText(errno));
    } else {
      ++reached;
    }
  }
  return reached;
}

int SendUnixSession(int32_t code, int64_t argument, std::span<const int64_t> numbers) {
  UnixSession* session = ExistingUnixSession();
  return session == nullptr ? 0 : SendUnixSession(*session, code, argument, numbers);
}

UnixReceiver::UnixReceiver(UnixSession& session, UdpManager& manager)
    : session_(session), manager_(manager), buff_(new uint8_t[UNIX_READ_MAX]) {}

UnixReceiver::~UnixReceiver() {
  // A stop request does not interrupt recvfrom, so close the session before joining a receiver
  // that may be blocked in a read.
  Join();
}

void UnixReceiver::Start() {
  std::lock_guard lk(thread_lock_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void UnixReceiver::RequestStop() {
  std::lock_guard lk(thread_lock_);
  thread_.request_stop();
}

void UnixReceiver::Join() {
  std::lock_guard lk(thread_lock_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = std::jthread();
}

void UnixReceiver::FullCheck() {
  if (!manager_.IsFull()) return;
  if (manager_.queue_mode()) {
    logutil::Println("NC812-04", "Yield - Udp Queue Full size=", manager_.Size());
  } else {
    logutil::Println("NC820-00", "Yield - Udp Channel Full size=", manager_.Size());
  }
  // This check only reports and gives up the time slice; the read that follows still takes place.
  std::this_thread::yield();
}

void UnixReceiver::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    FullCheck();
    Receive(stop);
  }
}

bool UnixReceiver::Receive(std::stop_token stop) {
  std::lock_guard lk(lock_);
  try {
    const SocketRef socket = session_.AwaitSocket(stop);
    if (!socket) return false;
    sockaddr_un from{};
    socklen_t from_len = sizeof(from);
    // A datagram longer than the buffer is cut to UNIX_READ_MAX bytes, and the rest is discarded
    // by the kernel.
    const ssize_t n = ::recvfrom(socket->fd(), buff_.get(), UNIX_READ_MAX, 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int e = errno;
      // A signal is no socket failure: the listener stays open and Loop reads again.
      if (e == EINTR) return false;
      const std::string error = ErrnoText(e);
      session_.SetErr(error);
      logutil::Println("NC886", "Recv Error:", error);
      logutil::Println("NC822", "Recv error: ", error);
      logutil::Printf("NC812-05", "Recv Error %s\r\n", error);
      session_.Close();
      return false;
    }
    // A socket shut down by Close reads as an empty datagram: no datagram.
    if (n == 0 && session_.Socket() != socket) return false;
    // A real empty datagram gets here too: its sender is remembered and an empty block is queued.
    session_.AddPeer(from, from_len);
    return manager_.Put(
        manager_.pool().Copy(std::span<const uint8_t>(buff_.get(), static_cast<size_t>(n))));
  } catch (...) {
    // Caught here because an exception leaving the thread's function would end the process; Loop
    // carries on with the next datagram.
    logutil::Printf("NC821", "Read Error %s\r\n stack=%s", std::current_exception(), kNoStack);
    return false;
  }
}

}  // namespace noctild::extension
