/*
 * Merges, averages, serialises and compares running summaries. Add sees the other summary only
 * through the SummaryValue getters, so either kind can be merged into the other, with values
 * converted to the receiver's number type on the way. The averages are shared by both kinds and
 * computed in double; DoubleToLong does the cut back to an integer.
 */
#include "tessel/lang/value/summary_value.h"

#include <cmath>
#include <limits>

#include "tessel/lang/value/typed_value.h"

namespace tessel::value {
namespace {

// Signed overflow is undefined in C++, so the sum is taken unsigned, where it wraps: INT32_MAX + 1
// gives INT32_MIN.
int32_t WrapAdd32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int64_t WrapAdd64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

std::string SummaryText(const std::string& sum, int32_t count, const std::string& min,
                        const std::string& max) {
  return "[sum= " + sum + " ,count= " + std::to_string(count) + " ,min= " + min + " ,max= " + max +
         " ]\n";
}

}  // namespace

int64_t DoubleToLong(double d) {
  // NaN would fail both range tests below and reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; every double below it (and >= -2^63) converts without UB.
  constexpr double kTwo63 = 9223372036854775808.0;
  // The bound is >= here but < below: 2^63 is one past the largest int64_t, while -2^63 fits and
  // may be cast.
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int64_t SummaryValue::LongAvg() const {
  const int32_t n = GetCount();
  if (n == 0) return 0;
  // The sum passes through double for a LongSummary too, so beyond 2^53 its low digits can be
  // rounded away. 10 over 4 gives 2.5, then 2.
  return DoubleToLong(DoubleSum() / static_cast<double>(n));
}

double SummaryValue::DoubleAvg() const {
  const int32_t n = GetCount();
  if (n == 0) return 0;
  return DoubleSum() / static_cast<double>(n);
}

// DoubleSummary

void DoubleSummary::Read(io::DataInputX& in) {
  // Count sits between Sum and Min in the stream; Write must keep the same order.
  Sum = in.ReadDouble();
  Count = in.ReadInt();
  Min = in.ReadDouble();
  Max = in.ReadDouble();
}

void DoubleSummary::Write(io::DataOutputX& out) const {
  out.WriteDouble(Sum);
  out.WriteInt(Count);
  out.WriteDouble(Min);
  out.WriteDouble(Max);
}

std::string DoubleSummary::ToString() const {
  return SummaryText(detail::FormatDouble(Sum), Count, detail::FormatDouble(Min),
                     detail::FormatDouble(Max));
}

SummaryValue& DoubleSummary::Add(const SummaryValue* other) {
  if (other == nullptr || other->GetCount() == 0) return *this;
  const double omin = other->DoubleMin(), omax = other->DoubleMax();
  // Tested before Count is raised below. Afterwards the initial zeros would pass for data, and
  // merging a range of 10 to 20 into an empty summary would leave Min at 0.
  if (Count == 0) {
    Min = omin;
    Max = omax;
  } else {
    if (omin < Min) Min = omin;
    if (omax > Max) Max = omax;
  }
  Count = WrapAdd32(Count, other->GetCount());
  Sum += other->DoubleSum();
  return *this;
}

void DoubleSummary::AddCount() {
  Count = WrapAdd32(Count, 1);
}

int64_t DoubleSummary::LongSum() const {
  return DoubleToLong(Sum);
}
int64_t DoubleSummary::LongMin() const {
  return DoubleToLong(Min);
}
int64_t DoubleSummary::LongMax() const {
  return DoubleToLong(Max);
}

bool DoubleSummary::EqualsSame(const Value& other) const {
  // The cast relies on Equals having matched the type codes first.
  const auto& o = static_cast<const DoubleSummary&>(other);
  return Sum == o.Sum && Count == o.Count;
}

int DoubleSummary::CompareSame(const Value& other) const {
  const auto& o = static_cast<const DoubleSummary&>(other);
  const int c = detail::CompareOne(Sum, o.Sum);
  return c != 0 ? c : detail::CompareOne(Count, o.Count);
}

// LongSummary

void LongSummary::Read(io::DataInputX& in) {
  Sum = in.ReadLong();
  Count = in.ReadInt();
  Min = in.ReadLong();
  Max = in.ReadLong();
}

void LongSummary::Write(io::DataOutputX& out) const {
  out.WriteLong(Sum);
  out.WriteInt(Count);
  out.WriteLong(Min);
  out.WriteLong(Max);
}

std::string LongSummary::ToString() const {
  return SummaryText(std::to_string(Sum), Count, std::to_string(Min), std::to_string(Max));
}

SummaryValue& LongSummary::Add(const SummaryValue* other) {
  if (other == nullptr || other->GetCount() == 0) return *this;
  const int64_t omin = other->LongMin(), omax = other->LongMax();
  if (Count == 0) {
    Min = omin;
    Max = omax;
  } else {
    if (omin < Min) Min = omin;
    if (omax > Max) Max = omax;
  }
  Count = WrapAdd32(Count, other->GetCount());
  // Each merge cuts a DoubleSummary's sum on its own, so adding a sum of 2.9 twice raises Sum by
  // 4, not 5.
  Sum = WrapAdd64(Sum, other->LongSum());
  return *this;
}

void LongSummary::AddCount() {
  Count = WrapAdd32(Count, 1);
}

bool LongSummary::EqualsSame(const Value& other) const {
  const auto& o = static_cast<const LongSummary&>(other);
  return Sum == o.Sum && Count == o.Count;
}

int LongSummary::CompareSame(const Value& other) const {
  const auto& o = static_cast<const LongSummary&>(other);
  const int c = detail::CompareOne(Sum, o.Sum);
  return c != 0 ? c : detail::CompareOne(Count, o.Count);
}

std::shared_ptr<DoubleSummary> NewDoubleSummary() {
  return std::make_shared<DoubleSummary>();
}
std::shared_ptr<LongSummary> NewLongSummary() {
  return std::make_shared<LongSummary>();
}

}  // namespace tessel::value
