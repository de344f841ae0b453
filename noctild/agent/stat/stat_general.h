// The seven general statistics tables: ended transactions counted per pair of dimensions in the
// current statistics window, each sent at the window's end as one StatGeneralPack of named
// columns, one row per record in insertion order.
//
//   table              Id            key                                   full table
//   StatRemoteIPURL    "ip-url"      address << 32 | service               700 rule, limit refuses
//   StatTranxDomain    "dom"         (host hash, service)                  oldest evicted
//   StatTranxLogin     "login"       (login hash, service)                 oldest evicted
//   StatTranxReferer   "referer"     (referer key, service)                oldest evicted
//   StatTranxMtCaller  "mt"          MtraceKEY (caller and service)        oldest evicted
//   StatTranxStatus    "url-status"  status << 32 | service                700 rule, limit refuses
//   StatTranxGateway   "gw"          status << 32 | URL hash               700 rule, limit refuses
//
// The 700 rule: until its first non-empty send a table also holds at most 700 records (the cap),
// its oldest evicted when a new key arrives at the cap; each non-empty send replaces the map by
// one without the cap. The configured limit (stat_*_max_count) is read at every call and refuses
// new keys. The evicting tables read their limit once, at creation.
//
// Packs: "dom", "login", "referer" and "mt" are type 2320 sent with Send; "ip-url",
// "url-status" and "gw" are type 2321 with DataStartTime = t - 60000 when stat_1m_enabled is
// set (else 2320), and go to the pack batcher when stat_zip_enabled is set (else Send). Columns
// "time", "gw_time_sum", "api_time_sum", "caller_pcode" and "caller_okind" are 64-bit lists, the
// others 32-bit.
//
// Threads: the end-of-transaction worker feeds five tables, the intake processing thread
// StatTranxStatus, the window sender sends or clears. Each table's `lock_` is held by GetService
// together with the caller's update of the record, by Add, Clear and by Send while it takes the
// rows; the pack is built and sent after the lock is released. A table's lock is a leaf.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "noctild/agent/stat/stat_common.h"
#include "tessel/lang/pack/stat_general_pack.h"
#include "tessel/lang/pack/time_count.h"
#include "tessel/lang/variable/int_tuple.h"
#include "tessel/util/hmap/linked_map.h"
#include "tessel/util/hmap/long_key_linked_map.h"

namespace noctild::stat {

using tessel::pack::TimeCount;

// The text kind of trace-spec texts.
inline constexpr uint8_t kTextMtraceSpec = 53;

// The 700 of the 700 rule.
inline constexpr int64_t kGeneralTableCap = 700;

// The record of StatTranxGateway.
struct StatTranxGatewayCount {
  int32_t Count = 0;
  int32_t Error = 0;
  int64_t Time = 0;
  int32_t Status = 0;
  int64_t GWTime = 0;
  int64_t APITime = 0;
};

// The key of StatTranxMtCaller: the calling project, its object kind, the caller's trace-spec and
// URL hashes, and this transaction's service. Equal when all five are.
class MtraceKEY final : public tessel::hmap::LinkedKey {
 public:
  MtraceKEY(int64_t pcode, int32_t okind, int32_t spec, int32_t url, int32_t service)
      : CallerPcode(pcode), CallerOkind(okind), CallerSpec(spec), CallerUrl(url), Url(service) {}
  bool Equals(const tessel::hmap::LinkedKey& other) const override;
  uint64_t Hash() const override;
  std::string ToString() const override;

  const int64_t CallerPcode;
  const int32_t CallerOkind;
  const int32_t CallerSpec;
  const int32_t CallerUrl;
  const int32_t Url;
};

// One transaction on a TimeCount: Count + 1, Error + 1 when error, Time + elapsed (wrapping).
void CountTransaction(TimeCount& record, bool error, int64_t elapsed);

// How a table's pack leaves.
enum class GeneralSend : uint8_t {
  kPlain,   // type 2320, Send
  kWindow,  // 2321 with stat_1m_enabled; the batcher with stat_zip_enabled
};

template <class Rec>
using LongRecordMap = tessel::hmap::LongKeyLinkedMap<std::shared_ptr<Rec>>;
template <class Rec>
using KeyRecordMap = tessel::hmap::LinkedMap<std::shared_ptr<Rec>>;

// The part the seven tables share: their map and lock (RecordStat), the pack of a window and
// its way out.
template <class Map, class Rec>
class GeneralStat : public RecordStat<Map, Rec> {
 public:
  const char* Id() const { return id_; }

 protected:
  GeneralStat(StatEnv env, const char* id, const char* code, GeneralSend send, int64_t capacity,
              float load_factor, int64_t limit)
      : RecordStat<Map, Rec>(env, capacity, load_factor, limit),
        id_(id),
        code_(code),
        send_(send) {}

  // The pack of the records with Id and Time = window_time (and the type and DataStartTime of
  // its GeneralSend), handed to the batcher or to Send; nothing when records is null. A failure
  // is logged under the table's code with " Recover" (those records are lost).
  template <class Fill>
  void SendPack(int64_t window_time, std::unique_ptr<Map> records, Fill&& fill);

  const char* const id_;
  const char* const code_;
  const GeneralSend send_;
};

// The three tables of the 700 rule, keyed by a 64-bit pair.
template <class Rec>
class CappedStat : public GeneralStat<LongRecordMap<Rec>, Rec> {
 public:
  // The configured limit, read at every call.
  using LimitFn = int64_t (*)();

 protected:
  CappedStat(StatEnv env, const char* id, const char* code, LimitFn limit, int64_t cap)
      : GeneralStat<LongRecordMap<Rec>, Rec>(env, id, code, GeneralSend::kWindow, cap + 1, 1.0f,
                                             cap),
        limit_fn_(limit),
        cap_(cap) {}

  // The record of key under the 700 rule; null when refused. REQUIRES: lock_ held.
  Rec* Find(int64_t key) {
    return this->FindOrCreateBounded(
        key, [](Rec&) {}, limit_fn_(),
        capped_ ? cap_ : RecordStat<LongRecordMap<Rec>, Rec>::kNoBound);
  }
  // The records of the window; after a non-empty take the map is one without the cap.
  std::unique_ptr<LongRecordMap<Rec>> Take();

 private:
  const LimitFn limit_fn_;
  const int64_t cap_;
  bool capped_ = true;  // guarded by lock_; until the first non-empty send
};

class StatRemoteIPURL final : public CappedStat<TimeCount> {
 public:
  // Limit stat_ipurl_max_count.
  explicit StatRemoteIPURL(StatEnv env, int64_t cap = kGeneralTableCap);
  // f(record) under the table's lock with the record of (address, service), or with null when
  // refused; answers what f answers.
  template <class F>
  auto GetService(int32_t ip, int32_t service, F&& f) {
    std::lock_guard<std::mutex> g(lock_);
    return f(Find(PairKey(ip, service)));
  }
  // Columns "ip", "url", "count", "error", "time". Failures: NC545.
  void Send(int64_t window_time);
};

class StatTranxStatus final : public CappedStat<TimeCount> {
 public:
  // Limit stat_txstatus_max_count.
  explicit StatTranxStatus(StatEnv env, int64_t cap = kGeneralTableCap);
  // Count + 1, Time + elapsed, Error + 1 when error is not 0, on (status, service).
  void Add(int32_t status, int32_t service, int32_t elapsed, int64_t error);
  // Columns "url", "status", "count", "error", "time". Failures: NC545.
  void Send(int64_t window_time);
};

class StatTranxGateway final : public CappedStat<StatTranxGatewayCount> {
 public:
  // Limit stat_txgw_max_count.
  explicit StatTranxGateway(StatEnv env, int64_t cap = kGeneralTableCap);
  // Count + 1, Status = status, the sums, Error + 1 when error is above 0, on (status, URL).
  void Add(int32_t url, int32_t status, int32_t time, int64_t gw_time, int64_t api_time,
           int64_t error);
  // Columns "url", "status", "count", "error", "time", "gw_time_sum", "api_time_sum".
  // Failures: NC545.
  void Send(int64_t window_time);
};

// "dom", "login" and "referer": (V1 hash, service hash) pairs, the oldest evicted at the limit.
class PairStat final : public GeneralStat<KeyRecordMap<TimeCount>, TimeCount> {
 public:
  // column: the name of V1's column; limit read now.
  PairStat(StatEnv env, const char* id, const char* column, const char* code, int64_t limit);
  // f(record) under the table's lock with the record of (v1, service); answers what f answers.
  template <class F>
  auto GetService(int32_t v1, int32_t service, F&& f) {
    tessel::hmap::LinkedKeyPtr key = std::make_shared<const tessel::variable::I2>(v1, service);
    std::lock_guard<std::mutex> g(lock_);
    return f(FindOrCreateEvicting(key, [](TimeCount&) {}));
  }
  // Columns V1's, "url", "count", "error", "time".
  void Send(int64_t window_time);

 private:
  const char* const column_;
};

class StatTranxMtCaller final : public GeneralStat<KeyRecordMap<TimeCount>, TimeCount> {
 public:
  // Limit stat_mtrace_max_count, read now.
  explicit StatTranxMtCaller(StatEnv env);
  template <class F>
  auto GetService(const MtraceKEY& key, F&& f) {
    tessel::hmap::LinkedKeyPtr stored = std::make_shared<const MtraceKEY>(key);
    std::lock_guard<std::mutex> g(lock_);
    return f(FindOrCreateEvicting(stored, [](TimeCount&) {}));
  }
  // Columns "caller_pcode", "caller_okind", "caller_spec", "caller_url", "spec", "url",
  // "count", "error", "time"; "spec" is this agent's trace-spec hash (mtrace_spec announced
  // under kind 53 when set). Failures: NC544.
  void Send(int64_t window_time);
};

// "dom" (NC542, stat_domain_max_count), "login" (NC543, stat_login_max_count) and "referer"
// (NC545, stat_referer_max_count).
std::unique_ptr<PairStat> NewStatTranxDomain(StatEnv env);
std::unique_ptr<PairStat> NewStatTranxLogin(StatEnv env);
std::unique_ptr<PairStat> NewStatTranxReferer(StatEnv env);

// The process's tables, each made on its first call under a creation lock of its own and never
// destroyed. The window sender that sends them is started by the program's start, not by them.
StatRemoteIPURL& GetInstanceStatRemoteIPURL();
PairStat& GetInstanceStatTranxDomain();
PairStat& GetInstanceStatTranxLogin();
PairStat& GetInstanceStatTranxReferer();
StatTranxMtCaller& GetInstanceStatTranxMtCaller();
StatTranxStatus& GetInstanceStatTranxStatus();
StatTranxGateway& GetInstanceStatTranxGateway();

// Pointers to one set of the seven tables.
struct GeneralTables {
  StatRemoteIPURL* ip_url = nullptr;
  PairStat* domain = nullptr;
  PairStat* login = nullptr;
  PairStat* referer = nullptr;
  StatTranxMtCaller* mt = nullptr;
  StatTranxStatus* status = nullptr;
  StatTranxGateway* gateway = nullptr;
};

GeneralTables ProcessGeneralTables();

// Seven tables of a caller's own over one environment (with the cap of the 700 rule given).
class OwnedGeneralTables {
 public:
  explicit OwnedGeneralTables(StatEnv env, int64_t cap = kGeneralTableCap)
      : ip_url(env, cap),
        domain(NewStatTranxDomain(env)),
        login(NewStatTranxLogin(env)),
        referer(NewStatTranxReferer(env)),
        mt(env),
        status(env, cap),
        gateway(env, cap) {}
  GeneralTables View() {
    return {&ip_url, domain.get(), login.get(), referer.get(), &mt, &status, &gateway};
  }

  StatRemoteIPURL ip_url;
  std::unique_ptr<PairStat> domain, login, referer;
  StatTranxMtCaller mt;
  StatTranxStatus status;
  StatTranxGateway gateway;
};

}  // namespace noctild::stat
