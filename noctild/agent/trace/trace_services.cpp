/*
 * Connects the interfaces that tracing calls to the process-wide meters, statistics, collector,
 * URL detectors, key and clock. The adapter classes hold no state: they look up the instance at
 * each call and pass the arguments on. DefaultTraceServices makes the adapters once and returns a
 * struct by value, so its copies share the same adapters.
 */
#include "noctild/agent/trace/trace_services.h"

#include "noctild/agent/appctx/app_ctx_stat_collector.h"
#include "noctild/agent/counter/meter/call_meters.h"
#include "noctild/agent/counter/meter/meter_service.h"
#include "noctild/agent/counter/meter/meter_users.h"
#include "noctild/agent/secure/param_security.h"
#include "noctild/agent/trace/general_stats.h"
#include "noctild/agent/trace/url_pattern_detector.h"
#include "tessel/util/dateutil/clock.h"

namespace noctild::trace {

void ProcessTxMeters::Arrival(int32_t count) {
  meter::GetMeterService().Arrival(count);
}

void ProcessTxMeters::AddService(tessel::service::TxRecord& record, int64_t caller_pcode,
                                 int32_t caller_okind, int32_t caller_oid) {
  meter::GetMeterService().Add(record, caller_pcode, caller_okind, caller_oid);
}

void ProcessTxMeters::AddStatus(int32_t status, int32_t elapsed) {
  meter::GetMeterStatus().Add(status, elapsed);
}

void ProcessTxMeters::AddUser(int64_t user_id) {
  meter::GetMeterUsers().AddMeterUsers(user_id);
}

void ProcessTxMeters::AddSql(int32_t dbc, int32_t elapsed, bool error) {
  meter::GetMeterSQL().Add(dbc, elapsed, error);
}

void ProcessTxMeters::AddSqlFetch(int32_t count, int64_t time) {
  meter::GetMeterSQL().AddFetch(count, time);
}

void ProcessTxMeters::AddHttpc(int32_t host, int32_t elapsed, bool error) {
  meter::GetMeterHTTPC().Add(host, elapsed, error);
}

std::string ProcessAppContext::GetContextPath(int32_t path_hash, std::string_view path) {
  // The collector takes the hash unsigned; the cast keeps the 32 bits, so -1 arrives as
  // 4294967295.
  return appctx::GetContextPath(static_cast<uint32_t>(path_hash), path);
}

void ProcessAppContext::EndTx(std::string_view app_ctx, const tessel::service::TxRecord& record) {
  appctx::GetIntanceAppCtxStatCollector().EndTx(app_ctx, record);
}

// May be called repeatedly and from several threads, as function-local statics are initialised
// exactly once.
TraceServices DefaultTraceServices() {
  // Leaked: tracing may run while static destructors do.
  static ProcessTxMeters* const meters = new ProcessTxMeters();
  static StatusStat* const tx_status = new StatusStat(stat::GetInstanceStatTranxStatus());
  static ProcessAppContext* const app_context = new ProcessAppContext();
  TraceServices s;
  s.meters = meters;
  s.tx_status = tx_status;
  s.app_context = app_context;
  s.stats = stat::ProcessStatTables();
  s.texts = &DefaultHashTextSink();
  // The detector is looked up when a path is normalised, not while the struct is being filled.
  s.normalize_service = [](std::string_view path) {
    return GetInstanceServiceURLPatternDetector().Normalize(path);
  };
  s.normalize_httpc = [](std::string_view path) {
    return GetInstanceURLPatternDetector().Normalize(path);
  };
  s.escape_sql = [](std::string_view sql) { return EscapeLiteral(sql); };
  // Asked anew at each call, so a caller holding this struct is not tied to the key that was
  // current when it was built.
  s.param_key = [] { return secure::GetParamSecurity().Current(); };
  s.system_now = [] { return tessel::dateutil::SystemNow(); };
  s.now = [] { return tessel::dateutil::Now(); };
  return s;
}

}  // namespace noctild::trace
