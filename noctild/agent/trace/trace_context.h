// TraceContext: one live transaction, from its start message to the end-of-transaction worker.
// Contexts are pooled (ContextPool) and handed around only inside a ContextPtr, the one owning
// handle: releasing it (destroying or resetting the handle) clears the context and returns it to
// the pool, so every way a context leaves tracing returns it exactly once.
//
// Ownership, in order: the pool; the live table (TraceContextManager) while the transaction is
// open; after its end the profile queue, then the one worker that takes it. Whoever removes a
// context from the table and does not pass it on lets its handle go.
//
// A context has no lock. While it is in the live table only threads holding ctxLock touch it
// (trace_context_manager.h); after the end only its owner does. Texts and parsed URLs are copies,
// never views into a message (messages return to their pools after TxPut).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noctild/agent/stat/error_throwable.h"
#include "noctild/agent/trace/profile_collector.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/lang/value/map_value.h"
#include "tessel/util/urlutil/url.h"

namespace noctild::trace {

// Fields marked "never set" are declared and cleared, but no part of this agent writes them.
// Times are ms since the epoch, CPU times ms, memory bytes, hashes signed CRC-32 text hashes.
struct TraceContext {
  int64_t Txid = 0;
  bool IsStaticContents = false;  // counted as arriving, produces no record
  int64_t ProfileSeq = 0;         // = Txid; the record's Txid and the lost-transaction id
  int32_t Pid = 0;
  int64_t ThreadId = 0;
  std::string ThreadStack;                     // never set
  int64_t CallerPcode = 0;                     // never set
  int32_t CallerOid = 0;                       // never set
  int64_t CallerSeq = 0;                       // never set
  std::unique_ptr<IProfileCollector> Profile;  // never null in a context from the pool
  int64_t StartCpu = 0;
  int64_t StartMalloc = 0;
  int64_t EndCpu = 0;     // -1 for a lost transaction
  int64_t EndMalloc = 0;  // -1 for a lost transaction
  // While open: Time of the start message (the extension's clock); at the end EndTime - Elapsed.
  int64_t StartTime = 0;
  int64_t EndTime = 0;  // agent clock plus server-time offset when the end was applied
  int32_t Elapsed = 0;
  int32_t Status = 0;
  int32_t ServiceHash = 0;
  std::string ServiceName;
  std::optional<tessel::urlutil::URL> ServiceURL;
  int32_t RemoteIp = 0;    // IPv4, first octet in the high byte
  bool ErrorStep = false;  // the next SQL or HTTP-call step takes the error over
  int64_t Error = 0;       // class hash << 32 | message hash of the last error; 0 none
  uint8_t ErrorLevel = 0;  // 0 none, 10 business exception, 20 error
  std::shared_ptr<const stat::ErrorThrowable> Thr;
  std::string HttpMethod;       // upper case
  std::string HttpQuery;        // never set
  std::string HttpContentType;  // never set
  std::string HttpHost;
  int32_t HttpHostHash = 0;
  int32_t SqlCount = 0;
  int32_t SqlTime = 0;
  int32_t DbcTime = 0;
  int32_t FetchCount = 0;
  int64_t FetchTime = 0;
  int32_t SqlInsert = 0;  // never set
  int32_t SqlUpdate = 0;  // never set
  int32_t SqlDelete = 0;  // never set
  int32_t SqlSelect = 0;  // never set
  int32_t SqlOthers = 0;  // never set
  std::string PstmtSql;   // never set
  int32_t PstmtHash = 0;  // never set
  int32_t ExecutedSqlhash = 0;
  int32_t ActiveSqlhash = 0;
  int32_t ActiveDbc = 0;
  uint8_t ActiveCrud = 0;  // never set
  int32_t HttpcCount = 0;
  int32_t HttpcTime = 0;
  std::string HttpcUrl;         // never set
  int32_t ActiveHttpcHash = 0;  // never set
  std::string HttpcHost;        // never set
  int32_t HttpcPort = 0;        // never set
  int64_t WClientId = 0;
  int32_t UserAgent = 0;
  std::string UserAgentString;
  int32_t Referer = 0;
  std::optional<tessel::urlutil::URL> RefererURL;
  std::string Login;                                    // never set
  int32_t UserTransaction = 0;                          // never set
  bool DebugSqlCall = false;                            // never set
  std::shared_ptr<tessel::step::SqlStepX> LastSqlStep;  // never set
  int32_t ProfileActive = 0;     // active-stack snapshots taken; above 0 forces the profile
  int32_t JdbcUpdated = 0;       // never set
  int32_t JdbcUpdateRecord = 0;  // never set
  int32_t JdbcIdenity = 0;       // never set
  int32_t JdbcCommit = 0;        // never set
  int32_t RsCount = 0;
  int64_t RsTime = 0;
  bool DBOpening = false;  // never set
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t Mcallee = 0;  // never set
  int64_t MStepId = 0;  // never set
  int64_t McallerTxid = 0;
  int64_t McallerPcode = 0;
  std::string McallerSpec;
  std::string McallerUrl;
  int32_t McallerUrlHash = 0;
  int32_t McallerOid = 0;
  int32_t McallerOkind = 0;
  std::string McallerPoidKey;  // never set (the end message's key is split directly)
  int64_t McallerStepId = 0;
  std::shared_ptr<tessel::value::MapValue> Fields;  // extra fields of the record
  std::string OriginURL;  // the raw path, kept when normalisation changed the service name
  std::string AppCtx;

  // The accessors of the extra fields; each makes Fields an empty map first when it is absent.
  void SetExtraFieldString(const std::string& key, std::string_view text);
  void SetExtraField(const std::string& key, tessel::value::ValuePtr value);
  tessel::value::ValuePtr GetExtraField(const std::string& key);
  const std::shared_ptr<tessel::value::MapValue>& ExtraFields();

  // The agent clock minus StartTime.
  int64_t GetElapsedTime() const;

  // Every field zero, empty or none; Profile a collector of the collecting mode configured now.
  void Clear();
};

class ContextPool;

// Returns a context to the pool it came from.
struct ContextReturner {
  ContextPool* pool = nullptr;
  void operator()(TraceContext* c) const noexcept;
};
using ContextPtr = std::unique_ptr<TraceContext, ContextReturner>;

// The pool of contexts (ctxPool). Safe for use from any thread; its lock is a leaf.
class ContextPool {
 public:
  ContextPool() = default;
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;
  ~ContextPool();

  // An idle context, or a new one (NewTraceContext) when none is idle.
  ContextPtr Take();
  // Contexts handed out and not yet returned.
  int64_t Live() const;
  // Idle contexts waiting in the pool.
  size_t Idle() const;

 private:
  friend struct ContextReturner;
  // Clears c (outside the lock) and keeps it for the next Take.
  void Return(TraceContext* c) noexcept;

  mutable std::mutex lock_;
  std::vector<TraceContext*> idle_;  // guarded by lock_; owned
  int64_t live_ = 0;                 // guarded by lock_
};

// The process's pool: made on first use, never destroyed (contexts may come back while static
// destructors run).
ContextPool& GetContextPool();

// A new context outside any pool: all fields zero, Profile of the configured collecting mode.
std::unique_ptr<TraceContext> NewTraceContext();
// Takes a context from the process's pool.
ContextPtr TakeTraceContext();
// Returns a context to its pool; nothing for none.
void CloseTraceContext(ContextPtr context);

}  // namespace noctild::trace
