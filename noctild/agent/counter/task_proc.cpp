/*
 * Turns process readings into the pack's CPU, memory and processor-time fields and into the self
 * meter. process picks one of two routes each turn by configuration; both keep the last processor
 * times per pid and their clock reading in the same members, and later rates come from the
 * difference. The cache route needs a filled cache: a changed reset value or an empty cache asks
 * for a background rebuild and the turn returns empty readings. Its first real reading only sets
 * the baseline, and rates follow from the next.
 */
#include "noctild/agent/counter/task_proc.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::counter {

namespace {

using logutil::Println;

// Σ max(0, now − before) over the pids of both maps.
double CommonDelta(const std::map<int32_t, double>& before, const std::map<int32_t, double>& now) {
  double sum = 0;
  for (const auto& [pid, t] : now) {
    auto it = before.find(pid);
    // A pid new to this period has no earlier value and adds nothing: with {10: 300, 11: 50}
    // before and {10: 450, 11: 20, 12: 900} now the sum is 150.
    if (it != before.end() && t > it->second) sum += t - it->second;
  }
  return sum;
}

}  // namespace

TaskProc::TaskProc(sys::ProcessProbe& probe, TaskServices& services,
                   std::function<int64_t()> mono_ms, int32_t cpus)
    : probe_(probe),
      services_(services),
      mono_ms_(std::move(mono_ms)),
      num_cpu_(std::max(cpus, 1)) {}

TaskProc::~TaskProc() {
  // The rebuild thread uses cache_ and probe_ through this, and destroying a joinable std::thread
  // would end the program.
  if (rebuild_.joinable()) rebuild_.join();
}

void TaskProc::process(tessel::pack::CounterPack1& pack) {
  const config::Config& cfg = config::GetConfig();
  const bool log = cfg.CounterLogEnabled;
  if (!cfg.CounterEnabledProc_) {
    if (log) Println("NC351-01", "Disable counter, proc");
    return;
  }
  if (log) Println("NC351-02", "Start counter, proc");
  const std::string name = cfg.AppProcessName.Str();
  const sys::ProcessReadings r =
      cfg.ProcessPsutilEnabled ? processInfoPsutil(name) : processInfoOld(name);
  pack.CpuProc = static_cast<float>(r.Get("cpu_proc"));
  pack.HeapUse = FiniteToInt64(r.Get("heap_proc"));
  pack.Cputime = FiniteToInt64(r.Get("cpu_proc_time"));
  // A period without the agent's own figures (a rebuild runs, no interval) gives the meter none.
  if (cfg.MeterSelfEnabled) {
    // The key is looked up first because Get gives 0 for a missing one, which the meter would
    // receive as a real sample.
    if (r.values.count("self_cpu_proc") != 0) {
      services_.AddMeterSelfCpu(static_cast<float>(r.Get("self_cpu_proc")));
    }
    if (r.values.count("self_heap_proc") != 0) {
      services_.AddMeterSelfMem(FiniteToInt64(r.Get("self_heap_proc") / 1024));
    }
  }
}

sys::ProcessReadings TaskProc::processInfoOld(std::string_view name) {
  sys::ProcessReadings r = probe_.GetProcessInfo(name);
  // The time of the readings' processor times, which are read last (after the list's wait on a
  // first call), so the next interval matches them.
  const int64_t now = mono_ms_();
  if (!old_cpu_time_.empty()) {
    // No process of the name this time: keep the previous state and its time.
    if (r.cpu_times.empty()) return r;
    const double cpu_time = r.values["cpu_time"] += CommonDelta(old_cpu_time_, r.cpu_times);
    const int64_t d = now - old_time_;
    if (d > 0) r.values["cpu_proc_time"] = cpu_time / (static_cast<double>(d) / 1000.0);
  }
  old_cpu_time_ = r.cpu_times;
  old_time_ = now;
  return r;
}

sys::ProcessReadings TaskProc::processInfoPsutil(std::string_view name) {
  const int32_t reset = config::GetConfig().ProcessCacheReset;
  // last_process_cache_reset_ starts at 0, so a configured 0 triggers nothing here and the
  // empty-cache check below starts the first rebuild.
  if (reset != last_process_cache_reset_) {
    last_process_cache_reset_ = reset;
    initCacheFullAsync(std::string(name));
    Println("NC351-05", "ProcessCacheReset changed to ", reset, ", init cache async ");
    return {};
  }
  if (cache_.SizeAll() == 0) {
    initCacheFullAsync(std::string(name));
    return {};
  }
  sys::ProcessReadings r = probe_.GetProcessInfoPsutil(name, cache_);
  const int64_t now = mono_ms_();
  const double self_cpu_time = r.Get("self_cpu_time");
  if (!has_old_) {
    has_old_ = true;
    old_time_ = now;
    old_cpu_time_ = r.cpu_times;
    old_self_cpu_time_ = self_cpu_time;
    return r;
  }
  const int64_t d = now - old_time_;
  if (d <= 0) {
    // No interval: no rate this period; the baseline stays.
    r.values.erase("self_cpu_proc");
    return r;
  }
  const double ms = static_cast<double>(d);
  const double n = num_cpu_;
  const double cpu_time = r.values["cpu_time"] += CommonDelta(old_cpu_time_, r.cpu_times);
  // With 600 ms used in 5000 ms on 4 processors, cpu_proc_time is 600 / 5 = 120 and cpu_proc is
  // 600 / 20000 x 100 = 3.
  r.values["cpu_proc_time"] = cpu_time / (ms / 1000.0);
  r.values["cpu_proc"] = cpu_time / (n * ms) * 100.0;
  r.values["self_cpu_proc"] = std::max(0.0, self_cpu_time - old_self_cpu_time_) / (n * ms) * 100.0;
  old_cpu_time_ = r.cpu_times;
  old_time_ = now;
  old_self_cpu_time_ = self_cpu_time;
  return r;
}

void TaskProc::initCacheFullAsync(std::string name) {
  // exchange tests and sets the flag in one step, so a call during a running rebuild returns
  // without waiting for it.
  if (rebuilding_.exchange(true)) return;
  // A finished thread stays joinable until joined, and assigning over a joinable std::thread calls
  // std::terminate; with the flag clear this join is short.
  if (rebuild_.joinable()) rebuild_.join();
  rebuild_ = std::thread([this, name = std::move(name)] {
    bool filled = false;
    try {
      filled = probe_.InitFromOsinfo(cache_, name);
      if (!filled) {
        Println("NC351-07", "osinfo failed, using psutil fallback");
        filled = probe_.InitFromPsutil(cache_, name);
      }
    } catch (const std::exception&) {
      filled = false;
    }
    if (!filled) Println("NC351-04", "Background cache init: both osinfo and psutil failed");
    rebuilding_.store(false);
  });
}

void TaskProc::WaitForRebuild() {
  if (rebuild_.joinable()) rebuild_.join();
}

}  // namespace noctild::counter
