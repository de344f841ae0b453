// The pack batcher: packs that are many and small are written one after another into a buffer
// and leave as one ZipPack, gzip-compressed once the batch is large enough. A batch closes when
// its bytes reach profile_zip_max_buffer_size, when a pack's Time is profile_zip_max_wait_time or
// more after the batch's first Time, or when no pack came for profile_zip_max_wait2_time. A batch
// always travels plain (frame code 0) on queue 2 with the flush flag off, and its Time is the
// agent clock without the server offset.
//
// Threads: any thread calls Add; one worker thread owns the buffer, the batch state and the debug
// counters. The queue locks itself; the worker's stamping and put take the identity's and the
// sink's locks, never inside the queue's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>

#include "noctild/agent/data/send_modes.h"
#include "noctild/lang/conf/observer.h"
#include "noctild/util/logutil/logger.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/util/compressutil/compressutil.h"
#include "tessel/util/queue/request_queue.h"

namespace noctild::data {

using ZipFunction = std::function<tessel::compressutil::ZipResult(std::span<const uint8_t>)>;

struct ZipPackEnv {
  // The batches go out with its StampAndPut, packs the queue refuses with its Send.
  Sender* sender = nullptr;
  // Wall (the agent clock without the server offset): the batch Time and the debug line's
  // interval.
  const logutil::Clock* clock = nullptr;
  // Gzip of a batch's bytes; null: compressutil::DoZip.
  ZipFunction zip;
  // false: Start runs no thread; the test drives RunIteration.
  bool start_thread = true;
};

class ZipPackThread final : public conf::Runnable {
 public:
  // The queue takes profile_zip_queue_size packs.
  explicit ZipPackThread(ZipPackEnv env);
  // Stops the worker.
  ~ZipPackThread() override;
  ZipPackThread(const ZipPackThread&) = delete;
  ZipPackThread& operator=(const ZipPackThread&) = delete;

  // Offers the pack to the queue; when the queue refuses it, it is sent alone at once (Send) and
  // counted in NoZipSent. The pack belongs to the batcher in both cases. An absent pack is
  // ignored.
  void Add(tessel::pack::PackPtr pack);
  // The configuration observer: the queue capacity follows profile_zip_queue_size.
  void Run() override;

  // Starts the worker thread (once).
  void Start();
  // Ends the worker at once and joins it; the open batch is not sent. Add still fills the queue
  // afterwards, up to its capacity.
  void Stop();

  // One worker iteration, waiting at most wait_ms for a pack. For tests without the thread.
  void RunIteration(int64_t wait_ms);
  int64_t NoZipSent() const { return no_zip_sent_.load(std::memory_order_relaxed); }
  int64_t QueueSize() const { return queue_.Size(); }
  int64_t QueueCapacity() const { return queue_.GetCapacity(); }

 private:
  void Loop(std::stop_token stop);
  void Iterate(int64_t wait_ms, std::stop_token stop);
  void Append(tessel::pack::Pack& pack);
  void SendBatch();
  void DebugLine(int64_t records, int64_t raw_bytes, int64_t sent_bytes);

  const ZipPackEnv env_;
  tessel::queue::RequestQueue<tessel::pack::PackPtr> queue_;
  std::atomic<int64_t> no_zip_sent_{0};

  // Worker state: touched only by the worker thread (or the test driving RunIteration).
  tessel::io::DataOutputX buffer_;
  int64_t pack_count_ = 0;
  int64_t first_time_ = 0;  // 0: the batch is empty or its packs so far had Time 0
  int64_t last_log_ = 0;
  int64_t zip_sent_ = 0;

  std::mutex thread_mu_;  // a leaf
  std::jthread thread_;   // guarded by thread_mu_
  bool started_ = false;  // guarded by thread_mu_
};

// The process's batcher: made on the first call (under a lock) over the process's send
// operations and the system clock, registered as the configuration observer "ZipPackThread",
// its thread started. Never destroyed.
ZipPackThread& GetInstanceZipPackThread();

}  // namespace noctild::data
