/*
 * Accumulates per-service figures and turns the result into text or bytes. Merge folds one record
 * into another in memory; WriteServiceRec then sends a fixed run of numbers followed by the two
 * maps. Merge, ToString and WriteServiceRec each spell out the field list themselves, so a new
 * figure has to be added to all three. In the written form only its position identifies a number.
 */
#include "tessel/lang/pack/service_rec.h"

#include <algorithm>

#include "tessel/lang/pack/stat_math.h"

namespace tessel::pack {

// Hash is neither compared nor changed, so the caller has to pair records of the same service. The
// additions go through WrapAdd because a plain signed + has undefined behaviour on overflow.
void ServiceRec::Merge(const ServiceRec& o) {
  Profiled = Profiled || o.Profiled;
  Count = WrapAdd(Count, o.Count);
  Error = WrapAdd(Error, o.Error);
  Actived = WrapAdd(Actived, o.Actived);
  TimeSum = WrapAdd(TimeSum, o.TimeSum);
  TimeStd = WrapAdd(TimeStd, o.TimeStd);
  SqlCount = WrapAdd(SqlCount, o.SqlCount);
  SqlTime = WrapAdd(SqlTime, o.SqlTime);
  SqlFetch = WrapAdd(SqlFetch, o.SqlFetch);
  SqlFetchTime = WrapAdd(SqlFetchTime, o.SqlFetchTime);
  SqlUpdateRecord = WrapAdd(SqlUpdateRecord, o.SqlUpdateRecord);
  SqlCommitCount = WrapAdd(SqlCommitCount, o.SqlCommitCount);
  SqlSelect = WrapAdd(SqlSelect, o.SqlSelect);
  SqlUpdate = WrapAdd(SqlUpdate, o.SqlUpdate);
  SqlDelete = WrapAdd(SqlDelete, o.SqlDelete);
  SqlInsert = WrapAdd(SqlInsert, o.SqlInsert);
  SqlOthers = WrapAdd(SqlOthers, o.SqlOthers);
  HttpcCount = WrapAdd(HttpcCount, o.HttpcCount);
  HttpcTime = WrapAdd(HttpcTime, o.HttpcTime);
  MallocSum = WrapAdd(MallocSum, o.MallocSum);
  CpuSum = WrapAdd(CpuSum, o.CpuSum);
  Status200 = WrapAdd(Status200, o.Status200);
  Status300 = WrapAdd(Status300, o.Status300);
  Status400 = WrapAdd(Status400, o.Status400);
  Status500 = WrapAdd(Status500, o.Status500);
  TimeMin = std::min(TimeMin, o.TimeMin);
  TimeMax = std::max(TimeMax, o.TimeMax);
  // Only a raw pointer to the other record's map is passed, null when it has none, so o keeps
  // ownership of its maps.
  MergeTimeMap(SqlMap, o.SqlMap.get());
  MergeTimeMap(HttpcMap, o.HttpcMap.get());
}

std::string ServiceRec::ToString() const {
  std::string s = "ServiceRec [hash= " + std::to_string(Hash);
  // Each label brings its own comma, and add puts a space on both sides of it: Hash 7 and Profiled
  // true give "ServiceRec [hash= 7 , profiled= true".
  const auto add = [&s](const char* label, const std::string& v) {
    s += ' ';
    s += label;
    s += ' ';
    s += v;
  };
  // The int64_t parameter lets one lambda print the 32-bit counts and the 64-bit sums alike.
  const auto n = [](int64_t v) { return std::to_string(v); };
  add(", profiled=", Profiled ? "true" : "false");
  add(", count=", n(Count));
  add(", error=", n(Error));
  add(", actived=", n(Actived));
  add(", time_sum=", n(TimeSum));
  add(", time_std=", n(TimeStd));
  add(", time_min=", n(TimeMin));
  add(", time_max=", n(TimeMax));
  add(", sql_count=", n(SqlCount));
  add(", sql_time=", n(SqlTime));
  add(", sql_fetch=", n(SqlFetch));
  add(", sql_fetch_time=", n(SqlFetchTime));
  add(", sql_update_record=", n(SqlUpdateRecord));
  add(", sql_commit_count=", n(SqlCommitCount));
  add(", sql_select=", n(SqlSelect));
  add(", sql_update=", n(SqlUpdate));
  add(", sql_delete=", n(SqlDelete));
  add(", sql_insert=", n(SqlInsert));
  add(", sql_others=", n(SqlOthers));
  add(", httpc_count=", n(HttpcCount));
  add(", httpc_time=", n(HttpcTime));
  add(", malloc_sum=", n(MallocSum));
  add(", cpu_sum=", n(CpuSum));
  add(", status200=", n(Status200));
  add(", status300=", n(Status300));
  add(", status400=", n(Status400));
  add(", status500=", n(Status500));
  // A record that never got a map holds a null pointer, which must be tested before ToString is
  // called through it.
  add(", sqlMap=", SqlMap ? SqlMap->ToString() : "<nil>");
  add(", httpcMap=", HttpcMap ? HttpcMap->ToString() : "<nil>");
  return s + " ]\n";
}

void WriteServiceRec(io::DataOutputX& out, const ServiceRec& r) {
  out.WriteInt(r.Hash).WriteBool(r.Profiled);
  // A braced list in a range-for needs one element type, so the 32-bit fields are widened
  // explicitly; mixing them with the int64_t sums would not compile. Reordering entries changes
  // the byte form.
  for (int64_t v : {int64_t{r.Count},
                    int64_t{r.Error},
                    int64_t{r.Actived},
                    r.TimeSum,
                    r.TimeStd,
                    int64_t{r.TimeMin},
                    int64_t{r.TimeMax},
                    int64_t{r.SqlCount},
                    r.SqlTime,
                    int64_t{r.SqlFetch},
                    r.SqlFetchTime,
                    int64_t{r.SqlUpdateRecord},
                    int64_t{r.SqlCommitCount},
                    int64_t{r.SqlSelect},
                    int64_t{r.SqlUpdate},
                    int64_t{r.SqlDelete},
                    int64_t{r.SqlInsert},
                    int64_t{r.SqlOthers},
                    int64_t{r.HttpcCount},
                    r.HttpcTime,
                    r.MallocSum,
                    r.CpuSum,
                    int64_t{r.Status200},
                    int64_t{r.Status300},
                    int64_t{r.Status400},
                    int64_t{r.Status500}}) {
    out.WriteDecimal(v);
  }
  WriteTimeMap(out, r.SqlMap.get());
  WriteTimeMap(out, r.HttpcMap.get());
}

}  // namespace tessel::pack
