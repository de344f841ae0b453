/*
 * Adds up call statistics for one url, host and port, and moves them to and from bytes. Merge
 * folds another record into this one and leaves Url, Host and Port alone, so the caller has to
 * pair records that belong together. Write and Read must keep the same field order, since nothing
 * in the bytes names a field.
 */
#include "tessel/lang/pack/httpc_rec.h"

#include <algorithm>

#include "tessel/lang/pack/records_pack.h"
#include "tessel/lang/pack/stat_math.h"

namespace tessel::pack {

void HttpcRec::Merge(const HttpcRec& o) {
  CountTotal = WrapAdd(CountTotal, o.CountTotal);
  CountError = WrapAdd(CountError, o.CountError);
  TimeSum = WrapAdd(TimeSum, o.TimeSum);
  TimeStd = WrapAdd(TimeStd, o.TimeStd);
  TimeMax = std::max(TimeMax, o.TimeMax);
  TimeMin = std::min(TimeMin, o.TimeMin);
  // The first service that is not 0 stays, whatever later merges bring.
  if (Service == 0) Service = o.Service;
}

double HttpcRec::GetDeviation() const {
  return StatDeviation(CountTotal, TimeSum, TimeStd);
}

void HttpcRec::Write(io::DataOutputX& out) const {
  out.WriteInt(Url).WriteInt(Host).WriteInt(Port);
  // The -1 is a marker, not a count: it tells Read that Service follows at the end.
  out.WriteDecimal(CountTotal).WriteDecimal(CountError).WriteDecimal(-1);
  out.WriteDecimal(TimeSum)
      .WriteDecimal(TimeStd)
      .WriteDecimal(TimeMin)
      .WriteDecimal(TimeMax)
      .WriteDecimal(Service);
}

HttpcRec& HttpcRec::Read(io::DataInputX& in) {
  // Decimals are read as 64 bits and narrowed to the 32-bit fields.
  const auto i32 = [&in] { return static_cast<int32_t>(in.ReadDecimal()); };
  Url = in.ReadInt();
  Host = in.ReadInt();
  Port = in.ReadInt();
  CountTotal = i32();
  CountError = i32();
  const int32_t marker = i32();
  TimeSum = in.ReadDecimal();
  TimeStd = in.ReadDecimal();
  TimeMin = i32();
  TimeMax = i32();
  // A marker of 0 or more means that the record ends with TimeMax. Reading on would take bytes of
  // whatever comes next, so Service keeps its value.
  if (marker < 0) Service = i32();
  return *this;
}

std::string HttpcRec::ToString() const {
  using std::to_string;
  return records::Line({"HttpRec ", "url=", to_string(Url), ",host=", to_string(Host),
                        ",port=", to_string(Port), ",count_total=", to_string(CountTotal),
                        ",count_error=", to_string(CountError), ",time_sum=", to_string(TimeSum),
                        ",time_std=", to_string(TimeStd), ",time_min=", to_string(TimeMin),
                        ",time_max=", to_string(TimeMax)});
}

}  // namespace tessel::pack
