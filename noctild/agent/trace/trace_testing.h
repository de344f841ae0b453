// Test support for tracing (header-only; no library code uses it).
//
//   trace::testing::TraceHarness h("noctil.tx_max_count=3\n");   // own configuration, pool,
//   h.Put(h.Start(7, "shop", "/cart"));                          // meters, texts, profile queue
//   h.Put(h.End(7));
//   ContextPtr ended = h.TakeEnded();                            // from the profile queue
//   EXPECT_EQ(h.meters.records.size(), 1);
//
// The harness gives its manager recording fakes of the meters, the status statistics, the
// application-context collector and the text dictionary, an identity service-name normaliser
// (or the map given), a clock the test sets, its own context pool and a profile queue of its own.
// Messages are made as the intake makes them: fields set, then Process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/trace/trace_context_manager.h"
#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"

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

  struct Caller {
    int64_t pcode;
    int32_t okind, oid;
  };
  std::mutex mu;
  int64_t arrivals = 0;
  std::vector<tessel::service::TxRecord> records;
  std::vector<Caller> callers;
  std::vector<std::pair<int32_t, int32_t>> statuses;
  std::vector<int64_t> users;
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

class TraceHarness {
 public:
  static constexpr int64_t kKeyHash = 0x1234;

  explicit TraceHarness(std::string_view conf = "", int64_t queue_capacity = 512,
                        int16_t app_type = 4)
      : cfg(conf, app_type), queue(NewProfileQueue(queue_capacity)) {
    TraceServices s;
    s.meters = &meters;
    s.tx_status = &tx_status;
    s.app_context = &app_context;
    s.texts = &texts;
    s.normalize_service = [this](std::string_view path) {
      auto it = normalized.find(std::string(path));
      return it == normalized.end() ? std::string(path) : it->second;
    };
    s.param_key_hash = [] { return static_cast<int32_t>(kKeyHash); };
    s.system_now = [this] { return clock.load(); };
    s.now = [this] { return clock.load() + offset.load(); };
    manager = std::make_unique<TraceContextManager>(std::move(s), pool);
    manager->SetProfileQueue(queue.get());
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
  RecordingMeters meters;
  RecordingTxStatus tx_status;
  RecordingAppContext app_context;
  RecordingHashTextSink texts;
  std::map<std::string, std::string> normalized;  // path -> service name; identity otherwise
  std::atomic<int64_t> clock{1767776102000};
  std::atomic<int64_t> offset{0};
  ContextPool pool;
  std::unique_ptr<ProfileQueue> queue;
  std::unique_ptr<TraceContextManager> manager;

 private:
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
