// AppCtxStatCollector: statistics per application context. Every transaction gets a context name
// at its start (GetContextPath, through the parser in force); its end is counted under that name
// (EndTx); at each counter tick Process sends one TagCountPack (5633) of category
// "app_context_stat" with one row per context (counts, rate, errors, time sum, apdex classes)
// and empties the tables. All of it only while app_context_enabled is set (the callers check).
//
// Bounds: context names come from request paths, i.e. from clients, so each table holds at most
// 5000 names between two sends; a new name beyond is not counted and logged (NC221-03) once per
// interval.
//
// Concurrency: one read-write lock (`lock_`) over the tables, lastTime and the parser. Written by
// EndTx and ActiveTx (intake thread, under ctxLock), Process (counter thread; held across the
// send, whose queue put does not wait), Run (reload thread) and Clear; read only while
// GetContextPath copies the parser, which it then runs outside the lock. The parser is held by
// shared ownership, so a parser that Run replaces stays valid for a Parse in flight. Lock order:
// ctxLock, this lock, the parser's lock, the send queue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "noctild/agent/appctx/app_ctx.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/lang/conf/observer.h"
#include "noctild/util/logutil/logger.h"
#include "tessel/lang/service/tx_record.h"
#include "tessel/util/hmap/string_key_linked_map.h"

namespace noctild::appctx {

// The figures of one context.
struct Perf {
  int32_t Act0 = 0, Act3 = 0, Act8 = 0;  // active transactions by kind
  int32_t Cnt = 0;                       // ended transactions
  int32_t Err = 0;                       // of which with an error
  int64_t TimeSum = 0;                   // ms
  int32_t Tolerated = 0, Satisfied = 0;  // apdex classes
  int64_t Actx() const { return static_cast<int64_t>(Act0) + Act3 + Act8; }
};

// Names counted per table between two sends.
inline constexpr int64_t kMaxContexts = 5000;

struct AppCtxEnv {
  // The pack leaves with its SendHide.
  data::Sender* sender = nullptr;
  // Project code, object id, name and addresses of the pack.
  data::IdentitySource identity;
  // Now (agent clock plus server offset): the rate's interval.
  const logutil::Clock* clock = nullptr;
};

class AppCtxStatCollector final : public conf::Runnable {
 public:
  // Empty tables, lastTime now, the default parser named "default" for reset 0; then the
  // configuration is applied.
  explicit AppCtxStatCollector(AppCtxEnv env);

  // The parser in force (copied under the read lock).
  std::shared_ptr<IAppCtx> Parser() const;
  // The parser's answer for a path, run outside the collector's lock.
  std::string ContextPath(uint32_t path_hash, std::string_view path) const;
  // Counts an ended transaction under its context (a blank name is ignored).
  void EndTx(std::string_view name, const tessel::service::TxRecord& record);
  // Counts an active transaction: kind 1 in Act3, 2 in Act8, any other in Act0.
  void ActiveTx(std::string_view name, int32_t kind);
  // Empties both tables.
  void Clear();
  // The counter tick: sends the tables when more than a second passed since the last call (time
  // is the pack's Time). A failure is logged NC221-01.
  void Process(int64_t time);
  // The configuration observer: applies the configuration under the write lock.
  void Run() override;
  // Applies the configuration (takes the write lock).
  void update();

 private:
  using Table = tessel::hmap::StringKeyLinkedMap<Perf>;
  // REQUIRES: lock_ held exclusively.
  void updateNoLock();
  // f on the name's record, made when missing and the table has room. REQUIRES: lock_ exclusive.
  template <class F>
  void WithRecordLocked(Table& table, std::string_view name, F&& f);
  void ProcessLocked(int64_t time, double seconds);

  const AppCtxEnv env_;
  mutable std::shared_mutex lock_;
  Table app_ctx_table_;              // guarded by lock_; appCtxTable
  Table act_table_;                  // guarded by lock_; actTable
  int64_t last_time_;                // guarded by lock_
  std::shared_ptr<IAppCtx> parser_;  // guarded by lock_
  std::string parser_name_;          // guarded by lock_; appCtxParserName
  int32_t parser_reset_ = 0;         // guarded by lock_; appCtxParserReset
  bool full_logged_ = false;         // guarded by lock_; the table-full line of this interval
};

// The process's collector: made on the first call under a creation lock over the process's send
// operations, identity and clock, registered as the configuration observer
// "AppCtxStatCollector". Never destroyed.
AppCtxStatCollector& GetIntanceAppCtxStatCollector();

// The context name of a path by the process's collector's parser.
std::string GetContextPath(uint32_t path_hash, std::string_view path);

// Parser plug-ins: there are none in this agent; an existing file is noted and answered with the
// default parser.
class AppCtxParserLoader {
 public:
  // No parser for an empty path or a missing file; otherwise the path, class name and file time
  // are kept, NC221-02 is logged and the default parser comes back.
  std::shared_ptr<IAppCtx> Load(std::string_view path, std::string_view class_name);

 private:
  std::mutex mu_;
  std::string path_;        // guarded by mu_
  std::string class_name_;  // guarded by mu_
  int64_t file_time_ = -1;  // guarded by mu_
};

// The process's loader, made on first use.
AppCtxParserLoader& GetAppCtxParserLoader();

}  // namespace noctild::appctx
