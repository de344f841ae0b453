// What the statistics tables share: what a table reaches outside itself (the send operations its
// packs leave by, the text dictionary its error texts are announced to, the clock of its
// snapshots), their record limit, their keys and the accumulation of timed calls.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "noctild/agent/data/send_modes.h"
#include "noctild/agent/data/zip_batcher.h"
#include "noctild/agent/trace/hash_text.h"
#include "noctild/util/logutil/logger.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/stat_math.h"

namespace noctild::stat {

struct StatEnv {
  // Every pack of a table goes out with its Send.
  data::Sender* sender = nullptr;
  // Error classes and messages are announced here (kind 5).
  trace::HashTextSink* texts = nullptr;
  // Now (agent clock plus server offset): snapshot times and the first snapshot sequence.
  const logutil::Clock* clock = nullptr;
  // The pack batcher of the general statistics packs sent with stat_zip_enabled, fetched at the
  // first such pack.
  std::function<data::ZipBatcher&()> zip;
};

// The text kind of error classes and messages.
inline constexpr uint8_t kTextError = 5;

// The record counts of the statistics packs are 16-bit (the error pack's signed): a configured
// limit above 32767, or none at all (0 or less), reads as 32767, so a full table still fits one
// pack.
inline constexpr int64_t kMaxStatRecords = 32767;
inline int64_t StatLimit(int64_t configured) {
  return configured <= 0 || configured > kMaxStatRecords ? kMaxStatRecords : configured;
}

// The 64-bit key of two 32-bit hashes: hi in the high half, lo as an unsigned number in the low
// half.
inline int64_t PairKey(int32_t hi, int32_t lo) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) |
                              static_cast<uint32_t>(lo));
}

// The part that StatTranx, StatSql, StatHttpc and StatError share: their records by key, in
// insertion order, with a bound on new keys, under the table's mutex `lock_`. While `lock_` is
// held no other lock is taken but the map's own (inside it).
template <class Map, class Rec>
class RecordStat {
 public:
  using Key = typename Map::Key;

  RecordStat(const RecordStat&) = delete;
  RecordStat& operator=(const RecordStat&) = delete;

  // Empties the table.
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    map_->Clear();
  }
  int64_t Size() const {
    std::lock_guard<std::mutex> g(lock_);
    return map_->Size();
  }
  int64_t Limit() const {
    std::lock_guard<std::mutex> g(lock_);
    return limit_;
  }

 protected:
  RecordStat(StatEnv env, int64_t capacity, float load_factor, int64_t limit)
      : env_(env), capacity_(capacity), load_factor_(load_factor), limit_(limit), map_(NewMap()) {}
  ~RecordStat() = default;

  // The record of key; a new one (init(record) fills its creation fields) when the key is absent
  // and the table holds fewer than its limit; else none. REQUIRES: lock_ held.
  template <class Init>
  Rec* FindOrCreate(const Key& key, Init&& init) {
    return Lookup(key, init, limit_, kNoBound);
  }
  // As FindOrCreate, but a new key at the limit first removes the oldest records.
  template <class Init>
  Rec* FindOrCreateEvicting(const Key& key, Init&& init) {
    return Lookup(key, init, kNoBound, limit_);
  }
  static constexpr int64_t kNoBound = INT64_MAX;

  // As FindOrCreate with bounds of the caller's: none for a new key when the table holds
  // refuse_at records or more; else, at evict_at records or more, the oldest are removed first.
  // REQUIRES: lock_ held.
  template <class Init>
  Rec* FindOrCreateBounded(const Key& key, Init&& init, int64_t refuse_at, int64_t evict_at) {
    return Lookup(key, init, refuse_at, evict_at);
  }
  // The records of the window, in insertion order, an empty table taking their place; null when
  // the table is empty.
  std::unique_ptr<Map> TakeRecords() {
    std::unique_ptr<Map> fresh = NewMap();  // made before the lock: the table is held briefly
    std::lock_guard<std::mutex> g(lock_);
    return SwapRecords(std::move(fresh));
  }
  // The records of the window with `fresh` taking their place; null (and fresh dropped) when the
  // table is empty. REQUIRES: lock_ held.
  std::unique_ptr<Map> SwapRecords(std::unique_ptr<Map> fresh) {
    if (map_->Size() == 0) return nullptr;
    map_.swap(fresh);
    return fresh;
  }
  // The records of the window (TakeRecords) in a new Pack (prepared by fill), with Time =
  // window_time, sent with Send; nothing when the table is empty. A failure is logged under the
  // table's code with its text, and those records are lost.
  template <class Pack, class Fill>
  void SendRecords(int64_t window_time, std::string_view code, std::string_view text, Fill&& fill) {
    try {
      std::unique_ptr<Map> records = TakeRecords();
      if (!records) return;
      auto pack = std::make_unique<Pack>();
      fill(*pack);
      pack->SetRecords(records->Size(), records->Values());
      pack->SetTime(window_time);
      env_.sender->Send(std::move(pack));
    } catch (...) {
      logutil::Println(code, text, std::current_exception());
    }
  }
  // Records beyond a lowered limit stay until the table is sent or cleared.
  void SetLimit(int64_t limit) {
    std::lock_guard<std::mutex> g(lock_);
    limit_ = limit;
  }

  const StatEnv env_;
  mutable std::mutex lock_;

 private:
  std::unique_ptr<Map> NewMap() const { return std::make_unique<Map>(capacity_, load_factor_); }
  template <class Init>
  Rec* Lookup(const Key& key, Init& init, int64_t refuse_at, int64_t evict_at) {
    if (std::optional<std::shared_ptr<Rec>> r = map_->Get(key); r && *r) return r->get();
    if (map_->Size() >= refuse_at) return nullptr;
    while (map_->Size() >= evict_at && map_->RemoveFirst()) {
    }
    auto rec = std::make_shared<Rec>();
    init(*rec);
    Rec* p = rec.get();
    map_->Put(key, std::move(rec));
    return p;
  }

  const int64_t capacity_;
  const float load_factor_;
  int64_t limit_;             // guarded by lock_
  std::unique_ptr<Map> map_;  // guarded by lock_; never null
};

// One timed call on a SqlRec or HttpcRec: counts, sums (wrapping; the sum of squares as an
// unsigned 64-bit number), extremes and the service that made it last.
template <class Rec>
void AddTimedCall(Rec& r, int32_t service, int32_t elapsed, bool error) {
  using tessel::pack::WrapAdd;
  r.CountTotal = WrapAdd<int32_t>(r.CountTotal, 1);
  r.TimeSum = WrapAdd<int64_t>(r.TimeSum, elapsed);
  r.TimeStd = WrapAdd<int64_t>(r.TimeStd, int64_t{elapsed} * elapsed);
  if (elapsed < r.TimeMin) r.TimeMin = elapsed;
  if (elapsed > r.TimeMax) r.TimeMax = elapsed;
  if (error) r.CountError = WrapAdd<int32_t>(r.CountError, 1);
  r.Service = service;
}

}  // namespace noctild::stat
