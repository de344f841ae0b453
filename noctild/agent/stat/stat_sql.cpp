/*
 * Gathers timings, fetches and updates of SQL texts per connection. The three adding methods each
 * take lock_ and then go through Record, so whichever comes first for a pair creates the record
 * that the others fill. Send empties the table through RecordStat, and the next add starts a fresh
 * record.
 */
#include "noctild/agent/stat/stat_sql.h"

#include <exception>
#include <mutex>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/stat_sql_pack.h"

namespace noctild::stat {

namespace pk = tessel::pack;

StatSql::StatSql(StatEnv env)
    : RecordStat(env, 101, 0.75f, StatLimit(config::GetConfig().StatSqlMaxCount)) {}

pk::SqlRec* StatSql::Record(int32_t dbc, int32_t sql) {
  // The lambda names the pair inside the record, because the pack carries records without their
  // map keys.
  return FindOrCreate(PairKey(dbc, sql), [&](pk::SqlRec& r) { r.SetDbcSql(dbc, sql); });
}

void StatSql::AddSqlTime(int32_t service, int32_t dbc, int32_t sql, int32_t elapsed, bool error) {
  if (sql == 0) return;
  try {
    std::lock_guard<std::mutex> g(lock_);
    if (pk::SqlRec* r = Record(dbc, sql)) AddTimedCall(*r, service, elapsed, error);
  } catch (...) {
    logutil::Println("NC531", "StatSql.addSqlTime Error", std::current_exception());
  }
}

void StatSql::AddFetch(int32_t dbc, int32_t sql, int32_t count, int64_t time) {
  if (sql == 0) return;
  std::lock_guard<std::mutex> g(lock_);
  // A fetch can create the record by itself; it then goes out with CountTotal 0 and its TimeMin
  // still at the int32 maximum.
  if (pk::SqlRec* r = Record(dbc, sql)) {
    // WrapAdd wraps on overflow, where plain signed addition would be undefined behaviour.
    r->FetchCount = pk::WrapAdd<int64_t>(r->FetchCount, count);
    r->FetchTime = pk::WrapAdd<int64_t>(r->FetchTime, time);
  }
}

void StatSql::AddUpdate(int32_t dbc, int32_t sql, int64_t count) {
  if (sql == 0) return;
  std::lock_guard<std::mutex> g(lock_);
  if (pk::SqlRec* r = Record(dbc, sql)) {
    r->UpdateCount = pk::WrapAdd<int64_t>(r->UpdateCount, count);
  }
}

void StatSql::AddSqlActive(int32_t, int32_t) {}

void StatSql::Send(int64_t window_time) {
  SendRecords<pk::StatSqlPack>(window_time, "NC532", "StatSql.Send Error", [](pk::StatSqlPack&) {});
}

void StatSql::Run() {
  SetLimit(StatLimit(config::GetConfig().StatSqlMaxCount));
}

}  // namespace noctild::stat
