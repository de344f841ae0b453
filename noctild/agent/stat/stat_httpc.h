// StatHttpc: the figures of every outgoing HTTP call target (URL, host, port) in the current
// statistics window, fed by the HTTP-call step handler with or without a live transaction, sent as
// one StatHttpcPack at the window's end.
//
// Threads and locks as StatSql: `lock_` guards the table and its records; Send takes the records
// out under it and builds and sends the pack after releasing it.
#pragma once

#include <cstdint>
#include <memory>

#include "noctild/agent/stat/stat_common.h"
#include "noctild/lang/conf/observer.h"
#include "tessel/lang/pack/httpc_rec.h"
#include "tessel/util/hmap/linked_map.h"

namespace noctild::stat {

// Keyed by the triple (url, host, port) (variable::I3).
using HttpcMap = tessel::hmap::LinkedMap<std::shared_ptr<tessel::pack::HttpcRec>>;

class StatHttpc final : public RecordStat<HttpcMap, tessel::pack::HttpcRec>, public conf::Runnable {
 public:
  // The limit is stat_httpc_max_count (StatLimit applies).
  explicit StatHttpc(StatEnv env);

  // One call of the target; ignored when url is 0. The record takes the service (0 without a
  // live transaction). Failures are logged NC521.
  void AddHttpcTime(int32_t service, int32_t url, int32_t host, int32_t port, int32_t elapsed,
                    bool error);

  // The records of the window in a StatHttpcPack with Time = window_time, the table emptied;
  // nothing when it is empty. A failure is logged NC522 (those records are lost).
  void Send(int64_t window_time);
  // The limit from stat_httpc_max_count again.
  void Run() override;
};

}  // namespace noctild::stat
