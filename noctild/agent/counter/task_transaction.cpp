/*
 * Turns one period of the service meter into the transaction fields of the counter pack. The
 * period is taken once, and counts, averages, caller maps, rates, events, the hit map and the
 * percentile estimates are all derived from it. Order matters: events are examined while the
 * bucket still holds its hit map, and the percentiles build on the response time set earlier.
 * Caller updates, events and the hit map leave through the host, while everything else stays in
 * the pack.
 */
#include "noctild/agent/counter/task_transaction.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/task_guard.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::counter {

namespace {

using logutil::Printf;
using logutil::Println;
using tessel::pack::CounterPack1;

// Entries each caller meter of the pack carries at most.
constexpr int64_t kPackCallers = 300;

// A period's caller map as the pack carries it: its first kPackCallers entries, in its order.
template <class Map>
std::unique_ptr<Map> PackCallers(std::unique_ptr<Map> map) {
  while (map->Size() > kPackCallers) map->RemoveLast();
  return map;
}

// A time in ms of a double, floored and held to the 32-bit field (NaN gives 0).
int32_t ToMs(double v) {
  const double f = std::floor(v);
  // Positive infinity becomes the field's maximum, while NaN and negative infinity both fail the
  // comparison and give 0.
  if (!std::isfinite(f)) return f > 0 ? std::numeric_limits<int32_t>::max() : 0;
  // Clamping comes before the cast, since casting a double outside the int32_t range is undefined
  // behaviour.
  return static_cast<int32_t>(std::clamp<double>(f, std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max()));
}

}  // namespace

bool SendsHitMap(int32_t app_type) {
  switch (app_type) {
    case 2:
    case 3:
    case 4:
    case 7:
    case 8:
    case 10:
      return true;
    default:
      return false;
  }
}

TaskTransaction::TaskTransaction(meter::MeterService& meter, CounterHost& host, CounterClock& clock)
    : meter_(meter), host_(host), clock_(clock) {}

void TaskTransaction::process(CounterPack1& pack) {
  GuardTask("NC391", "process Recover", [&] { fill(pack); });
}

void TaskTransaction::fill(CounterPack1& pack) {
  const config::Config& cfg = config::GetConfig();
  if (!cfg.CounterEnabledTranx_) {
    if (cfg.CounterLogEnabled) Println("NC391-01", "Disable counter, tran x");
    return;
  }
  if (cfg.CounterLogEnabled) Println("NC391-02", "Start counter, tran x");

  // Taken only after the switch was checked, so a disabled task leaves the meter's data where it
  // is.
  meter::ServicePeriod period = meter_.Take();
  meter::HitBucket& b = period.bucket;

  pack.ServiceCount = b.Count;
  // Guards the divisions below. In an idle period only ServiceCount is written here, and the other
  // fields keep the values the pack came with.
  if (b.Count > 0) {
    pack.ServiceTime = b.Timesum;
    pack.ServiceError = b.Error;
    pack.ApdexSatisfied = b.CountSatisfied;
    pack.ApdexTolerated = b.CountTolerated;
    pack.ApdexTotal = b.CountTotal;
    pack.TxDbcTime = static_cast<float>(static_cast<double>(b.DbcSum) / b.Count);
    pack.TxSqlTime = static_cast<float>(static_cast<double>(b.SqlSum) / b.Count);
    pack.TxHttpcTime = static_cast<float>(static_cast<double>(b.HttpcSum) / b.Count);
  }

  if (period.callers) {
    // Each map is moved into the pack after entries past the limit are dropped from its end; a map
    // the period lacks leaves its field untouched.
    if (period.by_oid) pack.TxcallerOidMeter = PackCallers(std::move(period.by_oid));
    if (period.by_pkind) pack.TxcallerGroupMeter = PackCallers(std::move(period.by_pkind));
    if (period.by_poid) pack.TxcallerPOidMeter = PackCallers(std::move(period.by_poid));
    pack.TxcallerUnknown = period.unknown;
    host_.UpdatePOID();
  }

  const int64_t interval = pack.CollectIntervalMs;
  // An interval of 0 or less would make the rates meaningless or divide by zero, so rates and
  // response time are then not set.
  if (interval >= 1) {
    pack.ArrivalRate = static_cast<float>(static_cast<double>(period.arrival) * 1000 / interval);
    double tps = 0, rtime = 0;
    if (b.Count > 0) {
      // The interval is in ms, hence the factor of 1000: 50 transactions in 5000 ms give 10 per
      // second, and a Timesum of 12500 gives a mean of 250 ms.
      tps = 1000.0 * b.Count / static_cast<double>(interval);
      rtime = static_cast<double>(b.Timesum) / b.Count;
    }
    if (cfg.TpsAvg30Enabled) {
      // The current period goes in before calc so that it can count in the average; an idle one is
      // put in as 0 and 0.
      avg30_.Put(pack.header.Time, Item{tps, rtime});
      avg30_.calc(pack, pack.header.Time - kAvgWindowMs);
    } else {
      pack.Tps = static_cast<float>(tps);
      pack.RespTime = b.Count > 0 ? ToMs(static_cast<double>(b.Timesum / b.Count)) : 0;
    }
  }

  if (cfg.DebugTxCounterEnabled) {
    Printf("NC391-03",
           "No Counter service_cnt=%d, service_resp=%d, apdex=%d, %d, %d, arrival=%d, %f, tps=%f, "
           "resp=%d",
           pack.ServiceCount, pack.ServiceTime, pack.ApdexSatisfied, pack.ApdexTolerated,
           pack.ApdexTotal, period.arrival, pack.ArrivalRate, pack.Tps, pack.RespTime);
  }

  if (cfg.HitMapHorizEventEnabled) {
    // An empty result means there is no event to send. Both event checks read b, so they must stay
    // ahead of the move of b.Hitmap below.
    if (auto e = meter_.ProcessHorizontalEvent(b, clock_.SystemNow())) {
      host_.SendEvent(std::move(e));
    }
  }
  if (cfg.HitMapVerEventEnabled) {
    if (auto e = meter_.ProcessVerticalEvent(b, clock_.SystemNow())) host_.SendEvent(std::move(e));
  }

  if (SendsHitMap(cfg.AppType)) {
    // The period must hold a hit map for these application types, as it is dereferenced at once.
    // Its header takes the counter pack's time and identity, so the two can be matched.
    std::unique_ptr<tessel::pack::HitMapPack1> hitmap = std::move(b.Hitmap);
    hitmap->header.Time = pack.header.Time;
    hitmap->header.Pcode = pack.header.Pcode;
    hitmap->header.Oid = pack.header.Oid;
    hitmap->header.Okind = cfg.OKIND;
    hitmap->header.Onode = cfg.ONODE;
    host_.Send(std::move(hitmap));
  }

  // The standard deviation in floating point: an integer mean would lose the fraction that
  // matters for short response times.
  double sd = 0;
  if (b.Count > 0 && b.TimeSqrSum != 0) {
    const double n = b.Count;
    const double mean = static_cast<double>(b.Timesum) / n;
    // The mean of the squares minus the square of the mean. Times of 100 and 300 ms give 50000 -
    // 40000 = 10000, so sd is 100. fabs keeps a tiny negative rounding result from turning into
    // NaN.
    sd = std::sqrt(std::fabs(static_cast<double>(b.TimeSqrSum) / n - mean * mean));
    if (std::isnan(sd)) sd = 0;
  }
  // These are estimates from the mean and the deviation, not ranks of measured times, and they
  // need RespTime to be set already. With RespTime 200 and sd 100 they give 328 and 364; without
  // transactions sd is 0 and both equal RespTime.
  pack.Resp90 = ToMs(1.282 * sd + pack.RespTime);
  pack.Resp95 = ToMs(1.645 * sd + pack.RespTime);
  pack.TimeSqrSum = b.TimeSqrSum;
}

}  // namespace noctild::counter
