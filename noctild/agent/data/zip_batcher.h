// A batcher of packs: packs are written one after another into a buffer and leave as one
// ZipPack, gzip-compressed once the batch is large enough. A batch closes when its bytes reach
// profile_zip_max_buffer_size, when a pack's Time is profile_zip_max_wait_time or more after the
// batch's first Time (a Time of 0 leaves the batch without a first time), or when no pack came
// within the style's longest wait. A batch travels plain (frame code 0) on queue 2 with the flush
// flag off; its Time is the agent clock without the server offset. A pack the full queue refuses
// is sent alone with Send.
//
// The pack batcher (ZipPackThread) and the profile batcher (ZipProfileThread) are two styles of
// it: their longest wait, their shutdown line and their debug line differ.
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
#include <string>
#include <string_view>
#include <thread>

#include "noctild/agent/config/config.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/lang/conf/observer.h"
#include "noctild/util/logutil/logger.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/util/compressutil/compressutil.h"
#include "tessel/util/queue/request_queue.h"

namespace noctild::data {

using ZipFunction = std::function<tessel::compressutil::ZipResult(std::span<const uint8_t>)>;

struct ZipBatcherEnv {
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

// The figures of one batch for the debug line.
struct ZipBatchFigures {
  int64_t zip_sent = 0;  // batches since the last counting line, this one included
  int64_t records = 0;
  int64_t raw_bytes = 0;   // before compression
  int64_t sent_bytes = 0;  // of the records sent
  uint8_t status = 0;      // tessel::pack::UN_ZIPPED or ZIPPED
  int64_t queue = 0;       // packs waiting
  int64_t no_zip_sent = 0;
};

// What sets one batcher apart from another.
struct ZipBatcherStyle {
  // Logged with Infoln once the worker ends.
  std::string_view shutdown_code;
  std::string_view shutdown_text;
  // The longest wait for the next pack.
  int64_t (*max_wait)(const config::Config& conf) = nullptr;
  // The debug line of a batch (debug_profile_zip_enabled); `counting`: debug_profile_zip_interval
  // is above 0, and the line stands for the zip_sent batches of the interval.
  std::string (*debug_line)(const ZipBatchFigures& figures, bool counting) = nullptr;
};

// prefix, then in green "zip_sent=N records=R | raw=>sent queue=Q" and " no_zip_sent=n" when n is
// above 0: the counting debug line of both batchers.
std::string CountingZipLine(std::string_view prefix, const ZipBatchFigures& figures);

class ZipBatcher : public conf::Runnable {
 public:
  // The queue takes profile_zip_queue_size packs.
  ZipBatcher(ZipBatcherStyle style, ZipBatcherEnv env);
  // Stops the worker.
  ~ZipBatcher() override;
  ZipBatcher(const ZipBatcher&) = delete;
  ZipBatcher& operator=(const ZipBatcher&) = delete;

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
  void DebugLine(ZipBatchFigures figures);

  const ZipBatcherStyle style_;
  const ZipBatcherEnv env_;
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

// The process's batcher of a kind: made on the first call (under a lock of its own) over the
// process's send operations and the system clock, registered as the configuration observer
// `observer`, its thread started. Never destroyed: packs are added from several threads until
// the process ends.
template <class Batcher>
Batcher& ProcessBatcher(std::string_view observer) {
  static std::mutex create_mu;
  static std::atomic<Batcher*> instance{nullptr};
  if (Batcher* z = instance.load(std::memory_order_acquire)) return *z;
  // The configuration first, outside the lock: its first load may run observers.
  config::GetConfig();
  std::lock_guard<std::mutex> hold(create_mu);
  if (Batcher* z = instance.load(std::memory_order_relaxed)) return *z;
  auto* z = new Batcher(ZipBatcherEnv{&ProcessSender(), &logutil::SystemClock(), nullptr, true});
  conf::AddConfObserver(observer, z);
  z->Start();
  instance.store(z, std::memory_order_release);
  return *z;
}

}  // namespace noctild::data
