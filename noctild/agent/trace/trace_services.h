// What tracing calls outside itself while it applies a message: the meters, the statistics
// tables, the status statistics, the application-context collector, the text dictionary, the
// SQL normaliser, the URL detectors, the parameter key and the clock. Everything here is called
// under ctxLock and must not wait: each takes at most its own leaf lock, and nothing here calls
// back into tracing.
//
// DefaultTraceServices() feeds the process's meters, application-context collector and status
// statistics ("url-status").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "noctild/agent/secure/param_security.h"
#include "noctild/agent/stat/stat_tables.h"
#include "noctild/agent/trace/escape_literal.h"
#include "noctild/agent/trace/hash_text.h"
#include "tessel/lang/service/tx_record.h"

namespace noctild::trace {

// The meters fed at a transaction's start and end and by its SQL and HTTP-call steps.
class TxMeters {
 public:
  virtual ~TxMeters() = default;
  // MeterService.Arrival: transactions that arrived.
  virtual void Arrival(int32_t count) = 0;
  // MeterService.Add: counts an ended transaction; may change the record (elapsed, apdex).
  virtual void AddService(tessel::service::TxRecord& record, int64_t caller_pcode,
                          int32_t caller_okind, int32_t caller_oid) = 0;
  // MeterStatus.Add: the transaction in its status bucket.
  virtual void AddStatus(int32_t status, int32_t elapsed) = 0;
  // AddMeterUsers: the user as seen now (the meter ignores 0 and its own switch being off).
  virtual void AddUser(int64_t user_id) = 0;
  // MeterSQL.Add: one SQL call on the connection (hash 0: none known).
  virtual void AddSql(int32_t dbc, int32_t elapsed, bool error) = 0;
  // MeterSQL.AddFetch: rows fetched and their time, under the meter's own lock (the counter task
  // resets the bucket concurrently).
  virtual void AddSqlFetch(int32_t count, int64_t time) = 0;
  // MeterHTTPC.Add: one HTTP call to the host.
  virtual void AddHttpc(int32_t host, int32_t elapsed, bool error) = 0;
};

// StatTranxStatus.Add of the general statistics ("url-status").
class TxStatusStat {
 public:
  virtual ~TxStatusStat() = default;
  virtual void Add(int32_t status, int32_t service_hash, int32_t elapsed, int64_t error) = 0;
};

// The application-context collector.
class AppContextCollector {
 public:
  virtual ~AppContextCollector() = default;
  // The context name of a service path.
  virtual std::string GetContextPath(int32_t path_hash, std::string_view path) = 0;
  // The context statistics of an ended transaction.
  virtual void EndTx(std::string_view app_ctx, const tessel::service::TxRecord& record) = 0;
};

struct TraceServices {
  TxMeters* meters = nullptr;
  // The six statistics tables (SQL, HTTP-call and error figures from the steps; the rest from
  // the end-of-transaction worker).
  stat::StatTables stats;
  TxStatusStat* tx_status = nullptr;
  AppContextCollector* app_context = nullptr;
  HashTextSink* texts = nullptr;
  // The service URL pattern detector: a path to its service name.
  std::function<std::string(std::string_view)> normalize_service;
  // The HTTP-call URL pattern detector: a called path to its pattern.
  std::function<std::string(std::string_view)> normalize_httpc;
  // EscapeLiteral of the SQL normaliser.
  std::function<ParsedSql(std::string_view)> escape_sql;
  // The parameter key (its hash is the Cipher of transaction records): one pair per call, so a
  // text is mixed with the key its hash names.
  std::function<std::shared_ptr<const secure::ParamKey>()> param_key;
  // The agent clock (SystemNow) and the agent clock plus the server-time offset (Now), ms.
  std::function<int64_t()> system_now;
  std::function<int64_t()> now;
};

// The process's services: the meters below, the status statistics over the process's
// "url-status" table, the application-context collector below, the process's statistics tables,
// text sink, SQL normaliser, URL detectors and parameter key, and the agent clock.
TraceServices DefaultTraceServices();

// The process's meters (package meter): the service, status, SQL and HTTP-call meters and the
// realtime users.
class ProcessTxMeters final : public TxMeters {
 public:
  void Arrival(int32_t count) override;
  void AddService(tessel::service::TxRecord& record, int64_t caller_pcode, int32_t caller_okind,
                  int32_t caller_oid) override;
  void AddStatus(int32_t status, int32_t elapsed) override;
  void AddUser(int64_t user_id) override;
  void AddSql(int32_t dbc, int32_t elapsed, bool error) override;
  void AddSqlFetch(int32_t count, int64_t time) override;
  void AddHttpc(int32_t host, int32_t elapsed, bool error) override;
};

// The process's application-context collector (appctx::GetIntanceAppCtxStatCollector()).
class ProcessAppContext final : public AppContextCollector {
 public:
  std::string GetContextPath(int32_t path_hash, std::string_view path) override;
  void EndTx(std::string_view app_ctx, const tessel::service::TxRecord& record) override;
};

}  // namespace noctild::trace
