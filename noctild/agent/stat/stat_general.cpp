/*
 * Collects request counts by pairs or tuples of attributes and sends them as packs of parallel
 * columns, where row i of each column belongs to one record. A table's Send detaches its records,
 * and SendPack then runs a table-specific callback that creates the columns and fills them row by
 * row outside the lock. The finished pack goes to the sender, or for window tables optionally to
 * the batcher. Capped tables pack two 32-bit values into one integer key, while the others use key
 * objects that Send casts back. The tables of the process are made on first use and then shared.
 */
#include "noctild/agent/stat/stat_general.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <typeinfo>
#include <utility>
#include <vector>

#include "noctild/agent/config/config.h"
#include "noctild/agent/stat/stat_tables.h"
#include "tessel/lang/pack/stat_math.h"
#include "tessel/util/list/typed_list.h"

namespace noctild::stat {

namespace {

namespace pk = tessel::pack;
namespace ls = tessel::list;
using pk::WrapAdd;

// Sizing of the hash maps behind the object-keyed tables; the bound on their records is passed
// separately.
constexpr int64_t kPairCapacity = 101;
constexpr float kPairLoadFactor = 0.75f;
constexpr int64_t kMinuteMs = 60000;

// The columns of one pack, filled row by row and put in order.
class Columns {
 public:
  // A 32-bit column.
  ls::AnyList& Int(const char* name) { return Add(name, ls::NewIntListDefault()); }
  // A 64-bit column.
  ls::AnyList& Long(const char* name) { return Add(name, ls::NewLongListDefault()); }
  // Moves the lists out in the order they were created, so it is called once, after the last row.
  void PutInto(pk::StatGeneralPack& pack) {
    for (auto& [name, list] : columns_) pack.Put(name, std::move(list));
  }

 private:
  ls::AnyList& Add(const char* name, ls::AnyListPtr list) {
    columns_.emplace_back(name, std::move(list));
    // The reference is to the list itself, which stays where it is when columns_ grows and moves
    // its pointers. Callers can therefore keep it while they create further columns.
    return *columns_.back().second;
  }
  std::vector<std::pair<std::string, ls::AnyListPtr>> columns_;
};

// The "count", "error" and "time" columns of TimeCount-like records.
struct CountColumns {
  // Members are initialised in declaration order, so constructing this adds count, error and time
  // at that point in the pack's column order.
  explicit CountColumns(Columns& c)
      : count(c.Int("count")), error(c.Int("error")), time(c.Long("time")) {}
  template <class Rec>
  void Add(const Rec& r) {
    count.AddInt(r.Count);
    error.AddInt(r.Error);
    time.AddLong(r.Time);
  }
  ls::AnyList &count, &error, &time;
};

// Undoes the high half of PairKey: PairKey(404, -2) is 0x00000194FFFFFFFE, from which High gives
// 404 and Low gives -2.
int32_t High(int64_t key) {
  return static_cast<int32_t>(static_cast<uint64_t>(key) >> 32);
}
int32_t Low(int64_t key) {
  return static_cast<int32_t>(static_cast<uint32_t>(key));
}

// Every record of a map with its key, in insertion order.
template <class Map, class F>
void ForEachRecord(const Map& map, F&& f) {
  for (auto entries = map.Entries(); entries.HasMoreElements();) {
    auto e = entries.NextElement();
    // Empty entries and null records are skipped before f runs, so a skipped record adds to no
    // column and the columns keep equal lengths.
    if (!e) continue;
    auto rec = e.GetValue();
    if (rec) f(e.GetKey(), *rec);
  }
}

template <class Table>
Table& Singleton(std::atomic<Table*>& instance, std::mutex& create_lock, Table* (*make)()) {
  // The acquire load pairs with the release store below, so a caller that sees the pointer also
  // sees the fully built table, without taking the lock.
  if (Table* t = instance.load(std::memory_order_acquire)) return *t;
  // The configuration first, outside the lock: its first load may run observers.
  config::GetConfig();
  std::lock_guard<std::mutex> g(create_lock);
  // Another thread may have made the table while this one waited. The mutex already orders the
  // two, so a relaxed load will do.
  if (Table* t = instance.load(std::memory_order_relaxed)) return *t;
  // If make throws, the pointer stays null and the next call tries again.
  Table* t = make();
  instance.store(t, std::memory_order_release);
  return *t;
}

// A send under the table's guard: a failure is logged under code with " Recover".
template <class F>
void Guarded(const char* code, F&& f) {
  // f both takes and sends the records, so a failure after the take loses them; the exception does
  // not reach the caller.
  try {
    f();
  } catch (...) {
    logutil::Println(code, " Recover", std::current_exception());
  }
}

}  // namespace

// Two keys are equal when all five fields match. A key of another class is a programming error and
// throws rather than comparing unequal.
bool MtraceKEY::Equals(const tessel::hmap::LinkedKey& other) const {
  const auto* o = dynamic_cast<const MtraceKEY*>(&other);
  if (o == nullptr) throw std::invalid_argument("MtraceKEY compared with another kind of key");
  return CallerPcode == o->CallerPcode && CallerOkind == o->CallerOkind &&
         CallerSpec == o->CallerSpec && CallerUrl == o->CallerUrl && Url == o->Url;
}

// Uses the same five fields as Equals, so equal keys hash alike; a field added to one must be
// added to the other. The key 1, 2, 3, 4, 5 goes 1, 33, 1026, 31810, 986115. The arithmetic is
// unsigned, so overflow wraps, and the cast keeps a negative field from being sign-extended to 64
// bits.
uint64_t MtraceKEY::Hash() const {
  uint64_t h = static_cast<uint64_t>(CallerPcode);
  for (int32_t v : {CallerOkind, CallerSpec, CallerUrl, Url}) {
    h = h * 31 + static_cast<uint32_t>(v);
  }
  return h;
}

std::string MtraceKEY::ToString() const {
  return "[" + std::to_string(CallerPcode) + "," + std::to_string(CallerOkind) + "," +
         std::to_string(CallerSpec) + "," + std::to_string(CallerUrl) + "," + std::to_string(Url) +
         "]";
}

// Takes no lock itself: the caller holds the lock of the table that owns r. The sums wrap on
// overflow.
void CountTransaction(TimeCount& r, bool error, int64_t elapsed) {
  r.Count = WrapAdd<int32_t>(r.Count, 1);
  if (error) r.Error = WrapAdd<int32_t>(r.Error, 1);
  r.Time = WrapAdd<int64_t>(r.Time, elapsed);
}

// Builds and sends one pack from records already detached from the table, so no lock is held while
// columns are filled. Null records mean an empty table, and nothing is sent.
template <class Map, class Rec>
template <class Fill>
void GeneralStat<Map, Rec>::SendPack(int64_t t, std::unique_ptr<Map> records, Fill&& fill) {
  if (!records) return;
  const config::Config& conf = config::GetConfig();
  auto pack = std::make_unique<pk::StatGeneralPack>();
  pack->Id = id_;
  pack->SetTime(t);
  Columns columns;
  fill(*records, columns);
  columns.PutInto(*pack);
  // Minute marking and batching apply to window tables alone; packs of kPlain tables go straight
  // to the sender whatever the configuration says.
  if (send_ == GeneralSend::kWindow) {
    if (conf.Stat1MEnabled) {
      pack->SetPackType(pk::PACK_STAT_GENERAL_1);
      // The window is taken to end at t: for t = 180000 the data starts at 120000.
      pack->DataStartTime = t - kMinuteMs;
    }
    if (conf.StatZipEnabled) {
      // The batcher now owns the pack, so the direct send below must not be reached.
      this->env_.zip().Add(std::move(pack));
      return;
    }
  }
  this->env_.sender->Send(std::move(pack));
}

// Detaches the records and puts in a map sized for the limit configured now. With a cap of 1000
// and a configured limit of 5000 the new map gets 5001 slots; with a limit of 300 it gets 1001, as
// the cap is the floor.
template <class Rec>
std::unique_ptr<LongRecordMap<Rec>> CappedStat<Rec>::Take() {
  const int64_t slots = std::max<int64_t>(cap_, limit_fn_()) + 1;
  auto fresh = std::make_unique<LongRecordMap<Rec>>(slots, 1.0f);  // made before the lock
  std::lock_guard<std::mutex> g(this->lock_);
  std::unique_ptr<LongRecordMap<Rec>> taken = this->SwapRecords(std::move(fresh));
  // Reset under the same lock as the swap, so no add sees the fresh map with the old flag. An
  // empty table is not swapped and keeps its flag.
  if (taken) capped_ = false;
  return taken;
}

// The limit is passed as a function, not a number, so that each call reads the configuration of
// that moment.
StatRemoteIPURL::StatRemoteIPURL(StatEnv env, int64_t cap)
    : CappedStat(
          env, "ip-url", "NC545",
          [] { return static_cast<int64_t>(config::GetConfig().StatIPURLMaxCount); }, cap) {}

void StatRemoteIPURL::Send(int64_t t) {
  Guarded(code_, [&] {
    SendPack(t, Take(), [](const LongRecordMap<TimeCount>& m, Columns& c) {
      ls::AnyList& ip = c.Int("ip");
      ls::AnyList& url = c.Int("url");
      CountColumns counts(c);
      ForEachRecord(m, [&](int64_t key, const TimeCount& r) {
        // The key holds the address in its high half and the url in its low half.
        ip.AddInt(High(key));
        url.AddInt(Low(key));
        counts.Add(r);
      });
    });
  });
}

StatTranxStatus::StatTranxStatus(StatEnv env, int64_t cap)
    : CappedStat(
          env, "url-status", "NC545",
          [] { return static_cast<int64_t>(config::GetConfig().StatTxStatusMaxCount); }, cap) {}

// A pair for which Find answers null is not counted. Any nonzero error marks the call as failed.
void StatTranxStatus::Add(int32_t status, int32_t service, int32_t elapsed, int64_t error) {
  std::lock_guard<std::mutex> g(lock_);
  if (TimeCount* r = Find(PairKey(status, service))) CountTransaction(*r, error != 0, elapsed);
}

void StatTranxStatus::Send(int64_t t) {
  Guarded(code_, [&] {
    SendPack(t, Take(), [](const LongRecordMap<TimeCount>& m, Columns& c) {
      ls::AnyList& url = c.Int("url");
      ls::AnyList& status = c.Int("status");
      CountColumns counts(c);
      ForEachRecord(m, [&](int64_t key, const TimeCount& r) {
        // The service hash from the low half of the key is sent as the url, ahead of the status.
        url.AddInt(Low(key));
        status.AddInt(High(key));
        counts.Add(r);
      });
    });
  });
}

StatTranxGateway::StatTranxGateway(StatEnv env, int64_t cap)
    : CappedStat(
          env, "gw", "NC545",
          [] { return static_cast<int64_t>(config::GetConfig().StatTxGatewayMaxCount); }, cap) {}

// Counts one gateway call under status (high half) and url (low half), with its total, gateway and
// API times summed separately. A null from Find drops the call.
void StatTranxGateway::Add(int32_t url, int32_t status, int32_t time, int64_t gw_time,
                           int64_t api_time, int64_t error) {
  std::lock_guard<std::mutex> g(lock_);
  StatTranxGatewayCount* r = Find(PairKey(status, url));
  if (r == nullptr) return;
  r->Count = WrapAdd<int32_t>(r->Count, 1);
  // Repeats the high half of the key, so it is the same for each call of this record; Send reads
  // the status from here.
  r->Status = status;
  r->Time = WrapAdd<int64_t>(r->Time, time);
  r->GWTime = WrapAdd<int64_t>(r->GWTime, gw_time);
  r->APITime = WrapAdd<int64_t>(r->APITime, api_time);
  // Only a positive error counts as a failure here.
  if (error > 0) r->Error = WrapAdd<int32_t>(r->Error, 1);
}

void StatTranxGateway::Send(int64_t t) {
  Guarded(code_, [&] {
    SendPack(t, Take(), [](const LongRecordMap<StatTranxGatewayCount>& m, Columns& c) {
      ls::AnyList& url = c.Int("url");
      ls::AnyList& status = c.Int("status");
      CountColumns counts(c);
      // Created after CountColumns, so the two extra sums follow count, error and time in the
      // pack.
      ls::AnyList& gw = c.Long("gw_time_sum");
      ls::AnyList& api = c.Long("api_time_sum");
      ForEachRecord(m, [&](int64_t key, const StatTranxGatewayCount& r) {
        url.AddInt(Low(key));
        status.AddInt(r.Status);
        counts.Add(r);
        gw.AddLong(r.GWTime);
        api.AddLong(r.APITime);
      });
    });
  });
}

// The column name is kept as a pointer and used at each Send, so it must outlive the table; the
// factories below pass string literals.
PairStat::PairStat(StatEnv env, const char* id, const char* column, const char* code, int64_t limit)
    : GeneralStat(env, id, code, GeneralSend::kPlain, kPairCapacity, kPairLoadFactor, limit),
      column_(column) {}

void PairStat::Send(int64_t t) {
  Guarded(code_, [&] {
    SendPack(t, TakeRecords(), [this](const KeyRecordMap<TimeCount>& m, Columns& c) {
      ls::AnyList& v1 = c.Int(column_);
      ls::AnyList& url = c.Int("url");
      CountColumns counts(c);
      ForEachRecord(m, [&](const tessel::hmap::LinkedKeyPtr& key, const TimeCount& r) {
        // The cast is unchecked: keys of this table must be I2, with the value of the named column
        // in V1 and the url in V2.
        const auto& k = static_cast<const tessel::variable::I2&>(*key);
        v1.AddInt(k.V1);
        url.AddInt(k.V2);
        counts.Add(r);
      });
    });
  });
}

// This and the next two factories differ in pack id, column name, log code and limit. The limit is
// the configured value at the moment the table is made.
std::unique_ptr<PairStat> NewStatTranxDomain(StatEnv env) {
  return std::make_unique<PairStat>(env, "dom", "domain", "NC542",
                                    config::GetConfig().StatDomainMaxCount);
}
std::unique_ptr<PairStat> NewStatTranxLogin(StatEnv env) {
  return std::make_unique<PairStat>(env, "login", "login", "NC543",
                                    config::GetConfig().StatLoginMaxCount);
}
std::unique_ptr<PairStat> NewStatTranxReferer(StatEnv env) {
  return std::make_unique<PairStat>(env, "referer", "referer", "NC545",
                                    config::GetConfig().StatRefererMaxCount);
}

StatTranxMtCaller::StatTranxMtCaller(StatEnv env)
    : GeneralStat(env, "mt", "NC544", GeneralSend::kPlain, kPairCapacity, kPairLoadFactor,
                  config::GetConfig().StatMtraceMaxCount) {}

void StatTranxMtCaller::Send(int64_t t) {
  Guarded(code_, [&] {
    // Taken before the spec is looked at, so an empty table announces no text.
    std::unique_ptr<KeyRecordMap<TimeCount>> records = TakeRecords();
    if (!records) return;
    const config::Config& conf = config::GetConfig();
    const std::string spec = conf.MtraceSpec.Str();
    // Without a configured spec the column carries 0 and no text is announced; otherwise the text
    // is handed over before the pack that refers to it by hash.
    const int32_t spec_hash = spec.empty() ? 0 : static_cast<int32_t>(conf.MtraceSpecHash);
    if (!spec.empty()) env_.texts->SendHashText(kTextMtraceSpec, spec_hash, spec);
    SendPack(t, std::move(records), [&](const KeyRecordMap<TimeCount>& m, Columns& c) {
      ls::AnyList& pcode = c.Long("caller_pcode");
      ls::AnyList& okind = c.Long("caller_okind");
      ls::AnyList& cspec = c.Int("caller_spec");
      ls::AnyList& curl = c.Int("caller_url");
      ls::AnyList& own = c.Int("spec");
      ls::AnyList& url = c.Int("url");
      CountColumns counts(c);
      ForEachRecord(m, [&](const tessel::hmap::LinkedKeyPtr& key, const TimeCount& r) {
        // Unchecked as in PairStat: the keys of this table must be MtraceKEY.
        const auto& k = static_cast<const MtraceKEY&>(*key);
        pcode.AddLong(k.CallerPcode);
        okind.AddLong(k.CallerOkind);
        cspec.AddInt(k.CallerSpec);
        curl.AddInt(k.CallerUrl);
        // The process's own spec is the same for the whole pack but is repeated in each row, since
        // the columns must have equal lengths.
        own.AddInt(spec_hash);
        url.AddInt(k.Url);
        counts.Add(r);
      });
    });
  });
}

// Each expansion has its own instance pointer and mutex, so making one table does not block the
// getter of another. The lambda captures nothing because Singleton takes a plain function pointer.
#define NOCTIL_GENERAL_GETTER(Type, Name, make)                                    \
  Type& GetInstance##Name() {                                                      \
    static std::atomic<Type*> instance{nullptr};                                   \
    static std::mutex create_lock;                                                 \
    return Singleton<Type>(instance, create_lock, []() -> Type* { return make; }); \
  }

// The make expression runs only when the table is first needed. Where a factory returns a
// unique_ptr, release() passes ownership to the static pointer, which keeps the table for later
// calls.
NOCTIL_GENERAL_GETTER(StatRemoteIPURL, StatRemoteIPURL, new StatRemoteIPURL(ProcessStatEnv()))
NOCTIL_GENERAL_GETTER(PairStat, StatTranxDomain, NewStatTranxDomain(ProcessStatEnv()).release())
NOCTIL_GENERAL_GETTER(PairStat, StatTranxLogin, NewStatTranxLogin(ProcessStatEnv()).release())
NOCTIL_GENERAL_GETTER(PairStat, StatTranxReferer, NewStatTranxReferer(ProcessStatEnv()).release())
NOCTIL_GENERAL_GETTER(StatTranxMtCaller, StatTranxMtCaller, new StatTranxMtCaller(ProcessStatEnv()))
NOCTIL_GENERAL_GETTER(StatTranxStatus, StatTranxStatus, new StatTranxStatus(ProcessStatEnv()))
NOCTIL_GENERAL_GETTER(StatTranxGateway, StatTranxGateway, new StatTranxGateway(ProcessStatEnv()))

#undef NOCTIL_GENERAL_GETTER

GeneralTables ProcessGeneralTables() {
  // The first call makes whichever tables do not exist yet. The values are matched by position, so
  // their order must follow that of GeneralTables.
  return {&GetInstanceStatRemoteIPURL(),   &GetInstanceStatTranxDomain(),
          &GetInstanceStatTranxLogin(),    &GetInstanceStatTranxReferer(),
          &GetInstanceStatTranxMtCaller(), &GetInstanceStatTranxStatus(),
          &GetInstanceStatTranxGateway()};
}

}  // namespace noctild::stat
