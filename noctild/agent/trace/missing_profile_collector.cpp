/*
 * Buffers messages that came before their transaction's start and plays them back on a separate
 * thread. Add creates entries, Hold and AddTxid move them towards the queue, and Turn takes one
 * txid at a time for Replay and runs Purge when its interval is over. The intake and the replay
 * thread share the table, the queue and the message count under one lock, plus an atomic copy of
 * the table size for checks without it. Messages are moved out under the lock and applied or
 * closed after it is released.
 */
#include "noctild/agent/trace/missing_profile_collector.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "noctild/agent/trace/trace_context_manager.h"
#include "tessel/lang/pack/udp/message_format.h"
#include "tessel/lang/pack/udp/tx_packs.h"

namespace noctild::trace {

namespace {

namespace udp = tessel::udp;

// The longest an idle thread sleeps in one turn, and so also how late the purge check can come
// when nothing is queued.
constexpr int64_t kTakeMs = 5000;
constexpr int64_t kTableCapacity = 101;
constexpr float kTableLoadFactor = 0.75f;

bool IsEnd(const udp::UdpPack& m) {
  return m.GetPackType() == udp::TX_END;
}

// Host and Uri of an end message run together.
std::string EndUrl(const udp::UdpPack& m) {
  // The cast is unchecked: call this only for a message that IsEnd has accepted.
  const auto& end = static_cast<const udp::UdpTxEndPack&>(m);
  return end.Host + end.Uri;
}

}  // namespace

// env_ is declared before last_time_, so its clock can be read here although the argument has been
// moved from. Starting last_time_ at the present puts the first timed purge a full interval away.
MissingProfileCollector::MissingProfileCollector(MissingEnv env)
    : env_(std::move(env)),
      table_(kTableCapacity, kTableLoadFactor),
      last_time_(env_.clock->Monotonic()) {}

MissingProfileCollector::~MissingProfileCollector() {
  Stop();
}

void MissingProfileCollector::Start() {
  std::lock_guard<std::mutex> g(thread_mu_);
  if (started_ || !env_.start_thread) return;
  started_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void MissingProfileCollector::Stop() {
  // The thread is moved out under thread_mu_ and joined after the mutex is released, so a long
  // replay does not keep other callers of Start or Stop waiting. When no thread was started, the
  // empty jthread makes the stop request and the join do nothing.
  std::jthread thread;
  {
    std::lock_guard<std::mutex> g(thread_mu_);
    started_ = true;  // a stopped collector does not start again
    thread = std::move(thread_);
  }
  thread.request_stop();
  // jthread joins as it goes out of scope.
}

void MissingProfileCollector::Add(int64_t txid, udp::UdpPackPtr message) {
  Packs dropped;  // closed after the lock is released
  std::lock_guard<std::mutex> g(lock_);
  std::optional<Entry> found = table_.Get(txid);
  Entry entry = found ? *found : nullptr;
  if (entry == nullptr) {
    // Makes room for one more entry: at 2000 of 2000 one eviction leaves 1999, and the new entry
    // brings it back to 2000.
    while (table_.Size() >= env_.max_transactions && EvictOldest(dropped)) {
    }
    if (table_.Size() >= env_.max_transactions) {
      dropped.push_back(std::move(message));
      return;
    }
    entry = std::make_shared<MissingTxidProfile>(txid, env_.clock->Wall(), env_.clock->Monotonic());
    table_.Put(txid, entry);
    entries_.store(table_.Size(), std::memory_order_release);
  }
  AppendLocked(entry, std::move(message), dropped);
}

udp::UdpPackPtr MissingProfileCollector::AddIfHeld(int64_t txid, udp::UdpPackPtr message) {
  // Spares the intake the lock in the usual case of an empty table. Add is called by the intake as
  // well, so a zero read here cannot hide an entry it has parked before.
  if (entries_.load(std::memory_order_acquire) == 0) return message;
  Packs dropped;  // closed after the lock is released
  std::lock_guard<std::mutex> g(lock_);
  std::optional<Entry> found = table_.Get(txid);
  if (!found || *found == nullptr) return message;
  AppendLocked(*found, std::move(message), dropped);
  return nullptr;
}

void MissingProfileCollector::AppendLocked(const Entry& entry, udp::UdpPackPtr message,
                                           Packs& dropped) {
  entry->Add(std::move(message));
  ++messages_;
  // An eviction frees a whole entry: at 65,537 messages, evicting one with 3 leaves 65,534. The
  // victim may be the very entry just appended to; the caller's shared pointer keeps the object
  // alive, and its list is then empty.
  while (messages_ > env_.max_messages) {
    if (EvictOldest(dropped)) continue;
    // Only the replaying entry is left: the newest message goes.
    dropped.push_back(std::move(entry->Table.back()));
    entry->Table.pop_back();
    --messages_;
  }
}

void MissingProfileCollector::Hold(int64_t txid) {
  if (entries_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> g(lock_);
  std::optional<Entry> found = table_.Get(txid);
  if (!found || *found == nullptr) return;
  // A queued or replaying entry must keep its state: setting it back to starting would make Replay
  // pass it over or let AddTxid queue it twice.
  if ((*found)->state == MissingTxidProfile::State::kParked) {
    (*found)->state = MissingTxidProfile::State::kStarting;
  }
}

void MissingProfileCollector::AddTxid(int64_t txid) {
  std::lock_guard<std::mutex> g(lock_);
  std::optional<Entry> found = table_.Get(txid);
  if (!found || *found == nullptr) return;
  MissingTxidProfile& entry = **found;
  if (entry.state != MissingTxidProfile::State::kParked &&
      entry.state != MissingTxidProfile::State::kStarting) {
    return;
  }
  // State and queue change under one hold of the lock, so a second AddTxid sees kQueued and
  // returns above.
  entry.state = MissingTxidProfile::State::kQueued;
  queue_.push_back(txid);
  queued_cv_.notify_one();
}

bool MissingProfileCollector::ContainsTxid(int64_t txid) const {
  if (entries_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> g(lock_);
  return table_.ContainsKey(txid);
}

int64_t MissingProfileCollector::Transactions() const {
  std::lock_guard<std::mutex> g(lock_);
  return table_.Size();
}

int64_t MissingProfileCollector::Messages() const {
  std::lock_guard<std::mutex> g(lock_);
  return messages_;
}

int64_t MissingProfileCollector::Queued() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int64_t>(queue_.size());
}

void MissingProfileCollector::Run(std::stop_token stop) {
  while (!stop.stop_requested()) Turn(kTakeMs, stop);
}

void MissingProfileCollector::RunOnce(int64_t wait_ms) {
  // An empty stop token never asks for a stop, so the wait ends only with a queued txid or the
  // timeout.
  Turn(wait_ms, std::stop_token());
}

void MissingProfileCollector::Turn(int64_t wait_ms, std::stop_token stop) {
  try {
    std::optional<int64_t> txid;
    {
      std::unique_lock<std::mutex> g(lock_);
      // Also returns as soon as a stop is requested, possibly with nothing queued, which is why
      // the queue is tested again below.
      queued_cv_.wait_for(g, stop, std::chrono::milliseconds(wait_ms),
                          [this] { return !queue_.empty(); });
      if (!queue_.empty()) {
        txid = queue_.front();
        queue_.pop_front();
      }
    }
    if (txid) Replay(*txid);
    const int64_t now = env_.clock->Monotonic();
    if (now - last_time_ > config::GetConfig().ProfileMissingTxidInterval) {
      // Set before the purge, so that a purge that throws is tried again after an interval and not
      // on the next turn.
      last_time_ = now;
      Purge();
    }
  } catch (...) {
    // An exception costs this turn only; if it left the thread's function, the process would be
    // terminated.
    logutil::Println("NC676", " Recover ", std::current_exception());
  }
}

void MissingProfileCollector::Replay(int64_t txid) {
  Entry entry;
  {
    std::lock_guard<std::mutex> g(lock_);
    std::optional<Entry> found = table_.Get(txid);
    if (!found || *found == nullptr) return;
    entry = *found;
    // Between the pop in Turn and this lock the entry may have been evicted and the txid parked
    // afresh. Such a new entry is not queued yet and must wait for its own AddTxid.
    if (entry->state != MissingTxidProfile::State::kQueued) return;
    entry->state = MissingTxidProfile::State::kReplaying;
  }
  udp::UdpPackPtr end;  // held back until the list is drained; a later end replaces it
  for (;;) {
    Packs batch;
    {
      std::lock_guard<std::mutex> g(lock_);
      // Takes the whole list in one swap, so messages are applied without the lock while the
      // intake appends to the now empty list. Messages taken out no longer count towards the
      // bound.
      batch.swap(entry->Table);
      messages_ -= static_cast<int64_t>(batch.size());
      if (batch.empty() && end == nullptr) {
        // Drained: from now on the intake applies this txid's messages itself.
        table_.Remove(txid);
        entries_.store(table_.Size(), std::memory_order_release);
        return;
      }
    }
    if (batch.empty()) {
      // Nothing arrived behind the last messages: the end goes now. The entry stays while it is
      // applied, so what arrives meanwhile is parked and applied after it.
      const config::Config& conf = config::GetConfig();
      if (conf.ProfileMissingTxidLogEnabled && conf.DebugProfileMissingTxidEnabled) {
        logutil::Infoln("DEBUG-NC675", "Exec end txid=", txid, ",url=", EndUrl(*end),
                        ",elapsed=", end->Elapsed);
      }
      Apply(std::move(end));
      // Null again, so that the next round can tell the end has been applied. That round looks
      // once more for messages parked meanwhile, and removes the entry if there are none.
      end = nullptr;
      continue;
    }
    for (udp::UdpPackPtr& m : batch) {
      // With a batch of step 1, end 1, step 2, end 2, the two steps are applied in order, end 2
      // replaces end 1, and end 2 is applied once a later round finds the list empty.
      if (IsEnd(*m)) {
        end = std::move(m);  // an earlier held end goes back to its pool
      } else {
        Apply(std::move(m));
      }
    }
  }
}

void MissingProfileCollector::Apply(udp::UdpPackPtr message) {
  // Guarded for each message, so one that fails does not stop the rest of the batch or the end
  // held back behind it.
  try {
    env_.tx_put(*message);
  } catch (...) {
    logutil::Println("NC676", " Recover ", std::current_exception());
  }
}

bool MissingProfileCollector::EvictOldest(Packs& dropped) {
  Entry victim;
  for (auto values = table_.Values(); values.HasMoreElements();) {
    Entry e = values.NextElement();
    if (e == nullptr) continue;
    // The first parked entry wins at once, even behind older queued ones. With A replaying, B
    // queued and C parked, C is taken; without C it is B, and with A alone nothing.
    if (e->state == MissingTxidProfile::State::kParked) {
      victim = e;
      break;
    }
    if ((e->state == MissingTxidProfile::State::kQueued ||
         e->state == MissingTxidProfile::State::kStarting) &&
        victim == nullptr) {
      victim = e;
    }
  }
  if (victim == nullptr) return false;
  // The txid must leave the queue along with the table, or the queue could outgrow the table with
  // txids it no longer holds. It is queued at most once, so the search stops at the first match.
  if (victim->state == MissingTxidProfile::State::kQueued) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (*it == victim->Txid) {
        queue_.erase(it);
        break;
      }
    }
  }
  RemoveEntry(victim, dropped);
  return true;
}

void MissingProfileCollector::RemoveEntry(const Entry& entry, Packs& out) {
  table_.Remove(entry->Txid);
  entries_.store(table_.Size(), std::memory_order_release);
  // Count first, then empty the list: others may still hold this entry, and a list left full of
  // moved-out pointers would be counted again.
  messages_ -= static_cast<int64_t>(entry->Table.size());
  for (udp::UdpPackPtr& m : entry->Table) out.push_back(std::move(m));
  entry->Table.clear();
}

void MissingProfileCollector::Purge() {
  const config::Config& conf = config::GetConfig();
  std::vector<Entry> stale;
  int64_t transactions = 0;
  int64_t queued = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    transactions = table_.Size();
    queued = static_cast<int64_t>(queue_.size());
    const int64_t now = env_.clock->Monotonic();
    for (auto values = table_.Values(); values.HasMoreElements();) {
      Entry e = values.NextElement();
      if (e == nullptr || e->state != MissingTxidProfile::State::kParked) continue;
      // Age runs from the first parked message and is not renewed by later ones. The comparison is
      // strict: parked at 5000 with a limit of 10000, an entry stays at 15000 and goes at 15001.
      if (e->ParkedAt + conf.ProfileMissingTxidMaxTime < now) stale.push_back(std::move(e));
    }
    // Removal waits until the walk over the table is finished. The messages stay in the entries,
    // and once these are out of the table no other thread can reach their lists, so the loop below
    // reads them without the lock.
    for (const Entry& e : stale) {
      table_.Remove(e->Txid);
      messages_ -= static_cast<int64_t>(e->Table.size());
    }
    entries_.store(table_.Size(), std::memory_order_release);
  }
  if (conf.ProfileMissingTxidLogEnabled) {
    // The debug form reports zero counts as well; the plain form is silent when nothing is parked
    // or queued. Both numbers were taken before the stale entries were removed.
    if (conf.DebugProfileMissingTxidEnabled) {
      logutil::Infoln("DEBUG-NC672", "count ", transactions, ", request count", queued);
    } else if (transactions > 0 || queued > 0) {
      logutil::Println("NC672", "count ", transactions, ", request count", queued);
    }
  }
  for (const Entry& e : stale) {
    if (conf.ProfileMissingTxidLogEnabled && conf.DebugProfileMissingTxidEnabled) {
      logutil::Infoln("DEBUG-NC673", "Clear. Remove txid=", e->Txid, " t=", e->Time);
    }
    for (udp::UdpPackPtr& m : e->Table) {
      if (IsEnd(*m)) {
        if (conf.ProfileMissingTxidLogEnabled) {
          logutil::Println("NC674", "Clear. end txid=", e->Txid, ",url=", EndUrl(*m),
                           ",elapsed=", m->Elapsed);
        }
        m = nullptr;  // dropped: back to its pool
      } else {
        // Steps still go through the normal path, in arrival order, although their start never
        // came.
        Apply(std::move(m));
      }
    }
  }
}

MissingProfileCollector& GetMissingProfileCollector() {
  static std::mutex missing_profile_lock;
  static MissingProfileCollector* missing_profile = nullptr;  // leaked: lives with the process
  // The mutex covers both the check and the creation, so callers racing on the first call get the
  // same collector.
  std::lock_guard<std::mutex> g(missing_profile_lock);
  if (missing_profile == nullptr) {
    missing_profile = new MissingProfileCollector(MissingEnv{
        [](const udp::UdpPack& m) { TxPut(&m); }, &logutil::SystemClock(), 2000, 65536, true});
  }
  return *missing_profile;
}

}  // namespace noctild::trace
