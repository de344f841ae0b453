// Database connection-pool reports (answers of type 42): each report goes to the server at once
// as a "db_pool_detail" tag-count pack, and the reports of about one second are summed per pool
// into the connection-pool meter, so the meter holds a pool's totals over all processes.
//
// A period begins with the first report after the previous one was fed to the meter and lasts
// one second. Within a period a process's later report of a pool replaces its earlier one (a
// process reporting twice is not counted twice); the meter gets, per pool, the sum over the
// processes.
//
// Threads and locks: AddDBConnPool runs on the intake processing thread; the timer thread
// (Start/Stop, its waits end at once on Stop) feeds the meter when a period is over. `mu_` guards
// the pending sums and the deadline, and is held for neither the sends nor the meter.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "noctild/agent/trace/hash_text.h"
#include "noctild/util/logutil/logger.h"

namespace noctild::trace {

// MeterConnPool as the reports use it: per pool hash the last active and idle counts given.
class ConnPoolMeter {
 public:
  virtual ~ConnPoolMeter() = default;
  virtual void AddDBConnPool(int32_t pool_hash, int32_t active, int32_t idle) = 0;
};

// A meter that keeps the last counts per pool hash (at most kMaxPools of them), under its own lock:
// for tests.
class LastCountsConnPoolMeter final : public ConnPoolMeter {
 public:
  static constexpr size_t kMaxPools = 4096;
  void AddDBConnPool(int32_t pool_hash, int32_t active, int32_t idle) override;
  std::optional<std::pair<int32_t, int32_t>> Get(int32_t pool_hash) const;

 private:
  mutable std::mutex mu_;
  std::map<int32_t, std::pair<int32_t, int32_t>> counts_;  // GUARDED_BY(mu_)
};

class ConnPoolReports {
 public:
  static constexpr int64_t kPeriodMs = 1000;
  // Bounds of one period's sums (reports come from any local process): pools beyond the first
  // kMaxPools, and processes beyond kMaxProcesses of one pool, are sent but not summed.
  static constexpr size_t kMaxPools = 4096;
  static constexpr size_t kMaxProcesses = 1024;

  // The meter and the texts must outlive the reports. The clock's Now stamps the packs, its
  // Monotonic times the periods. With start_timer the first report that opens a period starts the
  // timer thread; without it the caller runs RunDue (tests) or Start.
  ConnPoolReports(ConnPoolMeter& meter, HashTextSink& texts, const logutil::Clock& clock,
                  bool start_timer = false);
  // Stop.
  ~ConnPoolReports();
  ConnPoolReports(const ConnPoolReports&) = delete;
  ConnPoolReports& operator=(const ConnPoolReports&) = delete;

  // One report: the tag-count pack, the pool name's hash announced (kind 3), the counts pending.
  // A failure of the send or the announcement unwinds before the counts are taken.
  void AddDBConnPool(int32_t pid, std::string_view pool, int32_t active, int32_t idle);
  // The "db_pool_detail" pack of one report, sent with the ordinary send.
  void SendConnPoolTagCount(int32_t pid, std::string_view pool, int32_t active, int32_t idle);

  // Feeds the meter when the pending period is over by the clock; whether it did.
  bool RunDue();

  // The timer thread.
  void Start();
  void Stop();

 private:
  void TimerLoop(std::stop_token stop);

  ConnPoolMeter& meter_;
  HashTextSink& texts_;
  const logutil::Clock& clock_;
  const bool start_timer_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  // pool hash -> process id -> (active, idle), in order of the pools' first report.
  std::vector<std::pair<int32_t, std::map<int32_t, std::pair<int32_t, int32_t>>>> pending_;
  std::optional<int64_t> deadline_;  // GUARDED_BY(mu_); set while a period is pending

  std::mutex thread_mu_;
  std::jthread thread_;  // GUARDED_BY(thread_mu_)
};

// The process's reports: the process's pool meter, text sink and clock; the timer thread
// starts with the first report. Never destroyed.
ConnPoolReports& GetConnPoolReports();
// AddDBConnPool of the process's reports.
void AddDBConnPool(int32_t pid, std::string_view pool, int32_t active, int32_t idle);
// The process's connection-pool meter (meter::GetMeterConnPool()) as the reports use it.
ConnPoolMeter& GetConnPoolMeter();

}  // namespace noctild::trace
