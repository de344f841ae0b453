// noctild::meter: the service meter. Between two counter periods it collects the figures of the
// finished transactions (count, errors, apdex classes, time sums, the response-time hit map) and
// per-caller statistics; tracing feeds it at every transaction start (Arrival) and end (Add,
// AddVirtualTx), and the transaction counter task takes the whole period at once (Take).
//
// Threads and locks: `lock_` guards every field and is held by every operation, so a
// transaction is counted wholly in one period. The caller maps have locks of their own (taken
// inside `lock_`, leaves). What Take hands out (bucket, hit map, caller maps) is moved out of the
// meter under the lock and is no longer reachable by tracing: its owner reads it without a lock.
//
// Sums: the 64-bit time sums and the sum of squares saturate at INT64_MAX (elapsed times come
// from the extensions and may be forged); the 32-bit counts wrap.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "noctild/agent/alert/hitmap_event.h"
#include "tessel/lang/pack/counter_pack.h"
#include "tessel/lang/pack/event_pack.h"
#include "tessel/lang/pack/hit_map_pack1.h"
#include "tessel/lang/service/tx_record.h"

namespace noctild::meter {

// The figures of one caller within a period: Time (summed elapsed ms), Count and Error, the
// figures the counter pack reports of a caller. A caller's bucket is the pack's own meter record,
// so that a period's caller maps move into the pack whole, without a copy.
using BucketSimple = tessel::pack::TxMeter;

// The figures of one period.
struct HitBucket {
  HitBucket();
  std::unique_ptr<tessel::pack::HitMapPack1> Hitmap;  // never null in a bucket the meter made
  int32_t Count = 0;
  int32_t CountSatisfied = 0;
  int32_t CountTolerated = 0;
  int32_t CountTotal = 0;
  int32_t Error = 0;
  int64_t Timesum = 0;
  int64_t DbcSum = 0;
  int64_t SqlSum = 0;
  int64_t HttpcSum = 0;
  int64_t TimeSqrSum = 0;
};

// Callers by object id (same project), by project and kind, by project and object (other
// projects): the map types of the counter pack's caller meters.
using OidStats = tessel::pack::TxMeterIdMap;
using KeyStats = tessel::pack::TxMeterKeyMap;

// The caller maps' shape: 309 buckets, load factor 1, at most 307 callers each.
inline constexpr int64_t kCallerCapacity = 309;
inline constexpr float kCallerLoadFactor = 1.0f;
inline constexpr int64_t kCallerMax = 307;

// One period, as Take hands it over.
struct ServicePeriod {
  HitBucket bucket;
  int32_t arrival = 0;
  // With caller meters on: the period's caller maps (null when a map had no entry) and the
  // transactions without a caller. Without: all null and `callers` false.
  bool callers = false;
  std::unique_ptr<OidStats> by_oid;
  std::unique_ptr<KeyStats> by_pkind;
  std::unique_ptr<KeyStats> by_poid;
  BucketSimple unknown;
};

// Configuration read at every operation: PCODE (the agent's own project), apdex_time and four
// times it, tx_caller_meter_enabled (off for application types 20-22),
// tx_caller_meter_pkind_enabled, and the hit-map event keys.
class MeterService {
 public:
  // alerts: the hit-map event state the checks use; must outlive the meter.
  explicit MeterService(alert::HitMapAlerts& alerts = alert::GetHitMapAlerts());
  MeterService(const MeterService&) = delete;
  MeterService& operator=(const MeterService&) = delete;

  // One finished transaction. A negative Elapsed is set to 0 in the record; the record's Apdex is
  // set to 2 (satisfied) or 1 (tolerated) for a transaction without error within the bounds.
  // caller_oid 0: no caller.
  void Add(tessel::service::TxRecord& record, int64_t caller_pcode, int32_t caller_okind,
           int32_t caller_oid);
  // A virtual transaction: into the hit map only (a negative elapsed counts as 0).
  void AddVirtualTx(int32_t elapsed, bool error);
  void AddVirtualTx(const tessel::service::TxRecord& record);
  // Transactions that started.
  void Arrival(int32_t count = 1);

  // The current bucket, replaced by a fresh one.
  HitBucket GetAndResetBucket();
  // The period's bucket and arrivals, and with caller meters on its caller statistics, the meter
  // starting a new period: all under one hold of the lock.
  ServicePeriod Take();
  // A fresh bucket and fresh caller statistics (counter shutdown).
  void Clear();
  // Replaces each non-empty caller map by an empty one and Unknown by a fresh bucket when it
  // counted anything.
  void ResetStat();

  // The hit-map checks over a period's bucket; `now` is the local clock in ms. Each keeps the
  // time at which its condition began to hold, across periods.
  std::unique_ptr<tessel::pack::EventPack> ProcessVerticalEvent(const HitBucket& bucket,
                                                                int64_t now);
  std::unique_ptr<tessel::pack::EventPack> ProcessHorizontalEvent(const HitBucket& bucket,
                                                                  int64_t now);

 private:
  void ResetStatLocked();

  alert::HitMapAlerts& alerts_;

  std::mutex lock_;
  HitBucket bucket_;                    // guarded by lock_
  int32_t arrival_ = 0;                 // guarded by lock_
  std::unique_ptr<OidStats> by_oid_;    // guarded by lock_; never null
  std::unique_ptr<KeyStats> by_pkind_;  // guarded by lock_; never null
  std::unique_ptr<KeyStats> by_poid_;   // guarded by lock_; never null
  BucketSimple unknown_;                // guarded by lock_
  int64_t vertical_since_ = 0;          // guarded by lock_; 0: the condition does not hold
  int64_t horizontal_since_ = 0;        // guarded by lock_
};

// The process's meter, made on first use; never destroyed (tracing may add while static
// destructors run).
MeterService& GetMeterService();

}  // namespace noctild::meter
