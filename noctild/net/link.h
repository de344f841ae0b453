// The collector link's threads and queues: the two send queues and the sender threads that drain
// them, the receiver thread, the connection keeper, the start of the link with its wait for the
// first connection, and the configuration observer TcpManager.
//
// Threads (all owned by the Link, started on first need, ended by a stop request or the
// configuration's `shutdown`, joined by Stop):
// - queue_tcp_sender_thread_count senders, started by the first Send or SendProfile: each pass
//   takes one item (level 1 first), waits for an open session, sends a time frame when its own
//   time_sync_interval_ms passed, encodes the pack for the connection's keys and writes its frame.
// - one receiver, started by StartNet (or the remote-command handler): reads frames, accepts time
//   replies, unhides or deciphers the rest into packs for RecvBuffer.
// - one connection keeper, started with the session by GetTcpSession: opens the session, retries
//   every keeper_retry_ms, closes it for a name reset.
//
// Locks, in the order they may be held: the link lock `lock_` (each whole sender pass, so the
// senders take turns and one pack is sent at a time), then the session's sessionLock and sendLock
// (tcp_session.h), then the queues' own locks. A put never takes the link lock once the senders
// run, so the senders themselves may put (the oversize report does). Every wait ends at once on a
// stop request, and every wait for an open session also when the session opens.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "noctild/lang/conf/observer.h"
#include "noctild/net/link_env.h"
#include "noctild/net/tcp_queue.h"
#include "noctild/net/tcp_session.h"
#include "tessel/lang/pack/pack.h"

namespace noctild::net {

class Link;

// The configuration observer "TcpManager": sets the capacities of both queue levels from the
// configuration and, once `shutdown` is on, stops the link's threads. It outlives the Link it
// serves (the observer registry keeps it); after the Link is gone it does nothing.
class TcpManager final : public conf::Runnable {
 public:
  explicit TcpManager(Link* link) : link_(link) {}
  void Run() override;
  void Detach();

 private:
  std::mutex mu_;
  Link* link_;  // guarded by mu_
};

class Link {
 public:
  explicit Link(LinkEnv env);
  // Stops and joins every thread.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts the senders if need be and puts the item on level 1 (Send) or level 2 (SendProfile);
  // false when that level is full (the pack is dropped) or the link is stopped.
  bool Send(uint8_t code, tessel::pack::PackPtr pack, bool flush);
  bool SendProfile(uint8_t code, tessel::pack::PackPtr pack, bool flush);

  // Once: the queue capacities from the configuration and the sender threads.
  void InitSender();
  // Once: the receiver thread.
  void InitReceiver();
  // Starts senders and receiver, waits for the first open session, then registers TcpManager
  // (once). True once connected; false when the link stopped first.
  bool StartNet();
  // The session; the first call starts the connection keeper.
  TcpSession& GetTcpSession();

  TcpQueue& GetTcpQueue() { return queue_; }
  RecvBuffer& GetRecvBuffer() { return recv_; }
  // Agent clock of the last successful connection, 0 while the session is closed.
  int64_t LastConnectedTime() const { return session_->LastConnectedTime(); }

  // The queue capacities from the configuration (TcpManager).
  void ApplyQueueConfig();
  // Ends every wait and lets every thread finish on its own (the configuration's shutdown does
  // the same); the session stays as it is.
  void RequestStop() { stop_.request_stop(); }
  // A stop was requested or the configuration's shutdown is on (which then requests the stop, so
  // every wait of the link ends).
  bool Stopping();
  // RequestStop, joins every thread, then closes the session.
  void Stop();

 private:
  struct SenderState {
    int32_t cypher_level = 0;  // the configured level when the thread started
    int64_t last_time_sync = 0;
    int64_t queue1_size = 0;
    int64_t queue2_size = 0;
    tessel::io::Bytes scratch;  // the storage of the payloads this thread builds
  };

  void Spawn(void (Link::*body)());
  void SenderLoop();
  void SenderPass(SenderState& st);
  void ReceiverLoop();
  void HandleFrame(const TcpReturn& r);
  void KeeperLoop();
  // The keeper's work until the link stops.
  void KeepSession();
  // Sleeps ms unless the link stops first; false once it stops.
  bool Pause(int64_t ms);
  // Queues the log pack reporting a payload of length bytes above net_send_max_bytes.
  void ReportOversize(int64_t length);
  void StartKeeper();

  const LinkEnv env_;
  std::stop_source stop_;
  std::shared_ptr<TcpSession> session_;
  std::shared_ptr<TcpManager> manager_;

  std::mutex lock_;  // the link lock
  TcpQueue queue_;
  RecvBuffer recv_;

  std::once_flag sender_once_, receiver_once_, keeper_once_, manager_once_;
  std::mutex threads_mu_;             // a leaf
  std::vector<std::thread> threads_;  // guarded by threads_mu_
  bool stopped_ = false;              // guarded by threads_mu_: Stop ran, nothing more starts
};

// The process's link, made on first use over ProcessLinkEnv(); never destroyed (its threads may run
// until the process ends).
Link& GetLink();

// The operations of the process's link.
bool Send(uint8_t code, tessel::pack::PackPtr pack, bool flush);
bool SendProfile(uint8_t code, tessel::pack::PackPtr pack, bool flush);
bool StartNet();
TcpSession& GetTcpSession();

}  // namespace noctild::net
