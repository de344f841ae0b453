// The live transactions (TraceContextManager) and the one entry point through which decoded
// extension messages reach tracing (TxPut).
//
// The table (ctxTable) maps a Txid to its TraceContext in insertion order, with a bound of
// tx_max_count: a new transaction arriving at the bound evicts the oldest (dropped without a
// record or log line; its end later finds nothing). The table owns its contexts; every way out
// (end, eviction, duplicate start, static content, ignored method, a full or absent profile
// queue, Clear) lets the context's handle go, which returns it to the pool exactly once.
//
// ctxLock. One mutex serialises every TxPut and guards the live contexts' fields. It is taken in
// two ways only:
// - by TxPut, which hands its handler a TxScope carrying the lock token (CtxHeld);
// - by CtxGuard, for callers outside tracing (the dispatcher's ContainsTxid, the active-stack
//   reader's WithContext, the counter task's ForEachContext and RemoveLostContexts, Clear).
// Lookups that a handler makes take the token (GetContext(held, txid)); the locking forms take
// the lock themselves and refuse to run on a thread that already holds it (std::logic_error),
// so a handler reaching one fails instead of deadlocking. Outside readers copy what they need
// inside the locked call and keep no pointer after it. Nobody calls TxPut or RemoveLostContext
// while holding ctxLock.
//
// Lock order: ctxLock, then the table's own lock, the collectors' locks, the meters, the
// statistics tables, the text dictionary, the detector and the queues (the profile queue's
// overflow handler runs under that queue's lock and ctxLock, and only releases and logs). No
// configuration observer takes ctxLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "noctild/agent/trace/profile_queue.h"
#include "noctild/agent/trace/trace_context.h"
#include "noctild/agent/trace/trace_services.h"
#include "tessel/lang/pack/udp/udp_pack.h"
#include "tessel/util/hmap/long_key_linked_map.h"

namespace noctild::trace {

class TraceContextManager;

// Proof that the calling thread holds a manager's ctxLock. Only CtxGuard makes one; it cannot be
// copied or stored, so it lives no longer than the lock.
class CtxHeld {
 public:
  CtxHeld(const CtxHeld&) = delete;
  CtxHeld& operator=(const CtxHeld&) = delete;
  TraceContextManager& manager() const { return manager_; }

 private:
  friend class CtxGuard;
  explicit CtxHeld(TraceContextManager& m) : manager_(m) {}
  TraceContextManager& manager_;
};

// Holds ctxLock for its scope. Raises std::logic_error when the thread holds it already.
class CtxGuard {
 public:
  explicit CtxGuard(TraceContextManager& manager);
  ~CtxGuard();
  CtxGuard(const CtxGuard&) = delete;
  CtxGuard& operator=(const CtxGuard&) = delete;
  const CtxHeld& held() const { return held_; }

 private:
  TraceContextManager& manager_;
  const TraceContextManager* previous_;
  CtxHeld held_;
};

// What a handler of TxPut works with: the token of the lock TxPut holds, the manager and the
// services. Made by TxPut only.
class TxScope {
 public:
  TxScope(const CtxHeld& held, TraceServices& services) : held_(held), services_(services) {}
  TxScope(const TxScope&) = delete;
  TxScope& operator=(const TxScope&) = delete;

  const CtxHeld& held() const { return held_; }
  TraceContextManager& manager() const { return held_.manager(); }
  TraceServices& services() const { return services_; }
  // The live transaction of txid, or null; valid until the handler returns.
  TraceContext* GetContext(int64_t txid) const;

 private:
  const CtxHeld& held_;
  TraceServices& services_;
};

class TraceContextManager {
 public:
  // Reads tx_default_capacity, tx_load_factor and tx_max_count once (a bound below 1 reads as
  // 5000: the table is never unbounded).
  explicit TraceContextManager(TraceServices services, ContextPool& pool = GetContextPool());
  // Returns every live context to the pool.
  ~TraceContextManager();
  TraceContextManager(const TraceContextManager&) = delete;
  TraceContextManager& operator=(const TraceContextManager&) = delete;

  // Applies one decoded message under ctxLock (dispatch table in tx_put.cpp). Null does nothing.
  // A handler's failure unwinds to the caller with the lock released; the context keeps what
  // the handler changed before it. The message stays the caller's.
  void TxPut(const tessel::udp::UdpPack* message);

  // ---- requires ctxLock (handlers) ----
  // The live transaction of txid, or null; valid while the lock is held.
  TraceContext* GetContext(const CtxHeld& held, int64_t txid);
  // Registers a started transaction under its Txid: a present Txid gets the new context in its
  // place (the replaced one is released); a new one at the bound first evicts the oldest.
  void PutContext(const CtxHeld& held, ContextPtr context);
  // Takes a transaction out of the table; null when it is not there.
  ContextPtr RemoveContext(const CtxHeld& held, int64_t txid);
  // Hands an ended transaction to the profile queue (forcing put: a full queue drops its oldest);
  // releases it when there is no queue yet.
  void QueueEnded(const CtxHeld& held, ContextPtr context);
  ContextPtr NewContext(const CtxHeld&) { return pool_.Take(); }

  // ---- take ctxLock themselves (callers outside tracing) ----
  // Whether txid is live (the dispatcher, before it parks a message).
  bool ContainsTxid(int64_t txid);
  // read(TraceContext* or null) under ctxLock; its result is returned. read may change the
  // context (the active-stack append: ++ProfileActive, Profile->AddTail) but keeps no pointer.
  template <class F>
  auto WithContext(int64_t txid, F&& read) {
    CtxGuard g(*this);
    return read(GetContext(g.held(), txid));
  }
  // visit(const TraceContext&) for every live transaction, oldest first, under ctxLock.
  template <class F>
  void ForEachContext(F&& visit) {
    CtxGuard g(*this);
    auto values = table_.Values();
    while (values.HasMoreElements()) {
      const TraceContext* c = values.NextElement();
      if (c != nullptr) visit(*c);
    }
  }
  // The lost-transaction walk of the counter task: the ProfileSeq of every transaction older than
  // lost_time ms (now - StartTime, in 64 bits) is collected under ctxLock; each is then ended by
  // RemoveLostContext after the lock is released. Returns how many were ended.
  int RemoveLostContexts(int64_t now, int64_t lost_time);
  // RemoveLostContexts with the agent clock and trace_active_transaction_lost_time.
  int RemoveLostContexts();
  // Ends a lost transaction: a "Lost Connection" message step, then an end with CPU time and
  // memory -1. Must not be called holding ctxLock.
  void RemoveLostContext(int64_t txid);
  // Every live context back to the pool, the table empty (shutdown of the end-of-transaction
  // worker).
  void Clear();

  // ---- no lock ----
  // The queue ended transactions go to; null until the profile sender makes it. The queue must
  // outlive the manager's use of it (the sender's queue lives for the process).
  void SetProfileQueue(ProfileQueue* queue) { profile_queue_.store(queue); }
  ProfileQueue* GetProfileQueue() const { return profile_queue_.load(); }
  int64_t Size() const { return table_.Size(); }
  int64_t MaxCount() const { return max_count_; }
  TraceServices& services() { return services_; }
  ContextPool& pool() { return pool_; }

  // transferPoid: "pcode,okind,oid" in the signed base-32 form, from the configuration.
  void UpdatePOID();
  std::string TransferPoid() const;

 private:
  friend class CtxGuard;

  TraceServices services_;
  ContextPool& pool_;
  const int64_t max_count_;
  std::mutex ctx_lock_;  // ctxLock
  // Guarded by ctx_lock_ for every change; values are owned (released through pool_).
  tessel::hmap::LongKeyLinkedMap<TraceContext*> table_;
  std::atomic<ProfileQueue*> profile_queue_{nullptr};
  mutable std::mutex poid_lock_;
  std::string transfer_poid_;  // guarded by poid_lock_
};

// The process's manager: made on first use under tcmLock with DefaultTraceServices(); never
// destroyed.
TraceContextManager& GetTraceContextManager();

// TxPut and ContainsTxid of the process's manager.
void TxPut(const tessel::udp::UdpPack* message);
bool ContainsTxid(int64_t txid);

}  // namespace noctild::trace
