// TraceMain: the back half of tracing. Ended transactions wait in the profile queue; a worker
// takes each, builds its transaction record and profile pack, feeds the per-transaction
// statistics, decides whether the profile is sent at all, and hands it to the profile batcher
// (or, with profile_zip_enabled off, to the data layer's SendProfile). A second thread resets the
// SQL normaliser's caches every hour of server time and whenever text_reset changes.
//
// The profile decision: a transaction's profile is not sent when its service's record in
// StatTranx is already marked Profiled in this window and the transaction was faster than
// profile_basetime, error-free, not part of a distributed trace (Mtid 0) and never caught in an
// active-stack snapshot (ProfileActive 0); it is still counted. The update of the service's
// record and the read-and-set of Profiled are one critical section under StatTranx's lock. A
// service the full table refuses always has its profile sent.
//
// Threads and locks: `traceMainLock` is held by a worker for one whole cycle, the timed take
// included, so of queue_profile_process_thread_count workers one works at a time. A taken
// context belongs to its worker alone. Lock order inside a cycle: traceMainLock, then the
// statistics tables' locks, the collector's, the batcher's queue and the send queues (each taken
// alone). The cache-reset thread touches only its own hour and text_reset copies and the SQL
// caches (which lock themselves).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "noctild/agent/data/send_modes.h"
#include "noctild/agent/data/zip_batcher.h"
#include "noctild/agent/trace/profile_queue.h"
#include "noctild/agent/trace/trace_context_manager.h"
#include "noctild/util/logutil/logger.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/service/tx_record.h"

namespace noctild::trace {

// The general statistics tables fed by an ended transaction: client address per service, login,
// domain, referer and caller tables, in that order (the caller tables also set the record's
// McallerPcode, McallerSpec and McallerUrl).
class TxGeneralStats {
 public:
  virtual ~TxGeneralStats() = default;
  virtual void AddTransaction(const TraceContext& context, tessel::service::TxRecord& record) = 0;
};

struct TraceMainEnv {
  // Whose ended transactions are processed (its profile queue is the one TraceMain makes) and
  // whose statistics tables and parameter key are used; its live table is cleared at shutdown.
  TraceContextManager* manager = nullptr;
  TxGeneralStats* general = nullptr;
  // The profile batcher, fetched at the first profile that goes to it.
  std::function<data::ZipBatcher&()> zip;
  // SendProfile when profile_zip_enabled is off.
  data::Sender* sender = nullptr;
  // Now (agent clock plus server offset): the hour of the cache reset.
  const logutil::Clock* clock = nullptr;
  // Empties the SQL normaliser's caches.
  std::function<void()> reset_sql_text;
  // false: Start runs no thread; the test drives ProcessOne and resetTraceSQL.
  bool start_threads = true;
};

class TraceMain {
 public:
  // Makes the profile queue (queue_profile_size, read once; below 1 read as 512) and hands it to
  // the manager; notes the current hour and text_reset.
  explicit TraceMain(TraceMainEnv env);
  // Stops the threads; the manager is given no queue any more (its ended transactions are then
  // released).
  ~TraceMain();
  TraceMain(const TraceMain&) = delete;
  TraceMain& operator=(const TraceMain&) = delete;

  // Logs the queue's capacity and the thread count (NC550-02/03, with queue_log_enabled), starts
  // queue_profile_process_thread_count workers (at least one) and the cache-reset thread. Once.
  void Start();
  // Ends and joins the threads at once. A worker that ends empties the profile queue and the live
  // table (NC211-11); the cache-reset thread empties the SQL caches once more (NC211-12).
  void Stop();

  // One cycle: a context taken within wait_ms, made into its profile and finished. For tests
  // without the threads.
  void ProcessOne(int64_t wait_ms);
  // One tick of the cache reset: the SQL caches are emptied when the hour of server time or
  // text_reset changed since the last reset (NC555; a failure NC554).
  void resetTraceSQL();

  // The record and the profile pack of an ended transaction: the record's fields from the
  // context, TxName, the error texts, Apdex; Time = the end time.
  std::unique_ptr<tessel::pack::ProfilePack> MakeProfile(TraceContext& context);
  // The profile's statistics, the decision and the send (steps, split count, Active). A failure
  // is logged NC552.
  void FinishProfile(TraceContext& context, std::unique_ptr<tessel::pack::ProfilePack> pack);

  ProfileQueue& queue() { return *queue_; }

 private:
  void Cycle(int64_t wait_ms, std::stop_token stop);
  void WorkerLoop(std::stop_token stop);
  void ResetLoop(std::stop_token stop);

  const TraceMainEnv env_;
  const std::unique_ptr<ProfileQueue> queue_;  // profileQueue
  std::mutex trace_main_lock_;                 // traceMainLock

  // The cache reset's state: touched by the cache-reset thread (or the test driving it) only.
  int64_t last_date_ = 0;   // hour number of the last reset
  int32_t text_reset_ = 0;  // text_reset at the last reset

  std::mutex thread_mu_;               // a leaf
  std::vector<std::jthread> workers_;  // guarded by thread_mu_
  std::jthread reset_thread_;          // guarded by thread_mu_
  bool started_ = false;               // guarded by thread_mu_
  std::mutex wait_mu_;                 // for the cache-reset tick
  std::condition_variable_any wait_cv_;
};

// Apdex class of a transaction: 2 (satisfied) when its error level is below 20 and it took at most
// apdex_time, 1 (tolerated) within four times apdex_time, else 0.
uint8_t ApdexOf(int32_t elapsed, uint8_t error_level, int32_t apdex_time, int32_t tolerated_time);

// Makes and starts the process's TraceMain once, over the process's live transactions, the
// profile batcher, the send operations and the agent clock. Called by the boot sequence before
// the link and the intake start.
void StartProfileSender();

}  // namespace noctild::trace
