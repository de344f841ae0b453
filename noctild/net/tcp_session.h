// The one TCP session with the collection server: opening it (connection, automatic object name,
// key exchange), writing and reading frames, closing it.
//
// A session holds at most one open Connection at a time, published whole once the key exchange
// succeeded; every later operation takes a reference to it first and works on that one, so a
// reader or writer still busy with a connection that failed never touches (or closes) the one
// opened after it. Close shuts the socket down first, which wakes a thread blocked on it; the
// descriptor itself is closed when the last reference goes.
//
// Locks (in the order they may be taken, after the link lock of Link):
// - `session_lock_` (sessionLock): each whole open; only the connection keeper (or the connection
//   test) opens.
// - `send_lock_` (sendLock): each frame write and flush, with net_write_lock_enabled.
// - `state_mu_`: a leaf; guards the published connection and the socket being opened, and is the
//   lock of the state changes (open, close, stop) that waiters sleep on.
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

#include "noctild/agent/secure/security_master.h"
#include "noctild/net/buffered_writer.h"
#include "noctild/net/frame.h"
#include "noctild/net/link_env.h"
#include "noctild/net/link_socket.h"
#include "noctild/net/tcp_queue.h"
#include "tessel/util/queue/request_queue.h"

namespace noctild::net {

// One open connection and what was agreed on it; only the writer changes after it was published.
// Its identity is the session's generation: an operation that failed on it closes it only while it
// is still the published one.
struct Connection {
  std::unique_ptr<LinkSocket> socket;
  std::unique_ptr<BufferedWriter> writer;  // guarded by the send lock (or the link lock)
  std::shared_ptr<const secure::SessionKeys> keys;
  int32_t cypher_level = 0;  // the effective level the keys were exchanged at
  std::string local_address;
  std::string remote_address;
};

class TcpSession : public std::enable_shared_from_this<TcpSession> {
 public:
  // stop: the link's stop; it ends every wait and aborts an opening in progress.
  static std::shared_ptr<TcpSession> Make(const LinkEnv& env, std::stop_token stop);
  ~TcpSession();
  TcpSession(const TcpSession&) = delete;
  TcpSession& operator=(const TcpSession&) = delete;

  // Connects and exchanges keys unless already open; true when the session is open.
  bool open();
  bool isOpen() const;
  // The open connection, or null.
  std::shared_ptr<Connection> Connected() const;

  // Writes one frame of code with the payload on the open connection (flushing after it when
  // asked); true on success. A failed write or flush closes that connection.
  bool Send(uint8_t code, std::span<const uint8_t> payload, bool flush);
  // The same on the given connection, which may have been replaced meanwhile (then it fails
  // with the closed connection's error and closes nothing newer).
  bool SendOn(const std::shared_ptr<Connection>& conn, uint8_t code,
              std::span<const uint8_t> payload, bool flush);
  // Reads one frame from the open connection; the empty TcpReturn when there is none, on a
  // failure (which closes that connection) and for a frame of another project or object.
  TcpReturn Read();
  // Closes the open connection, if any.
  void Close();
  // Discards what the writer of the open connection still holds.
  void DiscardWriter();

  // Wait until the session is open (true) or, for WaitForClose, no longer open (true); false on
  // the time-out (below 0: none) or once the link stops.
  bool WaitForOpen(int64_t timeout_ms = -1);
  bool WaitForClose(int64_t timeout_ms);
  // The link's stop was requested or the configuration's shutdown is on.
  bool Stopping() const;

  // Agent clock of the last successful opening; 0 while closed.
  int64_t LastConnectedTime() const { return last_connected_.load(std::memory_order_relaxed); }
  int32_t AutoOnameReset() const { return auto_oname_reset_.load(std::memory_order_relaxed); }
  int32_t NoctilNameReset() const { return noctil_name_reset_.load(std::memory_order_relaxed); }
  void SetNoctilNameReset(int32_t v) { noctil_name_reset_.store(v, std::memory_order_relaxed); }

  // Items sent since the last successful flush, for the failover resend.
  tessel::queue::RequestQueue<TcpSend>& RetryQueue() { return retry_; }
  // Resends the retry queue on a connection being opened, encoded with its keys.
  bool SendFailover(Connection& conn);
  // Called with the payload length of every frame the failover resend writes above
  // net_send_max_bytes (the link reports it). Set before the session is used.
  void SetOversizeReport(std::function<void(int64_t)> report) { oversize_ = std::move(report); }

 private:
  TcpSession(const LinkEnv& env, std::stop_token stop);

  bool OpenLocked();
  void PrepareAutoOnameByServer(LinkSocket& sock, const std::string& local, int32_t level,
                                const secure::Identity& id);
  tessel::io::Bytes keyReset(const secure::Identity& id, int32_t level,
                             const crypto::Cypher& access);
  tessel::io::Bytes readKeyReset(LinkSocket& sock);
  void Publish(std::shared_ptr<Connection> conn);
  // Closes conn when it is still the open one (expect null: whatever is open).
  void CloseConnection(const std::shared_ptr<Connection>& expect);
  void OnStop();
  enum class WriteResult { kOk, kWriteLockFailed, kWriteFailed, kFlushFailed };
  // Writes a whole frame into conn's writer, under the send lock when net_write_lock_enabled
  // (kWriteLockFailed then names a failed write), and flushes it when asked; *err on failure.
  WriteResult WriteFrame(Connection& conn, const FrameHeader& header,
                         std::span<const uint8_t> payload, bool flush, int64_t* flushed,
                         std::string* err);
  template <class Pred>
  bool WaitState(int64_t timeout_ms, Pred pred);

  const LinkEnv env_;
  std::stop_token stop_;

  std::mutex session_lock_;
  size_t dest_ = 0;  // guarded by session_lock_
  std::mutex send_lock_;

  mutable std::mutex state_mu_;
  std::condition_variable_any state_cv_;  // a connection was published or closed, or stop
  std::shared_ptr<Connection> client_;    // guarded by state_mu_
  LinkSocket* opening_ = nullptr;         // guarded by state_mu_: the socket of an open() running
  std::stop_callback<std::function<void()>> on_stop_;

  std::atomic<int64_t> last_connected_{0};
  std::atomic<int32_t> auto_oname_reset_{0};
  std::atomic<int32_t> noctil_name_reset_{0};
  tessel::queue::RequestQueue<TcpSend> retry_{kRetryQueueSize};
  std::function<void(int64_t)> oversize_;
};

}  // namespace noctild::net
