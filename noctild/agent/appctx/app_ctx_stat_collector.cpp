/*
 * Counts transactions per context name in two tables, one for ended and one for active
 * transactions, and joins both into a single pack at a tick. A request path first goes through the
 * parser in force to get its name; EndTx and ActiveTx then file figures under a name, and Process
 * turns the names it selects into rows. Configuration changes replace or refresh the parser
 * through updateNoLock, which relies on its caller holding the write lock. One collector, made on
 * first use, serves the whole process.
 */
#include "noctild/agent/appctx/app_ctx_stat_collector.h"

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "noctild/agent/config/config.h"
#include "noctild/agent/secure/process_host.h"
#include "noctild/agent/secure/security_master.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/dateutil/dateutil.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/iputil/iputil.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::appctx {

namespace {

namespace pk = tessel::pack;
namespace vl = tessel::value;

constexpr std::string_view kCategory = "app_context_stat";
// Stands in when the configured apdex time is zero or negative; in ms, like the elapsed times it
// is compared with.
constexpr int32_t kDefaultApdexTime = 1200;

// An empty string counts as blank too, since the search then finds nothing.
bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

using tessel::stringutil::TrimView;

// The name an entry of the path set is sent under: a plain entry is its own name; an entry with
// "@" whose "@"-separated parts hold at least two non-blank ones is named by the first of those.
// Other entries give nothing.
std::optional<std::string> SentName(const std::string& entry) {
  // "Shop@/shop" gives "Shop" and "A@@B" gives "A", because blank parts are dropped before
  // counting; "@/x" has one part left and gives nothing.
  if (entry.find('@') == std::string::npos) return entry;
  std::vector<std::string_view> parts;
  for (const std::string& piece : tessel::stringutil::Split(entry, "@")) {
    const std::string_view part = TrimView(piece);
    if (!part.empty()) parts.push_back(part);
    if (parts.size() == 2) return std::string(parts.front());
  }
  return std::nullopt;
}

// The names of a path set in configured order.
std::vector<std::string> SetNames(std::string_view set) {
  std::vector<std::string> out;
  for (const std::string& entry : PathSetEntries(set)) {
    if (std::optional<std::string> name = SentName(entry)) out.push_back(std::move(*name));
  }
  return out;
}

}  // namespace

// env_ is declared before last_time_, so the clock is read from the member and not from the
// moved-from argument. The default parser is set before update() because a disabled configuration
// returns early there and leaves it in force.
AppCtxStatCollector::AppCtxStatCollector(AppCtxEnv env)
    : env_(std::move(env)),
      last_time_(env_.clock->Now()),
      parser_(std::make_shared<PathDefault>()),
      parser_name_("default") {
  update();
}

std::shared_ptr<IAppCtx> AppCtxStatCollector::Parser() const {
  std::shared_lock<std::shared_mutex> g(lock_);
  return parser_;
}

std::string AppCtxStatCollector::ContextPath(uint32_t path_hash, std::string_view path) const {
  const std::shared_ptr<IAppCtx> parser = Parser();
  return parser ? parser->Parse(path_hash, path) : std::string();
}

template <class F>
void AppCtxStatCollector::WithRecordLocked(Table& table, std::string_view name, F&& f) {
  const std::string key(name);
  // Only a new name is refused when the table is full; names already present go on counting. Both
  // tables share full_logged_, so whichever overflows first writes the interval's one line.
  if (!table.ContainsKey(key) && table.Size() >= kMaxContexts) {
    if (!full_logged_) {
      full_logged_ = true;
      logutil::Println("NC221-03", "AppCtxStatCollector table full (", kMaxContexts,
                       "), context not counted: ", key);
    }
    return;
  }
  table.Update(
      key, [&key] { return key; }, std::forward<F>(f));
}

void AppCtxStatCollector::EndTx(std::string_view name, const tessel::service::TxRecord& r) {
  if (Blank(name)) return;
  // Read before the lock is taken, so the configuration access adds nothing to the time the lock
  // is held.
  int32_t apdex = config::GetConfig().ApdexTime;
  if (apdex <= 0) apdex = kDefaultApdexTime;
  std::unique_lock<std::shared_mutex> g(lock_);
  WithRecordLocked(app_ctx_table_, name, [&](Perf& p) {
    ++p.Cnt;
    p.TimeSum += r.Elapsed;
    // The error test comes first, so a failed transaction gets no apdex class however fast it was.
    // With an apdex time of 1200, up to 1200 ms is satisfied, 1201 to 4800 is tolerated, and
    // anything slower shows only in Cnt and TimeSum. The 64-bit product keeps four times a large
    // configured value from overflowing.
    if (r.Error != 0) {
      ++p.Err;
    } else if (r.Elapsed <= apdex) {
      ++p.Satisfied;
    } else if (r.Elapsed <= 4 * static_cast<int64_t>(apdex)) {
      ++p.Tolerated;
    }
  });
}

void AppCtxStatCollector::ActiveTx(std::string_view name, int32_t kind) {
  if (Blank(name)) return;
  std::unique_lock<std::shared_mutex> g(lock_);
  WithRecordLocked(act_table_, name, [kind](Perf& p) {
    if (kind == 1) {
      ++p.Act3;
    } else if (kind == 2) {
      ++p.Act8;
    } else {
      ++p.Act0;
    }
  });
}

void AppCtxStatCollector::Clear() {
  std::unique_lock<std::shared_mutex> g(lock_);
  app_ctx_table_.Clear();
  act_table_.Clear();
}

void AppCtxStatCollector::Process(int64_t time) {
  std::unique_lock<std::shared_mutex> g(lock_);
  // Catching everything here keeps an exception from reaching the caller of the tick; the lock
  // guard still releases on the way out.
  try {
    const int64_t now = env_.clock->Now();
    // Subtracting as unsigned avoids signed overflow, and the cast back makes a clock that went
    // backwards a negative interval, which the test below turns away.
    const double seconds = static_cast<double>(static_cast<int64_t>(
                               static_cast<uint64_t>(now) - static_cast<uint64_t>(last_time_))) /
                           1000.0;
    // Moved even when nothing is sent, so the rate covers the time since the previous call while
    // the counts carry over: three ends, a call after 0.5 s and another 1.5 s later give 3 / 1.5 =
    // 2.0.
    last_time_ = now;
    if (seconds <= 1) return;
    ProcessLocked(time, seconds);
  } catch (...) {
    logutil::Println("NC221-01", "AppCtxStatCollector.process Error ", std::current_exception());
  }
}

void AppCtxStatCollector::ProcessLocked(int64_t time, double seconds) {
  if (app_ctx_table_.IsEmpty() && act_table_.IsEmpty()) return;
  const config::Config& conf = config::GetConfig();
  const std::string set = conf.AppContextPathSet.Str();
  std::vector<std::string> names;
  // With a path set, rows follow its order and names outside it get no row, though the clearing
  // below drops their figures as well.
  if (!Blank(set)) {
    for (std::string& n : SetNames(set)) {
      if (app_ctx_table_.ContainsKey(n) || act_table_.ContainsKey(n)) names.push_back(std::move(n));
    }
  } else {
    names = app_ctx_table_.KeyArray();
    // Names already taken from the first table are skipped, so a context with both ended and
    // active transactions gets one row.
    for (std::string& n : act_table_.KeyArray()) {
      if (!app_ctx_table_.ContainsKey(n)) names.push_back(std::move(n));
    }
  }
  // Returns before the clearing, so the figures stay for a later tick.
  if (names.empty()) return;

  // The snapshot is held until the end of the method because ident refers into it; without one,
  // the pack carries the default identity.
  std::shared_ptr<const secure::Identity> id = env_.identity ? env_.identity() : nullptr;
  const secure::Identity none;
  const secure::Identity& ident = id ? *id : none;
  auto pack = pk::NewTagCountPack();
  pack->header.Pcode = ident.pcode;
  pack->header.Oid = ident.oid;
  pack->header.Time = time;
  pack->Category = std::string(kCategory);
  pack->PutTag("oname", ident.oname);
  pack->PutTag("ip", tessel::iputil::ToStringInt(ident.ip));
  pack->PutTag("public_ip", tessel::iputil::ToStringInt(ident.public_ip));
  pack->Tags->PutLong("oid", ident.oid);
  std::string parser = parser_ ? parser_->Name() : std::string();
  pack->PutTag("parser", parser.empty() ? "unknown" : parser);
  pack->Tags->PutLong("!rectype", 2);

  vl::MapValue& data = *pack->Data;
  // Columns are created in sending order, and the loop adds one value to each per name, so equal
  // positions across columns belong to one context. A new column needs its own add in that loop.
  const auto id_col = data.NewList("@id");
  const auto path_col = data.NewList("path");
  const auto active_col = data.NewList("active_tx_count");
  const auto act0_col = data.NewList("active_tx_0");
  const auto act3_col = data.NewList("active_tx_3");
  const auto act8_col = data.NewList("active_tx_8");
  const auto tps_col = data.NewList("tps");
  const auto count_col = data.NewList("tx_count");
  const auto error_col = data.NewList("tx_error");
  const auto time_col = data.NewList("tx_time_sum");
  const auto tolerated_col = data.NewList("tx_tolerated");
  const auto satisfied_col = data.NewList("tx_satisfied");
  for (const std::string& n : names) {
    // A name may be in just one of the tables; the missing side then counts as zeros.
    const Perf p = app_ctx_table_.Get(n).value_or(Perf{});
    const Perf a = act_table_.Get(n).value_or(Perf{});
    id_col->AddLong(tessel::hash::HashStr(n));
    path_col->AddString(n);
    active_col->AddLong(a.Actx());
    act0_col->AddLong(a.Act0);
    act3_col->AddLong(a.Act3);
    act8_col->AddLong(a.Act8);
    tps_col->Add(vl::NewFloatValue(static_cast<float>(p.Cnt / seconds)));
    count_col->AddLong(p.Cnt);
    error_col->AddLong(p.Err);
    time_col->AddLong(p.TimeSum);
    tolerated_col->AddLong(p.Tolerated);
    satisfied_col->AddLong(p.Satisfied);
  }
  // Emptied before the send, so if the send throws, these figures are dropped and not sent again
  // at the next tick.
  app_ctx_table_.Clear();
  act_table_.Clear();
  full_logged_ = false;

  env_.sender->SendHide(std::move(pack));
  if (conf.CounterLogEnabled) {
    logutil::Println("Sending AppCtx TagCountPack:", kCategory,
                     " time: ", tessel::dateutil::TimeStampOrNumber(time));
  }
}

void AppCtxStatCollector::Run() {
  std::unique_lock<std::shared_mutex> g(lock_);
  updateNoLock();
}

void AppCtxStatCollector::update() {
  std::unique_lock<std::shared_mutex> g(lock_);
  updateNoLock();
}

void AppCtxStatCollector::updateNoLock() {
  const config::Config& conf = config::GetConfig();
  // Leaves the remembered name and reset alone as well, so enabling again compares the
  // configuration with the parser still in force.
  if (!conf.AppContextEnabled) return;
  const std::string name(TrimView(conf.AppContextParser.Str()));
  const int32_t reset = conf.AppContextParserReset;
  // The configured name is compared, not the parser's own Name(), so an unknown name that yields
  // the default parser does not make a new one at every reload. Changing only the reset number
  // forces a fresh parser of the same kind.
  if (name != parser_name_ || reset != parser_reset_) {
    parser_name_ = name;
    parser_reset_ = reset;
    parser_ = NewAppCtxParser(name);
  }
  // Runs even when the parser was kept, since the path set can change while name and reset do not.
  parser_->Update();
}

AppCtxStatCollector& GetIntanceAppCtxStatCollector() {
  static std::mutex create_mu;
  static std::atomic<AppCtxStatCollector*> instance{nullptr};
  // The fast path takes no mutex; this acquire pairs with the release store below, so a caller
  // that sees the pointer also sees the finished object.
  if (AppCtxStatCollector* c = instance.load(std::memory_order_acquire)) return *c;
  config::GetConfig();  // a first load runs observers: never under the lock
  std::lock_guard<std::mutex> hold(create_mu);
  // Checked again because another thread may have made the collector while this one waited;
  // relaxed is enough, as the mutex already orders the two.
  if (AppCtxStatCollector* c = instance.load(std::memory_order_relaxed)) return *c;
  auto* c = new AppCtxStatCollector(AppCtxEnv{&data::ProcessSender(),
                                              [] { return secure::GetSecurityMaster().Snapshot(); },
                                              &logutil::SystemClock()});
  GetAppCtxParserLoader();  // kept by the collector, as the loader of its plug-ins
  conf::AddConfObserver("AppCtxStatCollector", c);
  // Stored last, so the fast path cannot hand out the collector before it is registered as an
  // observer.
  instance.store(c, std::memory_order_release);
  return *c;
}

std::string GetContextPath(uint32_t path_hash, std::string_view path) {
  return GetIntanceAppCtxStatCollector().ContextPath(path_hash, path);
}

std::shared_ptr<IAppCtx> AppCtxParserLoader::Load(std::string_view path,
                                                  std::string_view class_name) {
  std::lock_guard<std::mutex> g(mu_);
  if (path.empty()) return nullptr;
  struct stat st {};
  // A failed lookup returns before the fields are written, so they keep the values of the last
  // file found.
  if (::stat(std::string(path).c_str(), &st) != 0) return nullptr;
  path_ = std::string(path);
  class_name_ = std::string(class_name);
  // st_mtime is in seconds and is kept in ms: 1700 becomes 1700000.
  file_time_ = static_cast<int64_t>(st.st_mtime) * 1000;
  logutil::Println("NC221-02", "IAppCtx load fail:", class_name_, " plugin: not implemented");
  return std::make_shared<PathDefault>();
}

AppCtxParserLoader& GetAppCtxParserLoader() {
  static AppCtxParserLoader* const loader = new AppCtxParserLoader();  // leaked, like its user
  return *loader;
}

}  // namespace noctild::appctx
