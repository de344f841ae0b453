// The intake queue between the readers and the processing threads, and the processing itself:
// each datagram is split into its messages and every message goes to the dispatcher, in arrival
// order.
//
// Two modes, fixed when the manager is made:
// - channel (default): UdpRecvCh, queue_udp_size datagrams; a reader's put waits for room, so
//   nothing read is dropped (the socket's receive buffer absorbs a burst meanwhile).
// - queue: UdpQueue (queue_udp_size), whose forcing put moves its oldest datagrams into the
//   overflow queue UdpQueue1 (queue_udp_overflowed_size), whose own oldest are lost. Overflow
//   threads process only the transaction ends of what lands there.
//
// Threads and locks: queue_udp_process_thread_count main threads run `process` under
// `manager_lock_` (managerLock), held from before the take until the datagram is done, so
// datagrams are dispatched one at a time in arrival order; in queue mode as many overflow threads
// run `processTxEnd` under `overflow_lock_` (overflowLock). A main and an overflow cycle may run at
// once. UdpQueue's overflow handler runs under UdpQueue's lock and takes UdpQueue1's (queue lock
// order). The full checks read atomic sizes. Stop ends every wait at once and joins the threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "noctild/extension/bounded_channel.h"
#include "noctild/extension/datagram_pool.h"
#include "noctild/extension/dispatch.h"
#include "tessel/util/queue/request_queue.h"

namespace noctild::extension {

// A Datagram (datagram_pool.h) is one datagram as a reader copied it: a block of its own holding
// exactly its bytes, owned by the queue and then by the processing thread that takes it, which
// gives the block back to the pool.

// What the failure lines print where a call stack would go: C++ has no portable stack text.
inline constexpr const char* kNoStack = "(no stack)";

struct ManagerSettings {
  bool queue_mode = false;
  int32_t size = 2048;             // UdpRecvCh or UdpQueue
  int32_t overflowed_size = 4096;  // UdpQueue1
  int32_t process_threads = 1;     // main threads, and as many overflow threads in queue mode

  // queue_udp_enabled, queue_udp_size, queue_udp_overflowed_size and
  // queue_udp_process_thread_count; a size or count below 1 reads as its default, so there is
  // never an unbounded queue and never no thread.
  static ManagerSettings FromConfig();
};

class UdpManager {
 public:
  // The dispatcher must outlive the manager.
  UdpManager(Dispatcher& dispatcher, ManagerSettings settings);
  ~UdpManager();
  UdpManager(const UdpManager&) = delete;
  UdpManager& operator=(const UdpManager&) = delete;

  // Logs the queue line (NC610-00 or NC610-04, with queue_log_enabled) and starts the processing
  // threads (once).
  void Start();
  // Ends every take and put at once and joins the threads; later puts fail.
  void Stop();

  const ManagerSettings& settings() const { return settings_; }
  bool queue_mode() const { return settings_.queue_mode; }

  // The readers' side. Size and Capacity are those of UdpRecvCh or UdpQueue.
  int64_t Size() const;
  int64_t Capacity() const;
  bool IsFull() const;
  // Hands a datagram over: in channel mode waits for room; in queue mode never waits (the oldest
  // move to UdpQueue1). False once stopped.
  bool Put(Datagram datagram);
  // The blocks of the datagrams; a processing thread returns each block after its datagram.
  DatagramPool& pool() { return pool_; }

  // One cycle of a main thread (one datagram) and of an overflow thread; false once stopped.
  // Public so tests drive cycles on their own thread.
  bool process();
  bool processTxEnd();
  int64_t OverflowSize() const;

  // The message loops over one datagram, as the cycles run them.
  void ProcessMessages(std::span<const uint8_t> datagram);
  void ProcessTxEndMessages(std::span<const uint8_t> datagram);

 private:
  Dispatcher& dispatcher_;
  const ManagerSettings settings_;
  std::atomic<bool> stopping_{false};
  DatagramPool pool_;

  // Channel mode.
  std::unique_ptr<BoundedChannel<Datagram>> channel_;  // UdpRecvCh
  // Queue mode.
  std::unique_ptr<tessel::queue::RequestQueue<Datagram>> queue_;   // UdpQueue
  std::unique_ptr<tessel::queue::RequestQueue<Datagram>> queue1_;  // UdpQueue1

  std::mutex manager_lock_;            // managerLock: one main cycle at a time
  std::mutex overflow_lock_;           // overflowLock: one overflow cycle at a time
  std::mutex threads_lock_;            // Start and Stop
  std::vector<std::jthread> threads_;  // GUARDED_BY(threads_lock_)
  bool started_ = false;               // GUARDED_BY(threads_lock_)
};

}  // namespace noctild::extension
