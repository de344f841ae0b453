// TimingSender: the one thread that closes each statistics window. Once a second it computes the
// window number, (agent clock + server offset - 2000-01-01 UTC) / window length, the length being
// 60000 ms with stat_1m_enabled and 300000 ms otherwise; at each boundary it sends (or, with
// stat_enabled off, clears) the thirteen statistics tables in their fixed order, every pack
// stamped with the same time: now cut down to a whole minute. After a boundary it pauses 30 s.
// When the agent's `shutdown` switch is seen it logs NC211-08, clears every table without sending
// and ends.
//
// A boundary fires when the window number moves past the highest one seen at the current length,
// or when the length changes. After a backward step of the clock or the offset nothing fires until
// the last boundary's window is passed again, so no window is sent twice under a time already
// used.
//
// Waits: one-second slices through an injectable sleep that Stop ends at once; the shutdown
// switch is looked at between slices, so it also ends the 30-second pause within a second.
//
// Threads: the sender thread alone sends and clears (a test drives Tick or RunLoop instead). It
// holds no lock across tables and none while it waits; each table's Send and Clear take that
// table's own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "noctild/util/logutil/logger.h"

namespace noctild::stat {

struct StatTables;
struct GeneralTables;

// Milliseconds of 2000-01-01 00:00:00 UTC since the epoch.
inline constexpr int64_t kWindowBaseTime = 946684800000;

// One table as the window sender sees it.
struct WindowTable {
  std::string_view name;
  std::function<void(int64_t)> send;
  std::function<void()> clear;
};

// The thirteen tables in their order: StatTranx, StatTranxDomain, StatTranxMtCaller,
// StatTranxLogin, StatTranxReferer, StatSql, StatHttpc, StatError, StatRemoteIp,
// StatRemoteIPURL, StatUserAgent, StatTranxStatus, StatTranxGateway.
std::vector<WindowTable> WindowTablesOf(const StatTables& stats, const GeneralTables& general);

// The window number of a time (agent clock plus offset) for a window length.
int64_t WindowNumber(int64_t now, int64_t length);

struct TimingEnv {
  // Now (agent clock plus server offset): the window number and the packs' time.
  const logutil::Clock* clock = nullptr;
  // The tables, obtained at each boundary and at the shutdown clear.
  std::function<std::vector<WindowTable>()> tables;
  // Waits ms or until the stop is requested; null: a real wait.
  std::function<void(int64_t, std::stop_token)> sleep;
  // false: Start runs no thread; the test drives Tick or RunLoop.
  bool start_thread = true;
};

class TimingSender {
 public:
  // Notes the current window number and length.
  explicit TimingSender(TimingEnv env);
  ~TimingSender();
  TimingSender(const TimingSender&) = delete;
  TimingSender& operator=(const TimingSender&) = delete;

  // Starts the thread once.
  void Start();
  // Ends and joins the thread at once; nothing is cleared.
  void Stop();

  // One look at the window number: at a boundary the tables are sent (or cleared) and true is
  // answered.
  bool Tick();
  // The thread's loop: ticks a second apart, the pause after a boundary, the shutdown clear.
  void RunLoop(std::stop_token stop);

 private:
  int64_t Length() const;
  void Boundary();
  void Sleep(int64_t ms, std::stop_token stop);

  const TimingEnv env_;
  // The loop's state: touched by the thread (or the test driving it) only.
  int64_t length_ = 0;   // the window length of the last look
  int64_t highest_ = 0;  // the highest window number seen at that length

  std::mutex thread_mu_;  // a leaf
  std::jthread thread_;   // guarded by thread_mu_
  bool started_ = false;  // guarded by thread_mu_
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
};

// The process's sender over the process's thirteen tables and the system clock: made on the first
// call, never destroyed; the boot sequence starts its thread.
TimingSender& GetInstanceTimingSender();

}  // namespace noctild::stat
