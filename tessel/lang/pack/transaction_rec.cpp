/*
 * Adds up, prints and serialises per-service statistics records. The byte form carries no field
 * tags, so writer and reader must visit the fields in the same order and under the same version
 * conditions; a change to one needs the matching change in the other. The full merge builds on the
 * stat-only merge and adds the profiled flag and the two maps.
 */
#include "tessel/lang/pack/transaction_rec.h"

#include <algorithm>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/stat_math.h"

namespace tessel::pack {
namespace {

std::string MapText(const TimeMap* map) {
  return map ? map->ToString() : "<nil>";
}

}  // namespace

void TransactionRec::MergeForStat(const TransactionRec& o) {
  Count = WrapAdd(Count, o.Count);
  Error = WrapAdd(Error, o.Error);
  TimeSum = WrapAdd(TimeSum, o.TimeSum);
  SqlCount = WrapAdd(SqlCount, o.SqlCount);
  SqlTime = WrapAdd(SqlTime, o.SqlTime);
  SqlFetch = WrapAdd(SqlFetch, o.SqlFetch);
  SqlFetchTime = WrapAdd(SqlFetchTime, o.SqlFetchTime);
  HttpcCount = WrapAdd(HttpcCount, o.HttpcCount);
  HttpcTime = WrapAdd(HttpcTime, o.HttpcTime);
  MallocSum = WrapAdd(MallocSum, o.MallocSum);
  CpuSum = WrapAdd(CpuSum, o.CpuSum);
  TimeMax = std::max(TimeMax, o.TimeMax);
}

// Hash is not compared, so the caller must pair records of the same service. The other record's
// maps go in as plain pointers, null when absent, and o keeps owning them.
void TransactionRec::Merge(const TransactionRec& o) {
  Profiled = Profiled || o.Profiled;
  MergeForStat(o);
  MergeTimeMap(SqlMap, o.SqlMap.get());
  MergeTimeMap(HttpcMap, o.HttpcMap.get());
}

// TimeMax follows TimeSum without a label of its own: a sum of 500 and a maximum of 120 print as
// "time_sum= 500 120". Profiled is left out.
std::string TransactionRec::ToString() const {
  const auto n = [](int64_t v) { return std::to_string(v); };
  return "TransactionRec [hash= " + n(Hash) + " , count= " + n(Count) + " , error= " + n(Error) +
         " , time_sum= " + n(TimeSum) + " " + n(TimeMax) + " , sql_count= " + n(SqlCount) +
         " , sql_time= " + n(SqlTime) + " , sql_fetch= " + n(SqlFetch) +
         " , sql_fetch_time= " + n(SqlFetchTime) + " , httpc_count= " + n(HttpcCount) +
         " , httpc_time= " + n(HttpcTime) + " , malloc_sum= " + n(MallocSum) +
         " , cpu_sum= " + n(CpuSum) + " , sqlMap= " + MapText(SqlMap.get()) +
         " , httpcMap= " + MapText(HttpcMap.get()) + " , satisfied= " + n(ApdexSatisfied) +
         " , tolerated= " + n(ApdexTolerated) + " ,timeMin= " + n(TimeMin) +
         " , timestd= " + n(TimeStd) + " ]\n";
}

void WriteTransactionRec(io::DataOutputX& out, const TransactionRec& r, uint8_t version) {
  out.WriteInt(r.Hash);
  out.WriteByte(version);
  out.WriteDecimal(r.Count)
      .WriteDecimal(r.Error)
      .WriteDecimal(r.TimeSum)
      .WriteDecimal(r.TimeMax)
      .WriteDecimal(r.SqlCount)
      .WriteDecimal(r.SqlTime)
      .WriteDecimal(r.SqlFetch)
      .WriteDecimal(r.SqlFetchTime)
      .WriteDecimal(r.HttpcCount)
      .WriteDecimal(r.HttpcTime)
      .WriteDecimal(r.MallocSum)
      .WriteDecimal(r.CpuSum);
  WriteTimeMap(out, r.SqlMap.get());
  WriteTimeMap(out, r.HttpcMap.get());
  // The version byte tells the reader how far the record goes: 2 ends after the maps, 3 adds the
  // Apdex pair, 4 also TimeMin and TimeStd.
  if (version > 2) out.WriteDecimal(r.ApdexSatisfied).WriteDecimal(r.ApdexTolerated);
  if (version > 3) out.WriteDecimal(r.TimeMin).WriteDecimal(r.TimeStd);
}

TransactionRecPtr ReadTransactionRec(io::DataInputX& in) {
  // Keeps the low 32 bits instead of failing, so 4294967297 reads as 1. The 64-bit sums are read
  // without it.
  const auto i32 = [&in] { return static_cast<int32_t>(in.ReadDecimal()); };
  auto r = std::make_shared<TransactionRec>();
  r->Hash = in.ReadInt();
  const uint8_t version = in.ReadByte();
  if (version < 2) throw io::ReadError("not supported for a old version");
  r->Count = i32();
  r->Error = i32();
  r->TimeSum = in.ReadDecimal();
  r->TimeMax = i32();
  r->SqlCount = i32();
  r->SqlTime = in.ReadDecimal();
  r->SqlFetch = i32();
  r->SqlFetchTime = in.ReadDecimal();
  r->HttpcCount = i32();
  r->HttpcTime = in.ReadDecimal();
  r->MallocSum = in.ReadDecimal();
  r->CpuSum = in.ReadDecimal();
  r->SqlMap = ReadTimeMap(in);
  r->HttpcMap = ReadTimeMap(in);
  // For a version 2 record the fields from here on keep their default of 0.
  if (version > 2) {
    r->ApdexSatisfied = i32();
    r->ApdexTolerated = i32();
  }
  if (version > 3) {
    r->TimeMin = i32();
    r->TimeStd = in.ReadDecimal();
  }
  return r;
}

}  // namespace tessel::pack
