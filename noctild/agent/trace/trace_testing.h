// Test support for tracing (header-only; no library code uses it).
//
//   trace::testing::TraceHarness h("noctil.tx_max_count=3\n");   // own configuration, pool,
//   h.Put(h.Start(7, "shop", "/cart"));                          // meters, texts, profile queue
//   h.Put(h.End(7));
//   ContextPtr ended = h.TakeEnded();                            // from the profile queue
//   EXPECT_EQ(h.meters.records.size(), 1);
//
// The harness gives its manager recording fakes of the meters, the status statistics, the
// application-context collector and the text dictionary, statistics tables of its own that send
// through a recording pack sink (h.sink), an SQL normaliser of its own, identity service-name and
// HTTP-call normalisers (or the maps given), a parameter key the test may replace, a clock the test
// sets, its own context pool and a profile queue of its own. Messages are made as the intake makes
// them: fields set, then Process.
//
// The back half: TraceMain main(h.MainEnv(&zip)) with data::ZipBatcher zip built from
// h.ZipEnv() takes the manager's ended transactions into its own queue (their general statistics
// only counted, h.general); main.ProcessOne(0) and
// zip.RunIteration(0) drive the worker and the batcher without threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/data/zip_batcher.h"
#include "noctild/agent/stat/stat_tables.h"
#include "noctild/agent/trace/escape_literal.h"
#include "noctild/agent/trace/trace_context_manager.h"
#include "noctild/agent/trace/trace_main.h"
#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"
#include "tessel/lang/pack/zip_pack.h"
#include "tessel/util/compressutil/compressutil.h"

namespace noctild::trace::testing {

class RecordingMeters final : public TxMeters {
 public:
  void Arrival(int32_t count) override {
    std::lock_guard<std::mutex> g(mu);
    arrivals += count;
  }
  void AddService(tessel::service::TxRecord& r, int64_t pcode, int32_t okind,
                  int32_t oid) override {
    std::lock_guard<std::mutex> g(mu);
    records.push_back(r);
    callers.push_back({pcode, okind, oid});
  }
  void AddStatus(int32_t status, int32_t elapsed) override {
    std::lock_guard<std::mutex> g(mu);
    statuses.push_back({status, elapsed});
  }
  void AddUser(int64_t user) override {
    std::lock_guard<std::mutex> g(mu);
    users.push_back(user);
  }
  void AddSql(int32_t dbc, int32_t elapsed, bool error) override {
    std::lock_guard<std::mutex> g(mu);
    sqls.push_back({dbc, elapsed, error});
  }
  void AddSqlFetch(int32_t count, int64_t time) override {
    std::lock_guard<std::mutex> g(mu);
    fetches.push_back({count, time});
  }
  void AddHttpc(int32_t host, int32_t elapsed, bool error) override {
    std::lock_guard<std::mutex> g(mu);
    httpcs.push_back({host, elapsed, error});
  }

  struct Caller {
    int64_t pcode;
    int32_t okind, oid;
  };
  // One SQL or HTTP call: connection or host hash, elapsed, error.
  struct Call {
    int32_t key, elapsed;
    bool error;
  };
  std::mutex mu;
  int64_t arrivals = 0;
  std::vector<tessel::service::TxRecord> records;
  std::vector<Caller> callers;
  std::vector<std::pair<int32_t, int32_t>> statuses;
  std::vector<int64_t> users;
  std::vector<Call> sqls;
  std::vector<std::pair<int32_t, int64_t>> fetches;
  std::vector<Call> httpcs;
};

class RecordingTxStatus final : public TxStatusStat {
 public:
  struct Add_ {
    int32_t status, service, elapsed;
    int64_t error;
  };
  void Add(int32_t status, int32_t service, int32_t elapsed, int64_t error) override {
    std::lock_guard<std::mutex> g(mu);
    adds.push_back({status, service, elapsed, error});
  }
  std::mutex mu;
  std::vector<Add_> adds;
};

// Counts the ended transactions the worker hands to the general tables and keeps nothing (the
// process's worker feeds them with GeneralStatsFeed).
class CountingGeneralStats final : public TxGeneralStats {
 public:
  void AddTransaction(const TraceContext&, tessel::service::TxRecord&) override {
    transactions.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int64_t> transactions{0};
};

class RecordingAppContext final : public AppContextCollector {
 public:
  std::string GetContextPath(int32_t, std::string_view path) override {
    return "ctx:" + std::string(path);
  }
  void EndTx(std::string_view app_ctx, const tessel::service::TxRecord&) override {
    std::lock_guard<std::mutex> g(mu);
    ends.emplace_back(app_ctx);
  }
  std::mutex mu;
  std::vector<std::string> ends;
};

// The harness's clock as the agent's clocks: Now is clock plus offset, Wall and Monotonic the
// clock alone.
class HarnessClock final : public logutil::Clock {
 public:
  int64_t Now() const override { return clock.load() + offset.load(); }
  int64_t Wall() const override { return clock.load(); }
  int64_t Monotonic() const override { return clock.load(); }
  std::atomic<int64_t> clock{1767776102000};
  std::atomic<int64_t> offset{0};
};

// The packs of a batch, inflated first when it is compressed (a batch that does not inflate or
// decode raises).
inline std::vector<tessel::pack::PackPtr> BatchPacks(const tessel::pack::ZipPack& batch) {
  tessel::pack::ZipPack plain;
  plain.RecordCount = batch.RecordCount;
  if (batch.Records && batch.Status == tessel::pack::ZIPPED) {
    tessel::compressutil::ZipResult inflated = tessel::compressutil::UnZip(*batch.Records);
    if (!inflated.Ok()) throw std::runtime_error("batch does not inflate: " + inflated.error);
    plain.Records = std::move(inflated.bytes);
  } else {
    plain.Records = batch.Records;
  }
  std::optional<std::vector<tessel::pack::PackPtr>> packs = plain.GetRecords();
  if (!packs) throw std::runtime_error("batch without records");
  return std::move(*packs);
}

class TraceHarness {
 public:
  static constexpr int64_t kPcode = 77;
  static constexpr int32_t kOid = 88;

  explicit TraceHarness(std::string_view conf = "", int64_t queue_capacity = 512,
                        int16_t app_type = 4)
      : cfg(conf, app_type),
        sender(sink, data::testing::FixedIdentity(kPcode, kOid, "harness"), times),
        tables(stat::StatEnv{&sender, &texts, &times, {}}),
        sql_normalizer(texts),
        queue(NewProfileQueue(queue_capacity)) {
    TraceServices s;
    s.meters = &meters;
    s.stats = tables.View();
    s.tx_status = &tx_status;
    s.app_context = &app_context;
    s.texts = &texts;
    s.normalize_service = [this](std::string_view path) { return Lookup(normalized, path); };
    s.normalize_httpc = [this](std::string_view path) { return Lookup(httpc_patterns, path); };
    s.escape_sql = [this](std::string_view sql) {
      const config::Config& c = config::GetConfig();
      return sql_normalizer.EscapeLiteral(sql, c.AppType, c.ProfileSqlCommentEnabled);
    };
    s.param_key = [this] { return std::atomic_load(&param_key); };
    s.system_now = [this] { return clock.load(); };
    s.now = [this] { return clock.load() + offset.load(); };
    manager = std::make_unique<TraceContextManager>(std::move(s), pool);
    manager->SetProfileQueue(queue.get());
  }

  // A batcher's environment without a thread, over the harness's sender and clock.
  data::ZipBatcherEnv ZipEnv() { return data::ZipBatcherEnv{&sender, &times, nullptr, false}; }
  // The worker's environment without threads; profiles go to zip (or with profile_zip_enabled
  // off to the sender).
  TraceMainEnv MainEnv(data::ZipBatcher* zip) {
    return TraceMainEnv{manager.get(), &general, [zip]() -> data::ZipBatcher& { return *zip; },
                        &sender,       &times,   [this] { sql_normalizer.ResetSqlText(); },
                        false};
  }
  ~TraceHarness() {
    manager.reset();
    queue.reset();
  }

  void Put(const tessel::udp::UdpPack& m) { manager->TxPut(&m); }

  // The next ended context from the profile queue, or null.
  ContextPtr TakeEnded() {
    std::optional<ContextPtr> c = queue->GetNoWait();
    return c ? std::move(*c) : ContextPtr();
  }

  // Messages of version 10110 (as the extension writes them), processed. Starts have the
  // method GET.
  static tessel::udp::UdpTxStartPack Start(int64_t txid, std::string host, std::string uri,
                                           int64_t time = 1000) {
    return Message<tessel::udp::UdpTxStartPack>(txid, time, std::move(host), std::move(uri));
  }
  static tessel::udp::UdpTxEndPack End(int64_t txid, int64_t time = 1100, std::string host = "",
                                       std::string uri = "") {
    return Message<tessel::udp::UdpTxEndPack>(txid, time, std::move(host), std::move(uri));
  }
  static tessel::udp::UdpTxStartEndPack StartEnd(int64_t txid, std::string host, std::string uri) {
    return Message<tessel::udp::UdpTxStartEndPack>(txid, 1000, std::move(host), std::move(uri));
  }

  config::testing::ScopedConfig cfg;
  HarnessClock times;
  std::atomic<int64_t>& clock = times.clock;
  std::atomic<int64_t>& offset = times.offset;
  data::testing::RecordingPackSink sink;
  data::Sender sender;
  RecordingMeters meters;
  RecordingTxStatus tx_status;
  RecordingAppContext app_context;
  RecordingHashTextSink texts{1 << 16};
  stat::OwnedStatTables tables;
  SqlNormalizer sql_normalizer;
  CountingGeneralStats general;
  std::map<std::string, std::string> normalized;      // path -> service name; identity otherwise
  std::map<std::string, std::string> httpc_patterns;  // called path -> pattern; identity otherwise
  std::shared_ptr<const secure::ParamKey> param_key =
      std::make_shared<const secure::ParamKey>("harness-key");
  ContextPool pool;
  std::unique_ptr<ProfileQueue> queue;
  std::unique_ptr<TraceContextManager> manager;

 private:
  static std::string Lookup(const std::map<std::string, std::string>& m, std::string_view path) {
    auto it = m.find(std::string(path));
    return it == m.end() ? std::string(path) : it->second;
  }

  template <class Pack>
  static Pack Message(int64_t txid, int64_t time, std::string host, std::string uri) {
    Pack m;
    m.Ver = 10110;
    m.Txid = txid;
    m.Time = time;
    m.Host = std::move(host);
    m.Uri = std::move(uri);
    if constexpr (!std::is_same_v<Pack, tessel::udp::UdpTxEndPack>) m.HttpMethod = "GET";
    m.Process();
    return m;
  }
};

}  // namespace noctild::trace::testing
