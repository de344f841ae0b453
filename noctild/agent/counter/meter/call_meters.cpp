/*
 * Counts calls into the bucket of the current period and hands whole periods out. The SQL and HTTP
 * adds read their switch, then pass a small function to the shared Count, which applies it to the
 * period's bucket and, when keyed, to the key's own. The status, gateway and pool meters lock and
 * update by themselves. A take exchanges the current bucket or table for an empty one, and
 * replacement tables and maps are allocated before locking to keep the lock short.
 */
#include "noctild/agent/counter/meter/call_meters.h"

#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/meter/meter_math.h"

namespace noctild::meter {

namespace {

// Works for any bucket with Count, Time and Error. It takes no lock itself: Count calls it with
// the meter's lock held.
template <class B>
void CountCall(B& b, int32_t time, bool error) {
  Inc(b.Count);
  SatAdd(b.Time, time);
  if (error) Inc(b.Error);
}

}  // namespace

// A default bucket already owns two empty maps, so adds and readers need no null check.
ConnPoolBucket::ConnPoolBucket()
    : Active(std::make_unique<tessel::hmap::IntIntMap>()),
      InActive(std::make_unique<tessel::hmap::IntIntMap>()) {}

void MeterSQL::Add(int32_t dbc, int32_t time, bool error) {
  const bool keyed = dbc != 0 && config::GetConfig().SqlDbcMeterEnabled;
  Count(dbc, keyed, [time, error](SQLBucket& b) { CountCall(b, time, error); });
}

void MeterSQL::AddFetch(int64_t count, int64_t time) {
  // The key is ignored because keyed is false, so 0 is only a placeholder.
  Count(0, false, [count, time](SQLBucket& b) {
    SatAdd(b.FetchCount, count);
    SatAdd(b.FetchTime, time);
  });
}

void MeterHTTPC::Add(int32_t host, int32_t time, bool error) {
  const bool keyed = config::GetConfig().HttpcHostMeterEnabled;
  Count(host, keyed, [time, error](HTTPCBucket& b) { CountCall(b, time, error); });
}

MeterStatus::MeterStatus() : stat_(NewStatMap<StatusBucket>()) {}

void MeterStatus::Add(int32_t status, int32_t time) {
  const bool keyed = status != 0 && config::GetConfig().TxStatusMeterEnabled;
  const auto count = [time](StatusBucket& b) {
    Inc(b.Count);
    SatAdd(b.Time, time);
  };
  std::lock_guard<std::mutex> g(lock_);
  // Integer division gives the class: 204 / 100 is 2 and 499 / 100 is 4, while 302 gives 3 and
  // lands in no class bucket.
  switch (status / 100) {
    case 2:
      count(buckets_.Bucket200);
      break;
    case 4:
      count(buckets_.Bucket400);
      break;
    case 5:
      count(buckets_.Bucket500);
      break;
    default:
      break;
  }
  // The same function runs on the status's own entry, so a 404 that took 30 adds 1 and 30 both
  // there and to Bucket400. A 302 is counted here only.
  if (keyed)
    stat_->Update(
        status, [status] { return status; }, count);
}

StatusBuckets MeterStatus::GetBucketReset() {
  std::lock_guard<std::mutex> g(lock_);
  return std::exchange(buckets_, StatusBuckets{});
}

std::unique_ptr<StatMap<StatusBucket>> MeterStatus::TakeStat() {
  std::unique_ptr<StatMap<StatusBucket>> fresh = NewStatMap<StatusBucket>();
  std::lock_guard<std::mutex> g(lock_);
  // After the swap, fresh holds the old table, which is what the caller receives.
  stat_.swap(fresh);
  return fresh;
}

StatusPeriod MeterStatus::Take() {
  StatusPeriod p{StatusBuckets{}, NewStatMap<StatusBucket>()};  // the fresh table outside the lock
  std::lock_guard<std::mutex> g(lock_);
  p.buckets = std::exchange(buckets_, StatusBuckets{});
  stat_.swap(p.stat);
  return p;
}

void MeterStatus::ResetStat() {
  std::unique_ptr<StatMap<StatusBucket>> old = TakeStat();  // freed outside the lock
}

void MeterStatus::Clear() {
  // Must come before the guard below: TakeStat locks lock_ itself, and a std::mutex cannot be
  // locked twice by one thread.
  std::unique_ptr<StatMap<StatusBucket>> old = TakeStat();
  std::lock_guard<std::mutex> g(lock_);
  buckets_ = StatusBuckets{};
}

void MeterGateway::Add(int32_t, int64_t time, int64_t gw_time, int64_t api_time, int32_t error) {
  std::lock_guard<std::mutex> g(lock_);
  Inc(bucket_.Count);
  SatAdd(bucket_.Time, time);
  SatAdd(bucket_.GWTime, gw_time);
  SatAdd(bucket_.APITime, api_time);
  // Only positive values count as errors; 0 and negative ones do not.
  if (error > 0) Inc(bucket_.ErrCount);
}

GatewayBucket MeterGateway::GetBucketReset() {
  std::lock_guard<std::mutex> g(lock_);
  return std::exchange(bucket_, GatewayBucket{});
}

void MeterGateway::Clear() {
  GetBucketReset();
}

void MeterConnPool::AddDBConnPool(int32_t pool, int32_t active, int32_t idle) {
  std::lock_guard<std::mutex> g(lock_);
  // Both maps change under one hold of the lock, so a take never sees the active count of one
  // report beside the idle count of another.
  bucket_.Active->Put(pool, active);
  bucket_.InActive->Put(pool, idle);
}

ConnPoolBucket MeterConnPool::GetBucketReset() {
  ConnPoolBucket fresh;  // made outside the lock
  std::lock_guard<std::mutex> g(lock_);
  return std::exchange(bucket_, std::move(fresh));
}

void MeterConnPool::Clear() {
  // The old maps are freed when this function ends, after GetBucketReset has released the lock.
  ConnPoolBucket old = GetBucketReset();
}

// Leaked: tracing may add while static destructors run.
MeterSQL& GetMeterSQL() {
  // A local static is initialised once even if several threads make the first call together.
  static MeterSQL* const m = new MeterSQL();
  return *m;
}

MeterHTTPC& GetMeterHTTPC() {
  static MeterHTTPC* const m = new MeterHTTPC();
  return *m;
}

MeterStatus& GetMeterStatus() {
  static MeterStatus* const m = new MeterStatus();
  return *m;
}

MeterGateway& GetMeterGateway() {
  static MeterGateway* const m = new MeterGateway();
  return *m;
}

MeterConnPool& GetMeterConnPool() {
  static MeterConnPool* const m = new MeterConnPool();
  return *m;
}

}  // namespace noctild::meter
