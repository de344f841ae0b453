// The feeding of the general statistics tables from tracing: GeneralStatsFeed counts an ended
// transaction (the worker calls it after IncRemoteIp and IncUserAgent and before StatTranx) and
// StatusStat the status, service, elapsed time and error value of each transaction that ends at
// the intake (an end or a combined start-and-end message).
//
// An ended transaction, in this order (to count: Count + 1, Error + 1 when the live transaction's
// error value is not 0, Time + the record's elapsed):
//   1. "ip-url" with stat_ipurl_enabled and a client address; an error here is error level 20 or
//      more.
//   2. A login text: its hash becomes the record's Login and is announced (kind 18) whatever the
//      switches; "login" counts it with stat_login_enabled.
//   3. "dom" with stat_domain_enabled and a host hash.
//   4. "referer" with stat_referer_enabled and a referer hash, keyed by stat_referer_format:
//      1 [protocol "://"] host, 2 that plus [":" port] and the path, 3 the path (each text
//      announced under kind 8), any other the referer hash of the start.
//   5. "mt" with stat_mtrace_enabled and a caller project code: the caller key (its spec hash
//      announced under kind 53), also written into the record.
// Everything runs on the worker thread and takes only the tables' own locks and the text sink.
#pragma once

#include <cstdint>

#include "noctild/agent/stat/stat_general.h"
#include "noctild/agent/trace/hash_text.h"
#include "noctild/agent/trace/trace_main.h"
#include "noctild/agent/trace/trace_services.h"

namespace noctild::trace {

inline constexpr uint8_t kTextLogin = 18;

class GeneralStatsFeed final : public TxGeneralStats {
 public:
  // The tables and the sink must outlive the feed.
  GeneralStatsFeed(stat::GeneralTables tables, HashTextSink& texts)
      : tables_(tables), texts_(texts) {}
  void AddTransaction(const TraceContext& context, tessel::service::TxRecord& record) override;

 private:
  int32_t RefererKey(const TraceContext& context);

  const stat::GeneralTables tables_;
  HashTextSink& texts_;
};

// StatTranxStatus.Add of a table.
class StatusStat final : public TxStatusStat {
 public:
  explicit StatusStat(stat::StatTranxStatus& table) : table_(table) {}
  void Add(int32_t status, int32_t service, int32_t elapsed, int64_t error) override {
    table_.Add(status, service, elapsed, error);
  }

 private:
  stat::StatTranxStatus& table_;
};

}  // namespace noctild::trace
