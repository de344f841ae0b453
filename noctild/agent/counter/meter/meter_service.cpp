/*
 * Folds finished transactions into one running bucket and, with caller meters on, into per-caller
 * maps, and gives a whole period away by exchanging these for fresh ones. A single mutex covers
 * both the adding and the exchange. Elapsed time and error state are settled before the mutex is
 * taken, and the same two values then feed the bucket, the hit map and the caller maps. The two
 * hit-map checks read a bucket handed to them and share with the meter only the times at which
 * their conditions began.
 */
#include "noctild/agent/counter/meter/meter_service.h"

#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/meter/meter_math.h"
#include "tessel/lang/keys.h"

namespace noctild::meter {

namespace {

using tessel::hmap::LinkedKey;
using tessel::hmap::LinkedKeyPtr;
using tessel::pack::HitMapPack1;

// The bound is inclusive: level 20 is an error, 19 is not, for real and virtual transactions
// alike.
constexpr int kErrorLevel = 20;

std::unique_ptr<OidStats> NewOidStats() {
  auto m = std::make_unique<OidStats>(kCallerCapacity, kCallerLoadFactor);
  m->SetMax(kCallerMax);
  return m;
}

std::unique_ptr<KeyStats> NewKeyStats() {
  auto m = std::make_unique<KeyStats>(kCallerCapacity, kCallerLoadFactor);
  m->SetMax(kCallerMax);
  return m;
}

// A key handle that does not own its key: for lookups with a key on the stack, which the map
// never keeps. Allocates nothing.
LinkedKeyPtr Probe(const LinkedKey& key) {
  return LinkedKeyPtr(LinkedKeyPtr(), &key);
}

// Counts one transaction in a caller's bucket.
void AddTo(BucketSimple& b, int32_t elapsed, bool error) {
  Inc(b.Count);
  SatAdd(b.Time, elapsed);
  if (error) Inc(b.Error);
}

}  // namespace

// A bucket that was moved from is left with a null hit map, so bucket_ must be refilled under the
// same hold of the lock that empties it.
HitBucket::HitBucket() : Hitmap(std::make_unique<HitMapPack1>()) {}

MeterService::MeterService(alert::HitMapAlerts& alerts)
    : alerts_(alerts), by_oid_(NewOidStats()), by_pkind_(NewKeyStats()), by_poid_(NewKeyStats()) {}

void MeterService::Add(tessel::service::TxRecord& record, int64_t caller_pcode,
                       int32_t caller_okind, int32_t caller_oid) {
  const config::Config& cfg = config::GetConfig();
  // Clamped before anything is derived from it, so that the apdex class, the sums, the square and
  // the hit-map slot agree: -5 counts as a satisfied 0 ms.
  if (record.Elapsed < 0) record.Elapsed = 0;
  const int32_t elapsed = record.Elapsed;
  const bool error = record.ErrorLevel >= kErrorLevel;
  // Both stay false for an error and for a transaction beyond the second bound. With bounds of
  // 1200 and 4800 ms, 4801 ms falls in no class and the record's Apdex is left as it came.
  bool satisfied = false;
  bool tolerated = false;
  if (!error) {
    if (elapsed <= cfg.ApdexTime) {
      satisfied = true;
      record.Apdex = 2;
    } else if (elapsed <= cfg.ApdexTime4T) {
      tolerated = true;
      record.Apdex = 1;
    }
  }
  const bool callers = cfg.TxCallerMeterEnabled;
  const bool pkind = cfg.TxCallerMeterPKindEnabled;
  const int64_t own_pcode = cfg.PCODE;

  std::lock_guard<std::mutex> g(lock_);
  HitBucket& b = bucket_;
  Inc(b.Count);
  SatAdd(b.Timesum, elapsed);
  SatAdd(b.DbcSum, record.DbcTime);
  SatAdd(b.SqlSum, record.SqlTime);
  SatAdd(b.HttpcSum, record.HttpcTime);
  Inc(b.CountTotal);
  if (error) {
    Inc(b.Error);
  } else if (satisfied) {
    Inc(b.CountSatisfied);
  } else if (tolerated) {
    Inc(b.CountTolerated);
  }
  // Widened before multiplying, since an int32 square overflows from 46341 ms on. The largest
  // elapsed time squared still fits in 64 bits, and so does the sum of two such squares; the third
  // saturates.
  SatAdd(b.TimeSqrSum, static_cast<int64_t>(elapsed) * elapsed);
  b.Hitmap->Add(elapsed, error);

  if (!callers) return;
  const auto count = [elapsed, error](BucketSimple& s) { AddTo(s, elapsed, error); };
  // Leaves before the group map as well, so a transaction without a caller shows up in unknown_
  // alone.
  if (caller_oid == 0) {
    count(unknown_);
    return;
  }
  // Within the own project the object id identifies the caller. For other projects the key holds
  // the project too, so that equal object ids of two projects stay apart.
  if (caller_pcode == own_pcode) {
    by_oid_->Update(
        caller_oid, [caller_oid] { return caller_oid; }, count);
  } else {
    // The stack key serves the lookup; the lambda makes a key the map can keep, for a caller it
    // does not have yet.
    const tessel::lang::POID key(caller_pcode, caller_oid);
    by_poid_->Update(
        Probe(key), [&] { return tessel::lang::NewPOID(caller_pcode, caller_oid); }, count);
  }
  // Comes on top of the map chosen above, for callers of the own project too, so the group counts
  // add up to those of both object maps.
  if (pkind) {
    const tessel::lang::PKIND key(caller_pcode, caller_okind);
    by_pkind_->Update(
        Probe(key), [&] { return tessel::lang::NewPKIND(caller_pcode, caller_okind); }, count);
  }
}

void MeterService::AddVirtualTx(int32_t elapsed, bool error) {
  if (elapsed < 0) elapsed = 0;
  std::lock_guard<std::mutex> g(lock_);
  bucket_.Hitmap->Add(elapsed, error);
}

void MeterService::AddVirtualTx(const tessel::service::TxRecord& record) {
  AddVirtualTx(record.Elapsed, record.ErrorLevel >= kErrorLevel);
}

void MeterService::Arrival(int32_t count) {
  std::lock_guard<std::mutex> g(lock_);
  // Added as unsigned because signed overflow is undefined behaviour, while unsigned addition
  // wraps.
  arrival_ = static_cast<int32_t>(static_cast<uint32_t>(arrival_) + static_cast<uint32_t>(count));
}

HitBucket MeterService::GetAndResetBucket() {
  HitBucket fresh;  // made outside the lock
  std::lock_guard<std::mutex> g(lock_);
  // The return value is built before the guard is destroyed, so the old bucket leaves while the
  // lock is still held. Arrivals and caller statistics stay in the meter.
  return std::exchange(bucket_, std::move(fresh));
}

ServicePeriod MeterService::Take() {
  const bool callers = config::GetConfig().TxCallerMeterEnabled;
  ServicePeriod p;
  HitBucket fresh;
  // Fresh maps are made before the lock is taken; the ones not needed are freed after it.
  std::unique_ptr<OidStats> oid = NewOidStats();
  std::unique_ptr<KeyStats> pkind = NewKeyStats();
  std::unique_ptr<KeyStats> poid = NewKeyStats();
  // Must stay the last local declared: locals are destroyed in reverse order, so the lock is
  // released before the unused maps above are freed.
  std::lock_guard<std::mutex> g(lock_);
  p.bucket = std::exchange(bucket_, std::move(fresh));
  p.arrival = std::exchange(arrival_, 0);
  // The bucket and the arrivals are already reset here; the caller maps and unknown_ stay
  // untouched when caller meters are off.
  if (!callers) return p;
  p.callers = true;
  if (!by_oid_->IsEmpty()) p.by_oid = std::exchange(by_oid_, std::move(oid));
  if (!by_pkind_->IsEmpty()) p.by_pkind = std::exchange(by_pkind_, std::move(pkind));
  if (!by_poid_->IsEmpty()) p.by_poid = std::exchange(by_poid_, std::move(poid));
  p.unknown = std::exchange(unknown_, BucketSimple{});
  return p;
}

void MeterService::Clear() {
  HitBucket fresh;
  std::lock_guard<std::mutex> g(lock_);
  bucket_ = std::move(fresh);
  // Not ResetStat: lock_ is not recursive and is already held here.
  ResetStatLocked();
}

void MeterService::ResetStat() {
  std::lock_guard<std::mutex> g(lock_);
  ResetStatLocked();
}

void MeterService::ResetStatLocked() {
  if (!by_oid_->IsEmpty()) by_oid_ = NewOidStats();
  if (!by_pkind_->IsEmpty()) by_pkind_ = NewKeyStats();
  if (!by_poid_->IsEmpty()) by_poid_ = NewKeyStats();
  if (unknown_.Count > 0) unknown_ = BucketSimple{};
}

std::unique_ptr<tessel::pack::EventPack> MeterService::ProcessVerticalEvent(const HitBucket& bucket,
                                                                            int64_t now) {
  const config::Config& cfg = config::GetConfig();
  const bool error_only = cfg.HitMapVerEventErrorOnly;
  int32_t count = 0;
  for (int i = tessel::pack::HITMAP_VERTICAL_INDEX; i < tessel::pack::HITMAP_LENGTH; ++i) {
    // A slot counts once however many hits it has, and the number of such slots is compared with
    // the percent settings as it stands.
    if (bucket.Hitmap->Hit[i] > 0 && (!error_only || bucket.Hitmap->Error[i] > 0)) ++count;
  }
  uint8_t level = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (count < cfg.HitMapVerEventWarningPercent) {
      // One bucket below the bound forgets the start, so the condition has to hold in every
      // checked bucket for the whole duration.
      vertical_since_ = 0;
      return nullptr;
    }
    if (vertical_since_ == 0) vertical_since_ = now;
    if (now - vertical_since_ < cfg.HitMapVerEventDuration) return nullptr;
    // Cleared even if the alert state then holds the event back, so the next attempt needs a full
    // duration again.
    vertical_since_ = 0;
    level = count < cfg.HitMapVerEventFatalPercent ? tessel::pack::WARNING : tessel::pack::FATAL;
  }
  return alerts_.HitMapVertical(count, level, now);
}

std::unique_ptr<tessel::pack::EventPack> MeterService::ProcessHorizontalEvent(
    const HitBucket& bucket, int64_t now) {
  const config::Config& cfg = config::GetConfig();
  const bool error_only = cfg.HitMapHorizEventErrorOnly;
  const int32_t basetime = cfg.HitMapHorizEventBasetime;
  // A negative base time would name a slot before the table: the check starts at slot 0.
  const int32_t first = basetime < 0 ? 0 : HitMapPack1::HitMapIndex(basetime);
  // No slot found; -1 cannot clash with a real slot because the search starts at 0 or later. The
  // search goes upwards and stops at the first match, so the lowest matching slot is the one
  // reported.
  int32_t found = -1;
  for (int32_t i = first; i < tessel::pack::HITMAP_LENGTH; ++i) {
    if (bucket.Hitmap->Hit[i] > 0 && (!error_only || bucket.Hitmap->Error[i] > 0)) {
      found = i;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    if (found < 0) {
      horizontal_since_ = 0;
      return nullptr;
    }
    if (horizontal_since_ == 0) horizontal_since_ = now;
    if (now - horizontal_since_ < cfg.HitMapHorizEventDuration) return nullptr;
    horizontal_since_ = 0;
  }
  // Reached only with a slot found, since the block above returns otherwise. The event carries
  // that slot's time: slot 65 gives 12500 ms.
  return alerts_.HitMapHorizontal(HitMapPack1::HitMapTime(found), now);
}

MeterService& GetMeterService() {
  static MeterService* const meter = new MeterService();  // leaked: see the header
  return *meter;
}

}  // namespace noctild::meter
