// The reader threads of the intake: they take turns on one reader lock, read the session's socket
// and hand every datagram, in a block of its own, to the intake queue.
//
// A reader takes up to kReadBatch datagrams per call (recvmmsg with MSG_WAITFORONE: it waits for
// the first and takes what else is there) into the read slots: blocks of the largest room from
// the manager's pool, shared by all readers under the reader lock. A datagram of more than half
// that room leaves in its slot's block, and the slot takes another block from the pool; a smaller
// one is copied into a block of its size. Each datagram keeps its own block, peer update and put,
// in arrival order; none is dropped while the channel is full (the put waits, still under the
// reader lock). The full check and its line come once per call, before the read.
//
// Threads and locks: queue_udp_read_thread_count readers; `lock_` (the reader lock) is held from
// before the wait for the socket until the last datagram of the call is queued. Inside it the
// session's connection lock is taken briefly, ClientAddrList's lock only for a new peer, the
// pool's lock for each block and the queue's lock for each put. Stop asks the readers to end: a
// reader waiting for the socket ends at once; one blocked in a read ends when the session closes
// the socket, one blocked in a put when the manager stops (the intake's Stop does both).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "noctild/extension/udp_manager.h"
#include "noctild/extension/udp_session.h"

namespace noctild::extension {

inline constexpr int kReadBatch = 32;

class UdpReceiver {
 public:
  // The session and the manager must outlive the receiver.
  UdpReceiver(UdpSession& session, UdpManager& manager);
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  // InitUdpReceiver: with queue_log_enabled logs NC620, then starts queue_udp_read_thread_count
  // readers (3 for a count below 1). Once.
  void Start();
  // Asks the readers to end (see above); returns at once.
  void RequestStop();
  // RequestStop, then waits for the readers.
  void Join();

  // The full check of one loop: NC612-04 (queue mode) or NC620-00 (channel mode) and one yield
  // when the queue is full.
  void FullCheck();
  // One receive under the reader lock: waits for the socket, reads, remembers the peers, queues
  // the datagrams. How many were queued. Public so tests drive reads on their own thread.
  int Receive(std::stop_token stop);

  static int32_t ReadThreadCount();

 private:
  void ReaderLoop(std::stop_token stop);

  UdpSession& session_;
  UdpManager& manager_;

  std::mutex lock_;  // the reader lock
  // The read slots and their headers; GUARDED_BY(lock_).
  Datagram slots_[kReadBatch];
  mmsghdr msgs_[kReadBatch];
  iovec iov_[kReadBatch];
  sockaddr_storage from_[kReadBatch];

  std::mutex threads_lock_;
  std::vector<std::jthread> threads_;  // GUARDED_BY(threads_lock_)
};

}  // namespace noctild::extension
