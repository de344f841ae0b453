// MissingProfileCollector: the out-of-order buffer. Datagrams can overtake each other, so a step
// or end message may arrive before the start of its transaction. The intake parks such messages
// here under their txid (Add) and, once the start has been applied, asks for their replay
// (AddTxid). The replay thread applies them through TxPut in arrival order, the end last (a later
// end replacing an earlier one); parked transactions whose start never comes are given up after
// profile_missing_txid_max_time: their steps are applied without a live transaction (statistics
// only), their ends dropped.
//
// An entry stays in the table from its first parked message until its replay has drained it,
// through the states parked -> starting (Hold: its start is being applied) -> queued (AddTxid) ->
// replaying. While the table holds a txid, the intake parks every later message of it too
// (AddIfHeld parks in all four states), so a message that arrives while the replay runs is applied
// by the replay, after what was parked before it and before the end. The check and the parking are
// one hold of the lock: the replay removes the entry under the lock only when it finds its list
// empty, and from then on AddIfHeld hands the message back for the intake to apply.
//
// Bounds: at most max_transactions entries (2000) and max_messages parked messages in all
// (65,536). Beyond either, the oldest parked entry is evicted, a starting or queued one only when
// no parked one is left, a replaying one never; when nothing can be evicted the new message is
// dropped. The replay queue holds each entry at most once, so it never holds more txids than the
// table and a request is never refused. Starting, queued and replaying entries are not purged (a
// start applied just as its entry grew stale would otherwise lose the end).
//
// Ownership: a parked message belongs to the collector until it is applied, evicted, purged or
// dropped; it then goes back to its pool (UdpPackPtr), also when applying it fails.
//
// Threads and locks: the intake calls Add, AddIfHeld, Hold, AddTxid and ContainsTxid; the replay
// thread replays and purges. `lock_` guards the table, every entry's list and state and the queue;
// it is a leaf and is never held across TxPut (which takes ctxLock), a log line or the closing of a
// pack. An empty table answers ContainsTxid with one atomic load.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logger.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/udp/udp_pack.h"
#include "tessel/util/hmap/long_key_linked_map.h"

namespace noctild::trace {

// The buffer's log lines: only with profile_missing_txid_log_enabled; with
// debug_profile_missing_txid_enabled as information lines under the "DEBUG-" code.
template <class... A>
void MissingLine(std::string_view code, std::string_view debug_code, const A&... values) {
  const config::Config& conf = config::GetConfig();
  if (!conf.ProfileMissingTxidLogEnabled) return;
  if (conf.DebugProfileMissingTxidEnabled) {
    logutil::Infoln(debug_code, values...);
  } else {
    logutil::Println(code, values...);
  }
}

// One parked transaction. Its fields are guarded by the collector's lock.
class MissingTxidProfile {
 public:
  enum class State : uint8_t { kParked, kStarting, kQueued, kReplaying };

  MissingTxidProfile(int64_t txid, int64_t time, int64_t parked_at)
      : Txid(txid), Time(time), ParkedAt(parked_at) {}

  void Add(tessel::udp::UdpPackPtr message) { Table.push_back(std::move(message)); }
  std::vector<tessel::udp::UdpPackPtr>& Get() { return Table; }

  const int64_t Txid;
  const int64_t Time;      // agent clock (ms since the epoch) when its first message was parked
  const int64_t ParkedAt;  // the same moment on the monotonic clock, which times the purge
  std::vector<tessel::udp::UdpPackPtr> Table;  // in arrival order
  State state = State::kParked;
};

struct MissingEnv {
  // Applies one message (the live transactions' TxPut). May raise.
  std::function<void(const tessel::udp::UdpPack&)> tx_put;
  // Its Wall clock stamps the parked entries; its Monotonic clock times them and the purge.
  const logutil::Clock* clock = nullptr;
  int64_t max_transactions = 2000;
  int64_t max_messages = 65536;
  // false: Start runs no thread; the test drives RunOnce.
  bool start_thread = true;
};

class MissingProfileCollector {
 public:
  explicit MissingProfileCollector(MissingEnv env);
  // Stops the thread; what is still parked goes back to its pools.
  ~MissingProfileCollector();
  MissingProfileCollector(const MissingProfileCollector&) = delete;
  MissingProfileCollector& operator=(const MissingProfileCollector&) = delete;

  // Starts the replay thread once.
  void Start();
  // Ends and joins the replay thread at once (a replay under way finishes first).
  void Stop();

  // Parks the message under txid (a new entry when the table does not hold the txid).
  void Add(int64_t txid, tessel::udp::UdpPackPtr message);
  // Parks the message under txid when the table holds it, in any state, and answers null; else
  // hands the message back untouched. One hold of the lock, so an entry the replay has just
  // drained and removed never takes a message the live transaction should have had.
  tessel::udp::UdpPackPtr AddIfHeld(int64_t txid, tessel::udp::UdpPackPtr message);
  // The start of txid is about to be applied: a parked entry leaves the purge's reach until
  // AddTxid queues it.
  void Hold(int64_t txid);
  // The start of txid has been applied: queues its entry for replay, when the table holds it
  // parked or starting (a queued or replaying entry is not queued again).
  void AddTxid(int64_t txid);
  // Whether the table holds txid, in any state.
  bool ContainsTxid(int64_t txid) const;

  // One turn of the replay thread: a queued txid taken within wait_ms and replayed, then the
  // purge when profile_missing_txid_interval has passed since the last one. For tests.
  void RunOnce(int64_t wait_ms);
  // Gives up the parked entries older than profile_missing_txid_max_time, with the NC672 count
  // line first. The thread calls it every profile_missing_txid_interval.
  void Purge();

  int64_t Transactions() const;
  int64_t Messages() const;
  int64_t Queued() const;

 private:
  using Entry = std::shared_ptr<MissingTxidProfile>;
  using Packs = std::vector<tessel::udp::UdpPackPtr>;

  void Run(std::stop_token stop);
  void Turn(int64_t wait_ms, std::stop_token stop);
  void Replay(int64_t txid);
  // TxPut of one message under a guard (NC676); the message then goes back to its pool.
  void Apply(tessel::udp::UdpPackPtr message);
  // Takes the oldest evictable entry out of the table (see the header comment); its messages go
  // to `dropped`. False when nothing can be evicted. REQUIRES: lock_ held.
  bool EvictOldest(Packs& dropped);
  // Appends the message to the entry's list and keeps the message bound; what the bound evicts
  // goes to `dropped`. REQUIRES: lock_ held.
  void AppendLocked(const Entry& entry, tessel::udp::UdpPackPtr message, Packs& dropped);
  // Takes the entry out of the table and its messages into `out`. REQUIRES: lock_ held.
  void RemoveEntry(const Entry& entry, Packs& out);

  const MissingEnv env_;
  mutable std::mutex lock_;
  tessel::hmap::LongKeyLinkedMap<Entry> table_;  // udpPackTable; guarded by lock_
  std::deque<int64_t> queue_;                    // txidQueue; guarded by lock_
  std::condition_variable_any queued_cv_;        // with lock_: a txid was queued
  int64_t messages_ = 0;                         // guarded by lock_
  std::atomic<int64_t> entries_{0};              // the table's size, written under lock_
  int64_t last_time_ = 0;                        // lastTime; the replay thread's own

  std::mutex thread_mu_;  // a leaf
  std::jthread thread_;   // guarded by thread_mu_
  bool started_ = false;  // guarded by thread_mu_
};

// The process's buffer over the process's live transactions and the system clock: made on the
// first call, never destroyed; its thread starts with Start (the intake's start).
MissingProfileCollector& GetMissingProfileCollector();

}  // namespace noctild::trace
