// noctild::countertag: the tag tasks besides the performance counters.
// - TagTaskMetering: "metering" every five minutes of server time (the first period at once).
// - TagTaskTxStatus: "tx_status", the status meter's period (tx_status_meter_enabled).
// - TagTaskTxGateway: "tx_gw", the gateway meter's period (tx_gw_meter_enabled).
// - TagTaskOSSLog: "log_open_counter", the watched log collector's state (oss_log_enabled); a
//   collector that is not running is started again, at most oss_log_process_retry_max times in
//   the agent's life (any number with 0); while retries are exhausted and it is missing, no pack.
//
// The log collector's two command lines come from the local configuration file only (a remote
// change of them is refused by the configuration). The start command runs on a thread of its own
// that waits for it, so it leaves no zombie; the info command runs in the loop with a time-out
// (its process group is killed; no "description" then).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/countertag/tag_counter_manager.h"
#include "noctild/agent/countertag/tag_host.h"

namespace noctild::countertag {

class TagTaskMetering final : public Task {
 public:
  TagTaskMetering(TagHost& host, counter::CounterClock& clock, int32_t cpus)
      : host_(host), clock_(clock), cpus_(cpus) {}
  void process(std::unique_ptr<tessel::pack::TagCountPack> pack) override;
  int64_t nextTime() const { return next_time_; }

 private:
  void Run(std::unique_ptr<tessel::pack::TagCountPack> pack);
  TagHost& host_;
  counter::CounterClock& clock_;
  const int32_t cpus_;
  int64_t next_time_ = 0;
};

class TagTaskTxStatus final : public Task {
 public:
  explicit TagTaskTxStatus(TagHost& host) : host_(host) {}
  void process(std::unique_ptr<tessel::pack::TagCountPack> pack) override;

 private:
  TagHost& host_;
};

class TagTaskTxGateway final : public Task {
 public:
  explicit TagTaskTxGateway(TagHost& host) : host_(host) {}
  void process(std::unique_ptr<tessel::pack::TagCountPack> pack) override;

 private:
  TagHost& host_;
};

class TagTaskOSSLog final : public Task {
 public:
  static constexpr std::chrono::milliseconds kInfoTimeout{10000};

  // mono_ms: a monotonic clock (default: the steady clock).
  TagTaskOSSLog(TagHost& host, int32_t cpus, std::function<int64_t()> mono_ms = {},
                std::chrono::milliseconds info_timeout = kInfoTimeout);
  // Waits for the start commands still running.
  ~TagTaskOSSLog() override;
  TagTaskOSSLog(const TagTaskOSSLog&) = delete;
  TagTaskOSSLog& operator=(const TagTaskOSSLog&) = delete;

  void process(std::unique_ptr<tessel::pack::TagCountPack> pack) override;

  int32_t retry() const { return retry_; }
  // For tests: waits until every start command has ended.
  void WaitForStarts();

 private:
  struct Start {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Run(std::unique_ptr<tessel::pack::TagCountPack> pack);
  void StartCollector(const std::string& line);

  TagHost& host_;
  const int32_t cpus_;
  const std::function<int64_t()> mono_ms_;
  const std::chrono::milliseconds info_timeout_;
  int64_t old_time_ = 0;
  std::map<int32_t, double> old_cpu_time_;
  int32_t retry_ = 0;
  std::vector<Start> starts_;
};

}  // namespace noctild::countertag
