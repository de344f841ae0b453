// StatSql: the figures of every (database connection, SQL text) pair in the current statistics
// window, fed by the SQL and result-set step handlers with or without a live transaction, sent as
// one StatSqlPack at the window's end.
//
// Threads: the intake thread adds, the window sender sends or clears, the reload thread runs Run.
// `lock_` guards the table and the records in it; Send takes the records out under it and builds
// and sends the pack after releasing it.
#pragma once

#include <cstdint>
#include <memory>

#include "noctild/agent/stat/stat_common.h"
#include "noctild/lang/conf/observer.h"
#include "tessel/lang/pack/sql_rec.h"
#include "tessel/util/hmap/long_key_linked_map.h"

namespace noctild::stat {

using SqlMap = tessel::hmap::LongKeyLinkedMap<std::shared_ptr<tessel::pack::SqlRec>>;

class StatSql final : public RecordStat<SqlMap, tessel::pack::SqlRec>, public conf::Runnable {
 public:
  // The limit is stat_sql_max_count (StatLimit applies).
  explicit StatSql(StatEnv env);

  // One execution of the SQL text `sql` on connection `dbc`; ignored when sql is 0. The record
  // takes the service (0 without a live transaction). Failures are logged NC531.
  void AddSqlTime(int32_t service, int32_t dbc, int32_t sql, int32_t elapsed, bool error);
  // Rows fetched and the time taken; ignored when sql is 0.
  void AddFetch(int32_t dbc, int32_t sql, int32_t count, int64_t time);
  // Rows changed; ignored when sql is 0. No component calls it.
  void AddUpdate(int32_t dbc, int32_t sql, int64_t count);
  // Does nothing. No component calls it.
  void AddSqlActive(int32_t dbc, int32_t sql);

  // The records of the window in a StatSqlPack with Time = window_time, the table emptied;
  // nothing when it is empty. A failure is logged NC532 (those records are lost).
  void Send(int64_t window_time);
  // The limit from stat_sql_max_count again.
  void Run() override;

 private:
  // REQUIRES: lock_ held.
  tessel::pack::SqlRec* Record(int32_t dbc, int32_t sql);
};

}  // namespace noctild::stat
