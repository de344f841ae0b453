// StatTranx: the figures of every service in the current statistics window, one TransactionRec per
// service hash, fed by the end-of-transaction worker once per ended transaction and sent as one
// StatTransactionPack1 (Version 4) at the window's end. Its records also carry `Profiled`, the
// worker's note that the service's profile has been sent in this window.
//
// Threads: the profile worker counts, the window sender sends or clears, the reload thread runs
// Run. `lock_` guards the table and its records. GetService hands the record to the caller's
// function under the lock, so the worker's update and its profile decision are one step and no
// record pointer outlives the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "noctild/agent/stat/stat_common.h"
#include "noctild/lang/conf/observer.h"
#include "tessel/lang/pack/transaction_rec.h"
#include "tessel/lang/service/tx_record.h"
#include "tessel/util/hmap/int_key_linked_map.h"

namespace noctild::stat {

using TranxMap = tessel::hmap::IntKeyLinkedMap<std::shared_ptr<tessel::pack::TransactionRec>>;

class StatTranx final : public RecordStat<TranxMap, tessel::pack::TransactionRec>,
                        public conf::Runnable {
 public:
  // The limit is stat_tx_max_count (StatLimit applies).
  explicit StatTranx(StatEnv env);

  // f(record) under the table's lock, with the service's record (created when absent), or with
  // null when the service is new and the table full; answers what f answers. f must not keep the
  // pointer, nor call into this table.
  template <class F>
  auto GetService(int32_t service, F&& f) {
    std::lock_guard<std::mutex> g(lock_);
    return f(FindOrCreate(service, [&](tessel::pack::TransactionRec& r) { r.Hash = service; }));
  }

  // Counts one ended transaction in its service's record: counts, sums, extremes and apdex
  // classes from the transaction record (a negative Elapsed is first set to 0 in `tx` itself), the
  // result-set figures from the live transaction. TimeMin 0 stands for "not set".
  static void AddTransaction(tessel::pack::TransactionRec& s, tessel::service::TxRecord& tx,
                             int32_t rs_count, int64_t rs_time);

  // The records of the window in a StatTransactionPack1 (Version 4, Spec = the trace-spec hash)
  // with Time = window_time, the table emptied; nothing when it is empty. A failure is logged
  // NC501 (those records are lost).
  void Send(int64_t window_time);
  // The limit from stat_tx_max_count again.
  void Run() override;
};

}  // namespace noctild::stat
