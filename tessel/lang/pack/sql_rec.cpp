/*
 * Combines and serialises the figures of one SQL text. Write puts a negative marker after the two
 * counts, and Read uses it to decide whether a Service value follows at the end, so the two must
 * keep the same order.
 */
#include "tessel/lang/pack/sql_rec.h"

#include <algorithm>

#include "tessel/lang/pack/stat_math.h"

namespace tessel::pack {

void SqlRec::Merge(const SqlRec& o) {
  CountTotal = WrapAdd(CountTotal, o.CountTotal);
  CountError = WrapAdd(CountError, o.CountError);
  TimeSum = WrapAdd(TimeSum, o.TimeSum);
  TimeStd = WrapAdd(TimeStd, o.TimeStd);
  FetchCount = WrapAdd(FetchCount, o.FetchCount);
  FetchTime = WrapAdd(FetchTime, o.FetchTime);
  UpdateCount = WrapAdd(UpdateCount, o.UpdateCount);
  TimeMax = std::max(TimeMax, o.TimeMax);
  // An empty record holds the int32_t maximum here, so merging it leaves a real minimum alone:
  // min(40, 2147483647) is 40.
  TimeMin = std::min(TimeMin, o.TimeMin);
  if (Service == 0) Service = o.Service;
}

double SqlRec::GetDeviation() const {
  return StatDeviation(CountTotal, TimeSum, TimeStd);
}

void SqlRec::Write(io::DataOutputX& out) const {
  out.WriteInt(Dbc).WriteInt(Sql).WriteByte(SqlCrud);
  out.WriteDecimal(CountTotal).WriteDecimal(CountError).WriteDecimal(-1);
  out.WriteDecimal(TimeSum)
      .WriteDecimal(TimeStd)
      .WriteDecimal(TimeMin)
      .WriteDecimal(TimeMax)
      .WriteDecimal(FetchCount)
      .WriteDecimal(FetchTime)
      .WriteDecimal(UpdateCount)
      .WriteDecimal(Service);
}

SqlRec& SqlRec::Read(io::DataInputX& in) {
  // Larger values are cut to their low 32 bits, not rejected.
  const auto i32 = [&in] { return static_cast<int32_t>(in.ReadDecimal()); };
  Dbc = in.ReadInt();
  Sql = in.ReadInt();
  SqlCrud = in.ReadByte();
  CountTotal = i32();
  CountError = i32();
  const int32_t marker = i32();
  TimeSum = in.ReadDecimal();
  TimeStd = in.ReadDecimal();
  TimeMin = i32();
  TimeMax = i32();
  FetchCount = in.ReadDecimal();
  FetchTime = in.ReadDecimal();
  UpdateCount = in.ReadDecimal();
  // Without a negative marker Service keeps its earlier value, 0 in a fresh record.
  if (marker < 0) Service = i32();
  return *this;
}

}  // namespace tessel::pack
