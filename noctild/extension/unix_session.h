// The local datagram transport (unix_socket_enabled): a datagram socket file in the agent's home
// (GetNoctilHome() joined with unix_socket, "noctil.sock") in place of the UDP socket, for
// receiving and for requests back to the extensions.
//
// UnixSession holds the socket (by the same shared handle as the UDP session: Close shuts it
// down, which wakes the receiver, and the descriptor is closed by its last holder), the peers
// heard from and an opener thread. Peers are published as an immutable map replaced as a whole,
// so senders iterate a map nobody changes; at most kMaxUnixPeers are kept (each is a path a local
// process chose).
//
// The socket file: a file left at the path is removed only when lstat shows a socket and a
// connect to it is refused (an earlier run's socket nobody listens on). A live agent's socket is
// left, as is any other file: listening then fails (address in use) and is retried. Every failed
// listen is logged (NC884 with the error), also a path too long for a socket address.
//
// UnixReceiver: the one receiver thread under `unixlock`: it reads one datagram at a time into
// the 8 MiB read buffer, copies it into a block of its own, remembers its sender and puts it into
// the intake queue exactly as the UDP readers do.
//
// Locks: `session_lock_` (unixSessionLock) serialises open and Close; `conn_mu_` guards the
// socket, the error and the buffer size, held briefly; `peers_mu_` serialises publishing the peer
// map. The receiver's `lock_` (unixlock) comes before all of them.
#pragma once

#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "noctild/extension/udp_manager.h"
#include "noctild/extension/udp_session.h"

namespace noctild::extension {

inline constexpr size_t UNIX_READ_MAX = 8388608;
inline constexpr size_t kMaxUnixPeers = 4096;

// A peer's local datagram address, by its path.
struct UnixPeer {
  sockaddr_un addr{};
  socklen_t len = 0;
};
using UnixPeers = std::map<std::string, UnixPeer>;

struct UnixSessionOptions {
  int64_t retry_ms = 3000;      // the opener's wait after a failed open
  int64_t recheck_ms = 5000;    // the opener's wait between looks at an open socket
  int64_t wait_poll_ms = 1000;  // WaitForConnection's and the receiver's look at a closed socket
  std::string path;             // the socket file; empty: the home joined with unix_socket
};

class UnixSession {
 public:
  explicit UnixSession(UnixSessionOptions options = {});
  // Stop, then Close.
  ~UnixSession();
  UnixSession(const UnixSession&) = delete;
  UnixSession& operator=(const UnixSession&) = delete;

  // Listens at the path unless a socket is held; whether one is held afterwards. Logs NC882,
  // then NC885 (listening, with the receive buffer granted) or NC884 (every failure, with its
  // error); NC883 for a failure that unwinds.
  bool open();
  bool isOpen() const;
  // Forgets the socket and shuts it down. The socket file stays (the next open replaces it).
  void Close();
  // True once the socket is open, looking once per wait_poll_ms; false on a stop request.
  bool WaitForConnection(std::stop_token stop = {});

  // The opener thread (once): open; while open look again every recheck_ms; after a failed open
  // try again after retry_ms. Stop ends it at once.
  void Start();
  void Stop();

  SocketRef Socket() const;
  SocketRef AwaitSocket(std::stop_token stop);
  std::string Path() const;
  std::string Err() const;
  void SetErr(const std::string& err);
  int ReadBuffer() const;

  // The published peers (never null, never changed).
  std::shared_ptr<const UnixPeers> Peers() const;
  // Remembers a sender; a new path publishes a new map. Unnamed senders and paths beyond
  // kMaxUnixPeers are not kept.
  void AddPeer(const sockaddr_un& addr, socklen_t len);

 private:
  void CloseLocked();  // REQUIRES: session_lock_ held
  bool OpenLocked();   // REQUIRES: session_lock_ held
  void OpenerLoop(std::stop_token stop);
  // Waits ms (while open: until the socket closes); whether stop was requested.
  bool Pause(std::stop_token stop, int64_t ms, bool until_closed);

  const UnixSessionOptions options_;

  std::mutex session_lock_;  // unixSessionLock
  mutable std::mutex conn_mu_;
  std::condition_variable_any conn_cv_;
  SocketRef conn_;       // GUARDED_BY(conn_mu_)
  std::string err_;      // GUARDED_BY(conn_mu_)
  int read_buffer_ = 0;  // GUARDED_BY(conn_mu_)
  const std::shared_ptr<std::atomic<int>> open_sockets_ = std::make_shared<std::atomic<int>>(0);

  std::mutex peers_mu_;
  std::shared_ptr<const UnixPeers> peers_;  // replaced under peers_mu_, read with atomic loads

  std::mutex opener_mu_;
  std::jthread opener_;  // GUARDED_BY(opener_mu_)
};

// The process's session: made on first use; opens nothing until started. Never destroyed.
UnixSession& GetUnixSession();
// The process's session, or null when it was never made.
UnixSession* ExistingUnixSession();

// The request text to every peer of the session's map (no fixed order). No socket: nothing. No
// peer: NC887 "unixSession.ClientAddrMap len: 0". A failed send: NC881 with the error, the others
// are still served. Answers how many peers it reached.
int SendUnixSession(UnixSession& session, int32_t code, int64_t argument,
                    std::span<const int64_t> numbers = {});
// The same over the process's session; nothing when it was never made.
int SendUnixSession(int32_t code, int64_t argument, std::span<const int64_t> numbers = {});

class UnixReceiver {
 public:
  // The session and the manager must outlive the receiver.
  UnixReceiver(UnixSession& session, UdpManager& manager);
  ~UnixReceiver();
  UnixReceiver(const UnixReceiver&) = delete;
  UnixReceiver& operator=(const UnixReceiver&) = delete;

  // InitUnixReceiver: starts the receiver thread (once).
  void Start();
  void RequestStop();
  void Join();

  // One receive under unixlock: waits for the socket, reads one datagram, remembers its sender,
  // queues it. Whether one was queued; a read error closes the session (NC886, NC822, NC812-05).
  // Public so tests drive reads on their own thread.
  bool Receive(std::stop_token stop);

 private:
  void Loop(std::stop_token stop);
  void FullCheck();

  UnixSession& session_;
  UdpManager& manager_;
  std::mutex lock_;                  // unixlock
  std::unique_ptr<uint8_t[]> buff_;  // UNIX_READ_MAX bytes; GUARDED_BY(lock_)
  std::mutex thread_lock_;
  std::jthread thread_;  // GUARDED_BY(thread_lock_)
};

}  // namespace noctild::extension
