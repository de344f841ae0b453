/*
 * Moves figures between a shared memory record and the agent's counter packs. On the loop thread,
 * a cycle opens the objects if needed, takes the named mutex, adds the record's counters to
 * totals_ and stores the record back with those counters at zero, so that they are not added
 * twice. On the counter thread, process puts the last levels into the pack, asks isReset whether
 * the record should be zeroed, and swaps totals_ for an empty set before reporting it. A reset is
 * only requested there, through isResetActiveStat_; the loop's next cycle that gets the mutex
 * carries it out.
 */
#include "noctild/agent/counter/task_active_stat_shm.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/config/registry.h"
#include "noctild/agent/counter/counter_host.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/shm/named_mutex.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/util/dateutil/clock.h"

namespace noctild::counter {

namespace {

namespace shm = platform::shm;
using logutil::Debugf;
using logutil::Printf;
using logutil::Println;

constexpr int32_t kDefaultLoopIntervalMs = 200;

// The counter loop's host serves the identity and the send.
class AgentHost final : public ShmTaskHost {
 public:
  int32_t ObjectId() override { return ProcessCounterHost().Identity().oid; }
  void Send(tessel::pack::PackPtr pack) override { ProcessCounterHost().Send(std::move(pack)); }
  int64_t NowMs() override { return tessel::dateutil::SystemNow(); }
};

// The configuration key behind each row of the switch table, looked up once.
struct SwitchSource {
  shm::SwitchWord word;
  uint8_t bit;
  bool (*value)(const config::Config&);
};

using SwitchSources = std::array<SwitchSource, std::size(shm::kShmSwitches)>;

// Keeps functions that read a switch, not their values, so ComputeSwitchWords can apply them to
// the current configuration each time. A key with no row gets a null function, and its bit then
// stays 0.
const SwitchSources& Sources() {
  static const SwitchSources sources = [] {
    SwitchSources out{};
    for (size_t i = 0; i < out.size(); ++i) {
      const shm::ShmSwitch& s = shm::kShmSwitches[i];
      const config::KeyRow* row = config::FindKey(s.agent_key);
      out[i] = SwitchSource{s.word, s.bit, row != nullptr ? row->switch_value : nullptr};
    }
    return out;
  }();
  return sources;
}

// The pack's levels are 16 bits wide. 40000 becomes 32767, where a plain cast would give -25536,
// and a negative level becomes 0.
int16_t Saturated(int64_t level) {
  return static_cast<int16_t>(std::clamp<int64_t>(level, 0, std::numeric_limits<int16_t>::max()));
}

// The text of a refused or failed object.
std::string Reason(const char* name, const shm::ObjectStatus& status) {
  std::string text = std::string(name) + ": " + shm::DescribeObjectError(status.error);
  if (status.error == shm::ObjectError::kSystem) {
    text += " (";
    text += std::strerror(status.error_number);
    text += ")";
  }
  return text;
}

// Both halves work only with the block and the active-state counter switched on; each run says
// which with _counter_log_enabled.
bool SwitchedOn(const config::Config& cfg) {
  if (!cfg.ShmEnabled) {
    if (cfg.CounterLogEnabled) Println("NC392-02", "Disable shm");
    return false;
  }
  if (!cfg.CounterEnabledActiveStats_) {
    if (cfg.CounterLogEnabled) Println("NC392-01", "Disable counter, active_stats");
    return false;
  }
  if (cfg.CounterLogEnabled) Println("NC392-03", "Start counter, active_stats");
  return true;
}

// Counts above 2^31 go into the 32-bit pack fields as they wrap.
int32_t AsInt32(uint64_t count) {
  // For example, 3000000000 becomes -1294967296.
  return static_cast<int32_t>(static_cast<uint32_t>(count));
}

}  // namespace

ShmTaskHost& AgentShmTaskHost() {
  static AgentHost* const host = new AgentHost();  // leaked: used by threads until exit
  return *host;
}

SwitchWords ComputeSwitchWords() {
  const config::Config& cfg = config::GetConfig();
  // Both words start from the valid mark, so a word with all its switches off still differs from
  // one in a zeroed record. SwitchWord serves as the index here, so a further word needs a larger
  // array.
  uint64_t words[2] = {shm::kValidMark, shm::kValidMark};
  for (const SwitchSource& s : Sources()) {
    if (s.value != nullptr && s.value(cfg)) words[s.word] |= uint64_t{1} << s.bit;
  }
  return SwitchWords{words[shm::CONFIG], words[shm::CONFIG1]};
}

TaskActiveStatShm::TaskActiveStatShm(ShmTaskHost& host) : host_(host) {}

TaskActiveStatShm::~TaskActiveStatShm() {
  Close();
}

// A second call does nothing, and neither does a call after Close, so no thread can appear once
// the block has been detached. wait_mu_ guards both conditions.
void TaskActiveStatShm::Start() {
  std::lock_guard<std::mutex> g(wait_mu_);
  if (loop_.joinable() || closed_) return;
  loop_ = std::jthread([this](std::stop_token stop) { loopProcessShm(stop); });
}

void TaskActiveStatShm::Close() {
  {
    // The lock covers only the closed_ test and is released before the join: the loop must take
    // wait_mu_ again to come out of its wait, so joining with it held would deadlock. A second
    // caller returns at once, even if the first is still joining.
    std::lock_guard<std::mutex> g(wait_mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (loop_.joinable()) {
    loop_.request_stop();
    wait_cv_.notify_all();
    loop_.join();
  }
  // Only after the join, because a running cycle still uses the mapping and the mutex.
  shmDetach();
  if (config::GetConfig().ActiveStatLogEnabled) {
    Println("NC392-11", "TaskActiveStatShm closed");
  }
}

// A zero or negative interval would let the wait end at once and the loop spin. The loop asks for
// the value before each wait, not once at the start.
int32_t TaskActiveStatShm::LoopIntervalMs() {
  const int32_t interval = config::GetConfig().ExtActiveStackShmTimeInterval;
  return interval < 1 ? kDefaultLoopIntervalMs : interval;
}

// processShm catches its own failures, so the handlers here cover the rest of the loop, and a
// failure that reaches them ends it.
void TaskActiveStatShm::loopProcessShm(std::stop_token stop) {
  try {
    while (!stop.stop_requested()) {
      processShm();
      std::unique_lock<std::mutex> g(wait_mu_);
      // The predicate is constantly false, so a spurious wakeup does not shorten the wait; only
      // the timeout or a stop request ends it. The interval runs from the end of a cycle, so the
      // cycle's own time comes on top.
      wait_cv_.wait_for(g, stop, std::chrono::milliseconds(LoopIntervalMs()), [] { return false; });
    }
  } catch (const std::exception& e) {
    Println("NC397", "error ", e.what());
  } catch (...) {
    Println("NC397", "error ", "unknown failure");
  }
}

void TaskActiveStatShm::processShm() {
  try {
    processShmCycle();
  } catch (const std::exception& e) {
    Println("NC392", "TaskActiveStatShm process Recover", e.what());
  } catch (...) {
    Println("NC392", "TaskActiveStatShm process Recover", "unknown failure");
  }
}

void TaskActiveStatShm::processShmCycle() {
  const config::Config& cfg = config::GetConfig();
  if (!SwitchedOn(cfg)) return;

  // Returns at once when everything is open. After a failure the next cycle tries again.
  const std::string error = shmInit(cfg.ShmKey);
  if (!error.empty()) {
    Println("NC392-04", "SHM init failed:", error);
    return;
  }
  // When the mutex is busy the cycle is skipped. The counters stay in the record and the next
  // successful cycle collects them.
  if (!mutexLock()) return;
  // Released on every way out of the section, a failure included.
  struct Release {
    TaskActiveStatShm* task;
    ~Release() { task->mutexUnlock(); }
  } release{this};

  // With the active state off, each cycle zeroes the record without reading it, so counters found
  // there do not reach totals_.
  if (!cfg.ActiveStatEnabled) {
    write(true);
    return;
  }
  // Must come before either write below, since both clear the counters that read adds to totals_.
  read();
  if (cfg.ActiveStatLogEnabled) {
    std::lock_guard<std::mutex> g(lock_);
    Printf("NC393", "shm_key=%d, time=%d, cur=%d, resp=%d, read=%d,  %d %d %d %d %d \n",
           cfg.ShmKey.Get(), CurrentTime_, CurrentCount_, LastTime_, 1, MethodCount_, HttpcCount_,
           SqlCount_, DbcCount_, SocketCount_);
    Printf("NC393-01",
           "tps_count=%d, satisfied=%d, tolerated=%d, req_count=%d, resp_sum=%d, "
           "basetime_count=%d, ignoretime_count=%d, ignore_resp_sum=%d \n",
           totals_.TpsCount, totals_.SatisfiedCount, totals_.ToleratedCount, totals_.ReqCount,
           totals_.RespSum, totals_.BasetimeCount, totals_.IgnoreCount, totals_.IgnoreRespSum);
  }
  // read takes lock_ itself and the mutex is not recursive, so it can be locked only now. Holding
  // it through the write keeps process from changing the request between the test and the
  // clearing. It is released before the named mutex, being declared after release.
  std::lock_guard<std::mutex> g(lock_);
  if (isResetActiveStat_) {
    write(true);
    // The intervals in isReset are measured from the moment the record was zeroed, not from the
    // request.
    LastResetTime_ = host_.NowMs();
    isResetActiveStat_ = false;
  } else {
    write(false);
  }
}

std::string TaskActiveStatShm::shmInit(int64_t key) {
  // With all three open, the key is not looked at. Otherwise each step below opens only what is
  // still missing.
  if (hMapFile_ >= 0 && hMutex_ != nullptr && shmData_ != nullptr) return "";
  const config::Config& cfg = config::GetConfig();
  const std::string account = cfg.ShmAccessAccount.Str();
  char block_name[shm::kNameCapacity];
  char mutex_name[shm::kNameCapacity];
  shm::BlockName(key, block_name);
  shm::MutexName(key, mutex_name);

  if (hMapFile_ < 0) {
    bool created = false;
    shm::ObjectStatus status;
    hMapFile_ =
        shm::OpenOrCreateObject(block_name, shm::kRecordSize, account.c_str(), created, status);
    if (hMapFile_ < 0) {
      if (status.error == shm::ObjectError::kUnknownAccount) {
        return std::string("Failed to create security attributes: ") +
               shm::DescribeObjectError(status.error);
      }
      return Reason(block_name, status);
    }
    if (!created && cfg.ActiveStatLogEnabled) {
      Printf("NC392-05", "Connected to existing shared memory: %s", block_name);
    }
  }
  if (shmData_ == nullptr) {
    shmData_ = shm::MapObject(hMapFile_, shm::kRecordSize);
    if (shmData_ == nullptr) {
      // Saved first, because closing the object may overwrite errno.
      const int error_number = errno;
      shm::CloseObject(hMapFile_);
      return Reason(block_name, shm::ObjectStatus{shm::ObjectError::kSystem, error_number});
    }
  }
  if (hMutex_ == nullptr) {
    bool created = false;
    shm::ObjectStatus status;
    hMutex_ = shm::OpenOrCreateMutex(mutex_name, account.c_str(), created, status);
    if (hMutex_ == nullptr) {
      // A failure here also gives up the mapping, so the block is not kept without the mutex that
      // guards it. Setting the pointer to null makes the next attempt map again instead of using a
      // stale address.
      shm::UnmapObject(shmData_, shm::kRecordSize);
      shmData_ = nullptr;
      shm::CloseObject(hMapFile_);
      if (status.error == shm::ObjectError::kUnknownAccount) {
        return std::string("Failed to create security attributes for mutex: ") +
               shm::DescribeObjectError(status.error);
      }
      if (status.error == shm::ObjectError::kSystem) {
        return "CreateMutex failed: " + Reason(mutex_name, status);
      }
      return Reason(mutex_name, status);
    }
    if (cfg.ActiveStatLogEnabled) {
      if (created) {
        Printf("NC392-09", "OpenMutex failed (%v), creating new mutex: %s",
               shm::DescribeObjectError(shm::ObjectError::kAbsent), mutex_name);
      } else {
        Printf("NC392-07", "Connected to existing mutex: %s", mutex_name);
      }
    }
  }
  return "";
}

void TaskActiveStatShm::shmDetach() {
  shm::UnmapObject(shmData_, shm::kRecordSize);
  shmData_ = nullptr;
  shm::CloseObject(hMapFile_);
  shm::CloseMutex(hMutex_);
  // With a null handle, mutexLock refuses and mutexUnlock does nothing.
  hMutex_ = nullptr;
}

// Returns true only when the caller now holds the mutex and must release it. It does not wait for
// another holder.
bool TaskActiveStatShm::mutexLock() {
  if (hMapFile_ < 0 || hMutex_ == nullptr) return false;
  const bool log = config::GetConfig().ActiveStatLogEnabled;
  int error_number = 0;
  const shm::LockResult result = shm::TryLock(hMutex_, error_number);
  switch (result) {
    case shm::LockResult::kObtained:
      return true;
    case shm::LockResult::kAbandoned:
      // The previous owner ended while holding the mutex. This thread owns it now, so the result
      // is the same as for kObtained, and the record is used as that owner left it.
      if (log) Println("NC398-04", "Mutex abandoned by previous owner, recovering...");
      return true;
    case shm::LockResult::kBusy:
      if (log) Println("NC398-02", "Mutex already locked (non-blocking check)");
      return false;
    case shm::LockResult::kNotReady:
      if (log) Printf("NC398-03", "Mutex lock unexpected result: %d", static_cast<int>(result));
      return false;
    case shm::LockResult::kError:
      if (log) Printf("NC398-01", "Mutex lock failed: %v", std::strerror(error_number));
      return false;
  }
  return false;
}

void TaskActiveStatShm::mutexUnlock() {
  if (hMutex_ == nullptr) return;
  const int error_number = shm::Unlock(hMutex_);
  if (error_number != 0) {
    Printf("NC398-05", "Failed to release mutex: %v", std::strerror(error_number));
  }
}

// Needs the named mutex, and a write before it is released; otherwise the next cycle would add the
// same counters again. Levels replace the previous ones, while counters accumulate: cycles that
// find TpsCount 3 and then 5 leave 8 in totals_. The record is copied before lock_ is taken, which
// keeps the time process may have to wait short.
void TaskActiveStatShm::read() {
  const NoctilShmData d = shm::LoadRecord(shmData_);
  std::lock_guard<std::mutex> g(lock_);
  MethodCount_ = d.ActiveStat[0];
  HttpcCount_ = d.ActiveStat[1];
  SqlCount_ = d.ActiveStat[2];
  DbcCount_ = d.ActiveStat[3];
  SocketCount_ = d.ActiveStat[4];
  CurrentTime_ = d.CurrentTime;
  CurrentCount_ = d.CurrentCount;
  LastTime_ = d.LastTime;
  Oid_ = d.Oid;
  totals_.TpsCount += d.TpsCount;
  totals_.SatisfiedCount += d.SatisfiedCount;
  totals_.ToleratedCount += d.ToleratedCount;
  totals_.ReqCount += d.ReqCount;
  totals_.RespSum += d.RespSum;
  totals_.BasetimeCount += d.BasetimeCount;
  totals_.IgnoreCount += d.IgnoreCount;
  totals_.IgnoreRespSum += d.IgnoreRespSum;
}

void TaskActiveStatShm::write(bool reset) {
  const SwitchWords words = ComputeSwitchWords();
  const int32_t oid = host_.ObjectId();
  const int64_t now = host_.NowMs();
  // The new record is built here and stored word by word, so that no reader ever sees the switch
  // words or the object id zeroed on the way.
  NoctilShmData d{};
  // Without a reset, the levels, CurrentCount and LastTime must survive, so the record is loaded
  // again and only the counters are cleared. The named mutex has been held since read, so a worker
  // that takes it cannot have added a count in between that would be lost here. On a reset the
  // levels go to zero as well.
  if (!reset) {
    d = shm::LoadRecord(shmData_);
    d.TpsCount = d.SatisfiedCount = d.ToleratedCount = d.ReqCount = 0;
    d.RespSum = 0;
    d.BasetimeCount = d.IgnoreCount = 0;
    d.IgnoreRespSum = 0;
  }
  d.CurrentTime = static_cast<uint64_t>(now);
  d.Config = words.config;
  d.Config1 = words.config1;
  d.Config2 = 0;
  d.Oid = oid;
  shm::StoreRecord(shmData_, d);

  // Affects only the log. The remembered words start at 0 while a computed word carries the valid
  // mark, so the first write already counts as a change.
  if (words.config != LastConfig_ || words.config1 != LastConfig1_ || LastConfig2_ != 0) {
    LastConfig_ = words.config;
    LastConfig1_ = words.config1;
    LastConfig2_ = 0;
    if (config::GetConfig().ActiveStatLogEnabled) {
      Printf("NC394", "Shm config changed time=%d, reset=%v, flag=%b, flag1=%b, flag2=%b", now,
             reset, words.config, words.config1, 0);
    }
  }
}

void TaskActiveStatShm::process(tessel::pack::CounterPack1& pack) {
  try {
    const config::Config& cfg = config::GetConfig();
    if (!SwitchedOn(cfg)) return;

    if (cfg.ActiveStatEnabled) {
      int64_t levels[5];
      {
        // A short section that ends before isReset is called, because isReset takes lock_ itself.
        std::lock_guard<std::mutex> g(lock_);
        // The pack lists SQL before the HTTP client; the record the other way round.
        levels[0] = MethodCount_;
        levels[1] = SqlCount_;
        levels[2] = HttpcCount_;
        levels[3] = DbcCount_;
        levels[4] = SocketCount_;
      }
      pack.ActiveStat.assign(5, 0);
      int64_t statCount = 0;
      for (int i = 0; i < 5; ++i) {
        pack.ActiveStat[i] = Saturated(levels[i]);
        // The sum uses the unclipped level: 40000 and 10 go into the pack as 32767 and 10 but add
        // 40010 to statCount.
        statCount += levels[i];
      }
      const bool reset = isReset(pack.ActSvcCount, statCount);
      if (reset && cfg.ActiveStatLogEnabled) {
        Printf("NC393-02", "Reset Active Status atx_cnt=%d, astat_cnt=%d", pack.ActSvcCount,
               statCount);
      }
      std::lock_guard<std::mutex> g(lock_);
      // Stored when false too, so the latest decision replaces a request that the loop has not yet
      // served.
      isResetActiveStat_ = reset;
    } else {
      std::lock_guard<std::mutex> g(lock_);
      // Leaves a request pending, so the first full cycle after the active state is switched on
      // again starts from a zeroed record.
      isResetActiveStat_ = true;
    }

    Totals totals;
    {
      std::lock_guard<std::mutex> g(lock_);
      // Taking and clearing in one locked step puts each cycle's additions into either this period
      // or the next. It is done before the switches below are tested, so the totals do not pile up
      // while reporting is off.
      totals = std::exchange(totals_, Totals{});
    }
    if (cfg.ShmSendMetricsEnabled) SendMetrics(pack, totals);
    if (!cfg.ShmTxCounterEnabled) return;
    // The block outlives the agent, so the first totals may include counts from before this
    // period. They are left out of the pack, though SendMetrics above may already have sent them.
    if (!isStart_) {
      isStart_ = true;
      return;
    }
    pack.ServiceCount = AsInt32(totals.TpsCount);
    // With no finished transaction, the time and Apdex fields keep the values the pack arrived
    // with.
    if (totals.TpsCount > 0) {
      pack.ServiceTime = static_cast<int64_t>(totals.RespSum);
      pack.ApdexSatisfied = AsInt32(totals.SatisfiedCount);
      pack.ApdexTolerated = AsInt32(totals.ToleratedCount);
      pack.ApdexTotal = AsInt32(totals.TpsCount);
    }
    // Guards the divisions by Duration. With Duration 5, ReqCount 50, TpsCount 20 and RespSum
    // 3000, the arrival rate is 10, tps is 4 and rtime is 150.
    if (pack.Duration >= 1) {
      pack.ArrivalRate = static_cast<float>(static_cast<double>(totals.ReqCount) / pack.Duration);
      Item item;
      // Avoids dividing by a zero count; the item then stays as constructed, and the quiet period
      // is still put into avg30_.
      if (totals.TpsCount > 0) {
        item.tps = static_cast<double>(totals.TpsCount) / pack.Duration;
        item.rtime = static_cast<double>(totals.RespSum) / totals.TpsCount;
      }
      avg30_.Put(pack.header.Time, item);
      avg30_.calc(pack, pack.header.Time - kAvgWindowMs);
    }
    if (cfg.DebugTxCounterEnabled) {
      Printf("NC396",
             "Shm Counter service_cnt=%d, service_resp=%d, apdex=%d, %d, %d, arrival=%d, %f, "
             "tps=%f, resp=%d",
             pack.ServiceCount, pack.ServiceTime, pack.ApdexSatisfied, pack.ApdexTolerated,
             pack.ApdexTotal, totals.ReqCount, pack.ArrivalRate, pack.Tps, pack.RespTime);
    }
  } catch (const std::exception& e) {
    Println("NC392", "TaskActiveStatShm process Recover", e.what());
  } catch (...) {
    Println("NC392", "TaskActiveStatShm process Recover", "unknown failure");
  }
}

// Tries two rules in turn: one weighs the counts, the other only the time since the last reset. It
// changes nothing but an unset LastResetTime_, so it can return true again until the loop has done
// the reset. The caller must not hold lock_.
bool TaskActiveStatShm::isReset(int32_t activeCount, int64_t statCount) {
  const config::Config& cfg = config::GetConfig();
  const bool log = cfg.ActiveStatLogEnabled;
  const int64_t now = host_.NowMs();
  int64_t last = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    last = LastResetTime_;
    // Zero means no start time yet. The first call sets it and asks for no reset, so both
    // intervals run from then and not from 1970.
    if (last == 0) LastResetTime_ = now;
  }
  if (log) {
    Debugf("NC393-10", "[isReset] Called: activeCount=%d, statCount=%d, LastResetTime=%d, now=%d",
           activeCount, statCount, last, now);
  }
  if (last == 0) {
    if (log) Debugf("NC393-11", "[isReset] First time initialization, LastResetTime=%d", now);
    return false;
  }
  const int64_t elapsed = now - last;
  const int64_t interval_atc = cfg.ActiveStatResetIntervalByActiveTxCount;
  // The setting is in seconds and elapsed in milliseconds: with 10, a reset is considered from
  // 10000 on, not at 9999. A setting of zero or less turns the rule off.
  if (interval_atc > 0 && elapsed >= interval_atc * 1000) {
    if (log) {
      Debugf("NC393-12",
             "[isReset] ActiveStatResetIntervalByActiveTxCount check: interval=%d, elapsed=%d",
             interval_atc, elapsed);
    }
    // With no live transaction, a level above zero can only be a leftover, so statCount need not
    // be looked at.
    if (activeCount == 0) {
      if (log) Debugf("NC393-13", "[isReset] activeCount is 0, returning true");
      return true;
    }
    const int64_t rate = cfg.ActiveStatResetRateByActiveTxCount;
    if (rate > 0) {
      const int64_t limit = static_cast<int64_t>(activeCount) * (rate / 100);
      const int64_t max = activeCount < 100 ? 50 : activeCount + limit;
      if (log) {
        Debugf("NC393-14", "[isReset] Rate check: rate=%d, limit=%d, max=%d, statCount=%d", rate,
               limit, max, statCount);
      }
      if (statCount > max) {
        if (log) {
          Debugf("NC393-15", "[isReset] statCount(%d) > max(%d), returning true", statCount, max);
        }
        return true;
      }
    }
  }
  // Also reached when the first rule was due but found no reason to reset. This one ignores both
  // counts, so levels are zeroed periodically even under load.
  const int64_t interval = cfg.ActiveStatResetInterval;
  if (interval > 0 && elapsed >= interval * 1000) {
    if (log) {
      Debugf("NC393-16",
             "[isReset] ActiveStatResetInterval check: interval=%d, elapsed=%d, returning true",
             interval, elapsed);
    }
    return true;
  }
  if (log) Debugf("NC393-17", "[isReset] No reset condition met, returning false");
  return false;
}

// Copies the pack's identity and time so that the metrics line up with the counter pack of the
// same period. It sends the raw totals, also when they are all zero.
void TaskActiveStatShm::SendMetrics(const tessel::pack::CounterPack1& pack, const Totals& totals) {
  auto tag = tessel::pack::NewTagCountPack();
  tag->header.Pcode = pack.header.Pcode;
  tag->header.Oid = pack.header.Oid;
  tag->header.Okind = pack.header.Okind;
  tag->header.Onode = pack.header.Onode;
  tag->header.Time = pack.header.Time;
  tag->Category = "php_shm";
  tag->Put("tps_count", totals.TpsCount);
  tag->Put("satisfied_count", totals.SatisfiedCount);
  tag->Put("tolerated_count", totals.ToleratedCount);
  tag->Put("req_count", totals.ReqCount);
  tag->Put("resp_sum", totals.RespSum);
  tag->Put("basetime_count", totals.BasetimeCount);
  tag->Put("ignoretime_count", totals.IgnoreCount);
  tag->Put("ignore_resp_sum", totals.IgnoreRespSum);
  host_.Send(std::move(tag));
}

// The task keeps only a reference to host, which must therefore outlive it. The loop starts once
// the object is fully built; its thread holds a plain pointer to the task, which stays valid when
// the unique_ptr is moved.
std::unique_ptr<TaskActiveStatShm> NewTaskActiveStatShm(ShmTaskHost& host) {
  auto task = std::make_unique<TaskActiveStatShm>(host);
  task->Start();
  return task;
}

}  // namespace noctild::counter
