/*
 * Counts outgoing HTTP calls per target and passes each window's records to the shared sending
 * code in RecordStat. AddHttpcTime finds or creates the target's record and adds the call to it
 * under one hold of lock_, so Send cannot take the record out between the two steps. The
 * constructor and Run read the same setting, so a reload applies the same limit rule as start-up.
 */
#include "noctild/agent/stat/stat_httpc.h"

#include <exception>
#include <mutex>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/stat_httpc_pack.h"
#include "tessel/lang/variable/int_tuple.h"

namespace noctild::stat {

namespace pk = tessel::pack;

StatHttpc::StatHttpc(StatEnv env)
    : RecordStat(env, 101, 0.75f, StatLimit(config::GetConfig().StatHttpcMaxCount)) {}

void StatHttpc::AddHttpcTime(int32_t service, int32_t url, int32_t host, int32_t port,
                             int32_t elapsed, bool error) {
  if (url == 0) return;
  try {
    // Built before lock_ is taken, to keep that work out of the critical section, yet inside the
    // try so that a failure here is logged too.
    const tessel::hmap::LinkedKeyPtr key = tessel::variable::NewI3(url, host, port);
    std::lock_guard<std::mutex> g(lock_);
    pk::HttpcRec* r =
        FindOrCreate(key, [&](pk::HttpcRec& rec) { rec.SetUrlHostPort(url, host, port); });
    // Null means a new target met a full table: the call is dropped, while known targets still
    // count.
    if (r != nullptr) AddTimedCall(*r, service, elapsed, error);
  } catch (...) {
    logutil::Println("NC521", "StatHttpc.AddHttpcTime Error", std::current_exception());
  }
}

void StatHttpc::Send(int64_t window_time) {
  SendRecords<pk::StatHttpcPack>(window_time, "NC522", "StatHttpc.Send Error",
                                 [](pk::StatHttpcPack&) {});
}

void StatHttpc::Run() {
  SetLimit(StatLimit(config::GetConfig().StatHttpcMaxCount));
}

}  // namespace noctild::stat
