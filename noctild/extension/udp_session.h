// UdpSession: the agent's one receiving socket for the extensions' datagrams, bound to
// net_udp_host:net_udp_port, with the peers heard from (ClientAddrList) and an opener thread that
// opens the socket and opens it again after it was closed.
//
// The socket is shared by handle (SocketRef): the session holds it while open, each reader holds
// a copy for the length of one read. Close forgets it and shuts it down, which wakes a reader
// blocked on it at once; the descriptor itself is closed when the last holder lets go, so no
// reader ever reads a descriptor number that was closed and reused. While that last holder has
// not let go, open binds nothing (the port is still ours).
//
// Threads and locks:
// - `session_lock_` (sessionLock) serialises open and Close; GetUdpSession's creation has its own.
// - `conn_mu_` guards ServerConn, ServerAddr, err and the bound port; it is held only briefly
//   (never across a bind, a read or a log line); `conn_cv_` tells waiters the socket opened.
// - `client_mu_` guards ClientAddr; ClientAddrList has its own lock.
// - The opener thread is started by Start and ended by Stop; its waits end at once on Stop.
// Lock order: session_lock_, then conn_mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "noctild/extension/client_addr_list.h"
#include "noctild/lang/conf/observer.h"

namespace noctild::extension {

// The largest datagram a read takes whole (every UDP payload over IPv4 fits).
inline constexpr size_t READ_MAX = 65536;

// One bound socket; its descriptor is closed with the last handle, and only then is it taken off
// the count of open descriptors it was given.
class UdpSocket {
 public:
  UdpSocket(int fd, std::shared_ptr<std::atomic<int>> open_count)
      : fd_(fd), open_count_(std::move(open_count)) {
    open_count_->fetch_add(1, std::memory_order_relaxed);
  }
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
  const std::shared_ptr<std::atomic<int>> open_count_;
};
using SocketRef = std::shared_ptr<const UdpSocket>;

// Asks for `bytes` of receive buffer on the socket (SO_RCVBUFFORCE, else SO_RCVBUF) and answers
// what the kernel granted, in the unit asked for.
int SetReceiveBuffer(int fd, int32_t bytes);

struct UdpSessionOptions {
  int64_t retry_ms = 3000;      // the opener's wait after a failed open
  int64_t recheck_ms = 5000;    // the opener's wait between looks at an open socket
  int64_t wait_poll_ms = 1000;  // WaitForConnection's and the readers' look at a closed socket
  // Ends the process when the port is in use; nullptr: _exit.
  std::function<void(int status)> exit;
};

class UdpSession final : public conf::Runnable {
 public:
  explicit UdpSession(UdpSessionOptions options = {});
  // Stop, then Close.
  ~UdpSession() override;
  UdpSession(const UdpSession&) = delete;
  UdpSession& operator=(const UdpSession&) = delete;

  // Opens the socket unless one is held; whether one is held afterwards. Logs NC632, then NC633
  // (the address does not resolve), NC634 (the port is in use: `shutdown` is set and the process
  // ends with status 1) or NC635 (listening, with the receive buffer the kernel granted).
  bool open();
  bool isOpen() const;
  // Forgets the socket and shuts it down (failures ignored).
  void Close();
  // Returns true once the socket is open, looking once per wait_poll_ms; false on a stop request.
  bool WaitForConnection(std::stop_token stop = {});
  // The configuration observer "UdpSession": nothing to re-read.
  void Run() override {}

  // Under sessionLock, when the socket is open: one binary datagram (the type byte, the number
  // big-endian, the bytes with a 4-byte big-endian length in front) to every peer; true. A failed
  // send to one peer logs NC637 and the others are still served. No socket: false. A failure that
  // unwinds logs NC636, closes the session and answers false. Nothing in the agent sends these.
  bool Send(uint8_t type, int32_t number, std::span<const uint8_t> bytes);
  // Its counterpart: does nothing.
  bool Recv() { return true; }

  // Starts the opener thread (once): open; while open look again every recheck_ms; after a
  // failed open try again after retry_ms.
  void Start();
  // Ends the opener thread at once; the socket stays as it is.
  void Stop();

  // The open socket, or null.
  SocketRef Socket() const;
  // The open socket, waiting while there is none (looking once per wait_poll_ms); null on a stop
  // request.
  SocketRef AwaitSocket(std::stop_token stop);

  ClientAddrList& clients() { return clients_; }
  // The source of the last datagram read.
  void SetClientAddr(const PeerAddress& peer);
  PeerAddress ClientAddr() const;
  // The address last resolved for binding, and the last open or listen error ("" for none).
  PeerAddress ServerAddr() const;
  std::string Err() const;
  // The port the open socket is bound to (0 while closed) and its receive buffer in bytes.
  uint16_t LocalPort() const;
  int ReadBuffer() const;

 private:
  void CloseLocked();  // REQUIRES: session_lock_ held
  void OpenerLoop(std::stop_token stop);
  // Waits ms or until stop; whether stop was requested.
  bool Pause(std::stop_token stop, int64_t ms);

  const UdpSessionOptions options_;
  ClientAddrList clients_;

  std::mutex session_lock_;  // sessionLock
  mutable std::mutex conn_mu_;
  std::condition_variable_any conn_cv_;  // notified when the socket opens or closes
  SocketRef conn_;                       // ServerConn; GUARDED_BY(conn_mu_)
  // Descriptors of this session not closed yet (shared with its sockets, which may outlive it).
  const std::shared_ptr<std::atomic<int>> open_sockets_ = std::make_shared<std::atomic<int>>(0);
  PeerAddress server_addr_;  // GUARDED_BY(conn_mu_)
  std::string err_;          // GUARDED_BY(conn_mu_)
  uint16_t local_port_ = 0;  // GUARDED_BY(conn_mu_)
  int read_buffer_ = 0;      // GUARDED_BY(conn_mu_)

  mutable std::mutex client_mu_;
  PeerAddress client_addr_;  // GUARDED_BY(client_mu_)

  std::mutex opener_mu_;  // Start and Stop
  std::jthread opener_;   // GUARDED_BY(opener_mu_)
};

// The process's session: made on first use and registered as the configuration observer
// "UdpSession"; it opens nothing until started (StartUdp). Never destroyed.
UdpSession& GetUdpSession();
// The process's session, or null when GetUdpSession was never called.
UdpSession* ExistingUdpSession();

}  // namespace noctild::extension
