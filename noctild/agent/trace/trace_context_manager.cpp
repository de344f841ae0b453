/*
 * Applies incoming messages to a table of open transactions, one at a time under ctxLock. TxPut
 * looks up the handler for the pack type and runs it with a TxScope, through which it reaches the
 * contexts. The table holds raw pointers that it owns: PutContext releases a handle into it, and a
 * context leaving it is wrapped in a ContextPtr again, which returns it to the pool unless it is
 * passed on. Lost transactions are ended by sending made-up messages through the same TxPut.
 */
#include "noctild/agent/trace/trace_context_manager.h"

#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"
#include "tessel/util/hexa32/hexa32.h"

namespace noctild::trace {

namespace {

// The manager whose ctxLock this thread holds, if any.
thread_local const TraceContextManager* tls_held = nullptr;

constexpr int64_t kDefaultTxMaxCount = 5000;

}  // namespace

CtxGuard::CtxGuard(TraceContextManager& manager)
    : manager_(manager), previous_(tls_held), held_(manager) {
  // Tested before locking, so a guard nested directly in another of the same manager throws
  // instead of waiting for its own thread. Nothing has been changed yet, which matters because the
  // destructor does not run after a throw here.
  if (previous_ == &manager) throw std::logic_error("ctxLock is already held by this thread");
  manager_.ctx_lock_.lock();
  tls_held = &manager_;
}

CtxGuard::~CtxGuard() {
  // Puts back the outer guard's manager, if there was one, so nested guards of different managers
  // unwind in order.
  tls_held = previous_;
  manager_.ctx_lock_.unlock();
}

TraceContext* TxScope::GetContext(int64_t txid) const {
  return held_.manager().GetContext(held_, txid);
}

TraceContextManager::TraceContextManager(TraceServices services, ContextPool& pool)
    : services_(std::move(services)),
      pool_(pool),
      max_count_([] {
        const int64_t m = config::GetConfig().TxMaxCount;
        // A limit of 0 would make PutContext empty the whole table before adding each new
        // transaction.
        return m < 1 ? kDefaultTxMaxCount : m;
      }()),
      table_(config::GetConfig().TxDefaultCapacity, config::GetConfig().TxDefaultLoadFactor) {}

TraceContextManager::~TraceContextManager() {
  Clear();
}

void TraceContextManager::TxPut(const tessel::udp::UdpPack* message) {
  CtxGuard guard(*this);
  if (message == nullptr) return;
  const TxDispatchRow* row = FindTxDispatch(message->GetPackType());
  if (row == nullptr || row->run == nullptr) return;
  TxScope scope(guard.held(), services_);
  row->run(scope, *message);
}

TraceContext* TraceContextManager::GetContext(const CtxHeld&, int64_t txid) {
  // The table keeps ownership, so the pointer is good only while ctxLock is held and the entry
  // stays in place.
  return table_.Get(txid).value_or(nullptr);
}

void TraceContextManager::PutContext(const CtxHeld&, ContextPtr context) {
  if (context == nullptr) return;
  const int64_t txid = context->Txid;
  // Every change of the table happens under ctxLock, so the test and the put below see the same
  // table. Evicted and replaced contexts are released here, outside the table's lock.
  if (!table_.ContainsKey(txid)) {
    // With a limit of 5000 and 5000 open, a new txid pushes out the oldest one; a txid already
    // present skips this, since replacing it does not grow the table.
    while (table_.Size() >= max_count_) {
      std::optional<TraceContext*> oldest = table_.RemoveFirst();
      if (!oldest) break;
      // The unnamed handle dies at the end of the statement, and that returns the context to the
      // pool.
      ContextPtr(*oldest, ContextReturner{&pool_});
    }
  }
  std::optional<TraceContext*> replaced = table_.Put(txid, context.release());
  if (replaced && *replaced != nullptr) ContextPtr(*replaced, ContextReturner{&pool_});
}

ContextPtr TraceContextManager::RemoveContext(const CtxHeld&, int64_t txid) {
  std::optional<TraceContext*> c = table_.Remove(txid);
  // An unknown txid gives an empty handle, whose deleter never runs.
  if (!c || *c == nullptr) return ContextPtr(nullptr, ContextReturner{&pool_});
  return ContextPtr(*c, ContextReturner{&pool_});
}

void TraceContextManager::QueueEnded(const CtxHeld&, ContextPtr context) {
  ProfileQueue* q = profile_queue_.load();
  if (q == nullptr) return;  // no queue yet: released
  q->PutForce(std::move(context));
}

bool TraceContextManager::ContainsTxid(int64_t txid) {
  CtxGuard g(*this);
  return table_.ContainsKey(txid);
}

int TraceContextManager::RemoveLostContexts(int64_t now, int64_t lost_time) {
  // Ids are gathered first and closed after the walk, because closing goes through TxPut, which
  // takes ctxLock itself and may change the table.
  std::vector<int64_t> lost;
  ForEachContext([&](const TraceContext& c) {
    int64_t age;
    if (__builtin_sub_overflow(now, c.StartTime, &age)) {
      // The subtraction overflows upwards only for a negative StartTime, so the age is clamped to
      // the end it ran past.
      age = c.StartTime < 0 ? INT64_MAX : INT64_MIN;
    }
    // The limit itself is still allowed: with a lost_time of 300000, an age of 300000 stays and
    // 300001 is lost.
    if (age > lost_time) lost.push_back(c.ProfileSeq);
  });
  for (const int64_t txid : lost) RemoveLostContext(txid);
  return static_cast<int>(lost.size());
}

int TraceContextManager::RemoveLostContexts() {
  return RemoveLostContexts(services_.system_now(),
                            config::GetConfig().TraceActiveTransactionLostTime);
}

void TraceContextManager::RemoveLostContext(int64_t txid) {
  const int64_t now = services_.system_now();

  tessel::udp::UdpTxMessagePack msg;
  msg.Ver = tessel::udp::UDP_PACK_VERSION;
  msg.Flush = false;
  msg.Time = now;
  msg.Txid = txid;
  msg.Hash = "Lost Connection";
  msg.Value = "0";
  // Sent before the end message, while the transaction can still be open to take it. The caller
  // must not hold ctxLock, as both calls lock it.
  TxPut(&msg);

  tessel::udp::UdpTxEndPack end;
  end.Ver = tessel::udp::UDP_PACK_VERSION;
  end.Flush = true;
  end.Time = now;
  end.Txid = txid;
  end.Cpu = -1;
  end.Mem = -1;
  end.Process();
  TxPut(&end);
}

void TraceContextManager::Clear() {
  CtxGuard g(*this);
  // Contexts are drained one by one because clearing the table alone would drop the raw pointers
  // without returning them to the pool.
  while (std::optional<TraceContext*> c = table_.RemoveFirst()) {
    ContextPtr(*c, ContextReturner{&pool_});
  }
  table_.Clear();
}

void TraceContextManager::UpdatePOID() {
  const config::Config& conf = config::GetConfig();
  std::string poid = tessel::hexa32::ToString32(conf.PCODE);
  poid += ',';
  poid += tessel::hexa32::ToString32(conf.OKIND);
  poid += ',';
  poid += tessel::hexa32::ToString32(conf.OID);
  // The text is built before locking, so readers in TransferPoid wait only for the move.
  std::lock_guard<std::mutex> g(poid_lock_);
  transfer_poid_ = std::move(poid);
}

std::string TraceContextManager::TransferPoid() const {
  std::lock_guard<std::mutex> g(poid_lock_);
  return transfer_poid_;
}

TraceContextManager& GetTraceContextManager() {
  static std::atomic<TraceContextManager*> tcm{nullptr};
  static std::mutex tcm_lock;  // tcmLock
  // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
  // finished manager; the second load can be relaxed because tcm_lock already orders it.
  TraceContextManager* m = tcm.load(std::memory_order_acquire);
  if (m != nullptr) return *m;
  std::lock_guard<std::mutex> g(tcm_lock);
  m = tcm.load(std::memory_order_relaxed);
  if (m == nullptr) {
    // Never destroyed: intake threads may still apply messages while static destructors run.
    m = new TraceContextManager(DefaultTraceServices());
    tcm.store(m, std::memory_order_release);
  }
  return *m;
}

void TxPut(const tessel::udp::UdpPack* message) {
  GetTraceContextManager().TxPut(message);
}

bool ContainsTxid(int64_t txid) {
  return GetTraceContextManager().ContainsTxid(txid);
}

}  // namespace noctild::trace
