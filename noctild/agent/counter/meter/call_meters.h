// noctild::meter: the meters of what transactions did outside PHP code, between two counter
// periods: SQL statements (MeterSQL), outgoing HTTP calls (MeterHTTPC), response statuses
// (MeterStatus), gateway calls (MeterGateway, fed by nothing in this agent: its figures stay 0)
// and database connection pools (MeterConnPool). Tracing adds; the counter tasks (SQL, HTTP
// calls, pools) and the tag tasks (status, gateway) take once per period.
//
// Threads and locks: each meter has one lock, held by every add and by every take, so each call
// is counted in exactly one period. The per-key maps (Stat) have locks of their own, taken inside
// the meter's (leaves). What a take hands out has left the meter: its owner reads it without a
// lock.
//
// Sums: 64-bit time sums saturate (the times come from the extensions), 32-bit counts wrap.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "tessel/util/hmap/int_int_map.h"
#include "tessel/util/hmap/int_key_linked_map.h"

namespace noctild::meter {

struct SQLBucket {
  int32_t Count = 0;
  int64_t Time = 0;
  int32_t Error = 0;
  int64_t FetchCount = 0;
  int64_t FetchTime = 0;
};

struct HTTPCBucket {
  int32_t Count = 0;
  int64_t Time = 0;
  int32_t Error = 0;
};

struct StatusBucket {
  int32_t Count = 0;
  int64_t Time = 0;
};

struct GatewayBucket {
  int32_t Count = 0;
  int32_t ErrCount = 0;
  int64_t Time = 0;
  int64_t GWTime = 0;
  int64_t APITime = 0;
};

// Pool id → connections, the latest report of each pool.
struct ConnPoolBucket {
  ConnPoolBucket();
  const tessel::hmap::IntIntMap& GetActiveMap() const { return *Active; }
  const tessel::hmap::IntIntMap& GetIdleMap() const { return *InActive; }
  std::unique_ptr<tessel::hmap::IntIntMap> Active;    // never null in a bucket the meter made
  std::unique_ptr<tessel::hmap::IntIntMap> InActive;  // never null in a bucket the meter made
};

// A per-key table (connection hash, host hash, status code → bucket): 117 buckets, load factor
// 1, at most 107 keys; the oldest key goes first.
template <class B>
using StatMap = tessel::hmap::IntKeyLinkedMap<B>;
inline constexpr int64_t kStatCapacity = 117;
inline constexpr float kStatLoadFactor = 1.0f;
inline constexpr int64_t kStatMax = 107;

template <class B>
std::unique_ptr<StatMap<B>> NewStatMap() {
  auto m = std::make_unique<StatMap<B>>(kStatCapacity, kStatLoadFactor);
  m->SetMax(kStatMax);
  return m;
}

// One period of a keyed meter as its take hands it over; `stat` is null when it was not taken.
template <class B>
struct KeyedPeriod {
  B bucket;
  std::unique_ptr<StatMap<B>> stat;
};

// A bucket for the period and a per-key table beside it.
template <class B>
class KeyedMeter {
 public:
  KeyedMeter() : stat_(NewStatMap<B>()) {}
  KeyedMeter(const KeyedMeter&) = delete;
  KeyedMeter& operator=(const KeyedMeter&) = delete;

  // The current bucket, replaced by an empty one.
  B GetBucketReset() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(bucket_, B{});
  }
  // The bucket and, with `with_stat`, the per-key table, both replaced under one hold of the lock.
  KeyedPeriod<B> Take(bool with_stat) {
    std::unique_ptr<StatMap<B>> fresh = with_stat ? NewStatMap<B>() : nullptr;  // outside the lock
    KeyedPeriod<B> p;
    std::lock_guard<std::mutex> g(lock_);
    p.bucket = std::exchange(bucket_, B{});
    if (with_stat) p.stat = std::exchange(stat_, std::move(fresh));
    return p;
  }
  // An empty per-key table in place of the current one.
  void ResetStat() { SwapStat(); }
  // An empty bucket and an empty per-key table (counter shutdown).
  void Clear() {
    std::unique_ptr<StatMap<B>> old = SwapStat();
    std::lock_guard<std::mutex> g(lock_);
    bucket_ = B{};
  }

 protected:
  // f(bucket) on the period's bucket and, with `keyed`, on the key's bucket of the table (made at
  // the back when missing), all under the lock. Allocates only for a new key.
  template <class F>
  void Count(int32_t key, bool keyed, F&& f) {
    std::lock_guard<std::mutex> g(lock_);
    f(bucket_);
    if (keyed)
      stat_->Update(
          key, [key] { return key; }, f);
  }

 private:
  // The old table is handed back, to be freed outside the lock.
  std::unique_ptr<StatMap<B>> SwapStat() {
    std::unique_ptr<StatMap<B>> fresh = NewStatMap<B>();
    std::lock_guard<std::mutex> g(lock_);
    stat_.swap(fresh);
    return fresh;
  }

  std::mutex lock_;
  B bucket_;                          // guarded by lock_
  std::unique_ptr<StatMap<B>> stat_;  // guarded by lock_; never null
};

// SQL statements. Configuration: sql_dbc_meter_enabled (off for application types 20-22).
class MeterSQL final : public KeyedMeter<SQLBucket> {
 public:
  // One statement on the connection; hash 0 (no connection known) counts in the bucket only.
  void Add(int32_t dbc, int32_t time, bool error);
  // Rows fetched and their time: into the bucket only (the per-connection buckets get none).
  void AddFetch(int64_t count, int64_t time);
};

// Outgoing HTTP calls. Configuration: httpc_host_meter_enabled (off for application types 20-22).
class MeterHTTPC final : public KeyedMeter<HTTPCBucket> {
 public:
  // One call to the host; host hash 0 is a host like any other.
  void Add(int32_t host, int32_t time, bool error);
};

// The three status-class buckets of a period.
struct StatusBuckets {
  StatusBucket Bucket200;
  StatusBucket Bucket400;
  StatusBucket Bucket500;
};

// One period of the status meter as its take hands it over.
struct StatusPeriod {
  StatusBuckets buckets;
  std::unique_ptr<StatMap<StatusBucket>> stat;  // never null
};

// Response statuses of ended transactions. Configuration: tx_status_meter_enabled.
class MeterStatus {
 public:
  MeterStatus();
  MeterStatus(const MeterStatus&) = delete;
  MeterStatus& operator=(const MeterStatus&) = delete;

  // 2xx, 4xx and 5xx count in their class bucket, other statuses in none; with the switch on,
  // every status but 0 counts in its own entry of the table.
  void Add(int32_t status, int32_t time);
  StatusBuckets GetBucketReset();
  // The per-status table, an empty one put in its place.
  std::unique_ptr<StatMap<StatusBucket>> TakeStat();
  // The class buckets and the per-status table, both replaced under one hold of the lock: a
  // status is in the same period in both.
  StatusPeriod Take();
  void ResetStat();
  void Clear();

 private:
  std::mutex lock_;
  StatusBuckets buckets_;                        // guarded by lock_
  std::unique_ptr<StatMap<StatusBucket>> stat_;  // guarded by lock_; never null
};

// Gateway calls: nothing in this agent calls Add, so a take gives an empty bucket.
class MeterGateway {
 public:
  void Add(int32_t id, int64_t time, int64_t gw_time, int64_t api_time, int32_t error);
  GatewayBucket GetBucketReset();
  void Clear();

 private:
  std::mutex lock_;
  GatewayBucket bucket_;  // guarded by lock_
};

// Connection pools of the extensions of other languages.
class MeterConnPool {
 public:
  // The pool's latest report wins.
  void AddDBConnPool(int32_t pool, int32_t active, int32_t idle);
  ConnPoolBucket GetBucketReset();
  void Clear();

 private:
  std::mutex lock_;
  ConnPoolBucket bucket_;  // guarded by lock_
};

// The process's meters, made on first use; never destroyed (tracing may add while static
// destructors run).
MeterSQL& GetMeterSQL();
MeterHTTPC& GetMeterHTTPC();
MeterStatus& GetMeterStatus();
MeterGateway& GetMeterGateway();
MeterConnPool& GetMeterConnPool();

}  // namespace noctild::meter
