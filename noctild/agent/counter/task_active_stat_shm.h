// noctild::counter: the agent's side of the block it shares with the PHP workers of the host.
//
// Two halves. The loop (a thread of its own, every ext.active_stack_shm_time_interval ms) opens or
// creates the block and its mutex, takes the mutex without waiting, reads the live levels and
// adds the extension's counters to the period totals, and writes back the agent's clock, object id
// and switch words, zeroing the counters (or, on a reset, the whole record). The counter task
// (`process`, once per counter period on the counter thread) puts the levels into the counter
// pack, decides whether the levels must be reset, and reports the period totals.
//
// Threads and locks: the loop thread runs processShm; the counter thread runs process. `lock_`
// guards what both touch (levels, totals, the reset request, LastResetTime). Lock order: the
// block's named mutex, then `lock_`; process never takes the named mutex. The handles and the
// last written words belong to the loop thread (and to Close once the loop has ended); avg30 and
// isStart to the counter thread.
//
// The objects are never unlinked: PHP workers keep their handles across requests, and a restarted
// agent reconnects to them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "noctild/agent/counter/avg30.h"
#include "noctild/agent/counter/task.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/named_object.h"
#include "platform/shm/shm_data.h"
#include "tessel/lang/pack/pack.h"

namespace noctild::counter {

// What the task takes from the rest of the agent.
class ShmTaskHost {
 public:
  virtual ~ShmTaskHost() = default;
  // The agent's object id.
  virtual int32_t ObjectId() = 0;
  // Hands a pack to the collector link's normal send.
  virtual void Send(tessel::pack::PackPtr pack) = 0;
  // The local wall clock, ms since 1970 (no server-time offset).
  virtual int64_t NowMs() = 0;
};

// The host of the running agent: the identity's object id and the normal send of the counter
// loop's host (ProcessCounterHost), and the system clock.
ShmTaskHost& AgentShmTaskHost();

// The switch words as the agent's configuration sets them: bit 0 of each, and every bit of the
// switch table from its configuration key.
struct SwitchWords {
  uint64_t config;
  uint64_t config1;
};
SwitchWords ComputeSwitchWords();

class TaskActiveStatShm final : public Task {
 public:
  explicit TaskActiveStatShm(ShmTaskHost& host = AgentShmTaskHost());
  ~TaskActiveStatShm() override;
  TaskActiveStatShm(const TaskActiveStatShm&) = delete;
  TaskActiveStatShm& operator=(const TaskActiveStatShm&) = delete;

  // Starts the loop thread (once).
  void Start();
  // Ends the loop (at once, also in the middle of its wait), detaches the block and, with
  // active_stat_log_enabled, logs NC392-11. Called by the owner at agent shutdown, before static
  // destruction; the destructor calls it too.
  void Close();

  // The counter task.
  void process(tessel::pack::CounterPack1& pack) override;

  // One cycle of the loop; public for tests, which drive cycles without the thread.
  void processShm();

  // Whether the levels must be reset: activeCount is the period's count of live transactions,
  // statCount the sum of the levels.
  bool isReset(int32_t activeCount, int64_t statCount);

  // The loop's interval: ext.active_stack_shm_time_interval, and 200 for a value below 1.
  static int32_t LoopIntervalMs();

 private:
  struct Totals {
    uint32_t TpsCount = 0;
    uint32_t SatisfiedCount = 0;
    uint32_t ToleratedCount = 0;
    uint32_t ReqCount = 0;
    uint64_t RespSum = 0;
    uint32_t BasetimeCount = 0;
    uint32_t IgnoreCount = 0;
    uint64_t IgnoreRespSum = 0;
  };

  void loopProcessShm(std::stop_token stop);
  void processShmCycle();
  // Opens or creates what is not open yet; "" on success, else the reason.
  std::string shmInit(int64_t key);
  void shmDetach();
  bool mutexLock();
  void mutexUnlock();
  void read();
  void write(bool reset);
  void SendMetrics(const tessel::pack::CounterPack1& pack, const Totals& totals);

  ShmTaskHost& host_;

  // The loop thread's.
  int hMapFile_ = -1;
  platform::shm::SharedMutex* hMutex_ = nullptr;
  void* shmData_ = nullptr;
  uint64_t LastConfig_ = 0;
  uint64_t LastConfig1_ = 0;
  uint64_t LastConfig2_ = 0;

  // The counter thread's.
  Avg30 avg30_;
  bool isStart_ = false;

  std::mutex lock_;
  // Guarded by lock_: the levels and values last read, the period totals, the reset request.
  int64_t MethodCount_ = 0, HttpcCount_ = 0, SqlCount_ = 0, DbcCount_ = 0, SocketCount_ = 0;
  uint64_t CurrentTime_ = 0;
  uint32_t CurrentCount_ = 0;
  uint64_t LastTime_ = 0;
  int32_t Oid_ = 0;
  Totals totals_;
  bool isResetActiveStat_ = false;
  int64_t LastResetTime_ = 0;

  // The loop thread and its interruptible wait.
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
  std::jthread loop_;
  bool closed_ = false;
};

// Builds the task and starts its loop (for a PHP agent, by the counter manager).
std::unique_ptr<TaskActiveStatShm> NewTaskActiveStatShm(ShmTaskHost& host = AgentShmTaskHost());

}  // namespace noctild::counter
