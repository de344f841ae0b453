// noctild::sys: the readings of the processes of one name and of the agent's own process, for the
// process counter task and the log-collector watch.
//
// Two routes:
// - GetProcessInfo goes through the process list with rates (osinfo): "cpu_proc" (percent of
//   all processors) and "heap_proc" (bytes) summed over the processes whose name, trimmed,
//   equals the given name exactly; "self_cpu_proc" and "self_heap_proc" for the agent.
// - GetProcessInfoPsutil lists the process table directly, without rates: "heap_proc" and the
//   processor times of the processes whose name matches without regard to case, through a
//   ProcessCache so that a process known not to match is not compared again; "self_cpu_proc"
//   (the agent's processor share over its life), "self_heap_proc" and "self_cpu_time".
// Both give the processor time (ms) per matching pid. The agent's own readings are taken with
// every call, also when the name is empty (then nothing else matches).
//
// A failure inside is caught and logged (NC862, NC862-01); the readings are then what was
// gathered so far.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "noctild/osinfo/process_list.h"
#include "platform/proc/process_reader.h"

namespace noctild::sys {

struct ProcessReadings {
  std::map<std::string, double, std::less<>> values;  // a missing name reads 0
  std::map<int32_t, double> cpu_times;                // pid -> processor time, ms

  double Get(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? 0.0 : it->second;
  }
  bool empty() const { return values.empty() && cpu_times.empty(); }
};

// The pids of one name's processes (MatchedPids) and of every process of the last listing
// (AllPids). Every operation holds the lock of the set it touches; RefreshAllPids holds
// MatchedPids' lock while it rebuilds AllPids and prunes MatchedPids (order: matched, then all),
// so each operation is atomic with respect to the others. Any thread.
class ProcessCache {
 public:
  bool IsMatched(int32_t pid) const;
  void AddMatched(int32_t pid);
  bool IsKnown(int32_t pid) const;
  // AllPids = pids; then every matched pid not among them goes.
  void RefreshAllPids(const std::vector<int32_t>& pids);
  size_t Size() const;     // matched
  size_t SizeAll() const;  // all

 private:
  mutable std::mutex matched_lock_;
  std::unordered_set<int32_t> matched_;  // guarded by matched_lock_
  mutable std::mutex all_lock_;
  std::unordered_set<int32_t> all_;  // guarded by all_lock_
};

// A list of pids, or the error text.
struct PidsResult {
  std::vector<int32_t> pids;
  std::optional<std::string> error;
};

class ProcessProbe {
 public:
  // lister and reader outlive the probe; self_pid is the agent's process; unix_s the wall clock
  // in seconds (for the agent's share over its life).
  ProcessProbe(osinfo::ProcessLister& lister, const platform::proc::ProcessReader& reader,
               int32_t self_pid, std::function<int64_t()> unix_s);

  ProcessReadings GetProcessInfo(std::string_view name);
  ProcessReadings GetProcessInfoPsutil(std::string_view name, ProcessCache& cache);
  // The pids whose name equals name exactly (case matters).
  PidsResult FindPIDsByName(std::string_view name);
  // Fill the cache from the process list with rates (trimmed, exact names); true when the list
  // was not empty.
  bool InitFromOsinfo(ProcessCache& cache, std::string_view name);
  // Fill the cache from the process table (trimmed, case-blind names); false only when the
  // table cannot be listed.
  bool InitFromPsutil(ProcessCache& cache, std::string_view name);

  int32_t self_pid() const { return self_pid_; }

 private:
  void PsutilInto(std::string_view name, ProcessCache& cache, ProcessReadings& r);

  osinfo::ProcessLister& lister_;
  const platform::proc::ProcessReader& reader_;
  const int32_t self_pid_;
  const std::function<int64_t()> unix_s_;
};

// The probe of this process over /proc; never destroyed.
ProcessProbe& SystemProcessProbe();

// Blanks (space, tab, line ends) off both ends.
std::string_view TrimBlanks(std::string_view s);
// ASCII lower case.
std::string LowerAscii(std::string_view s);

}  // namespace noctild::sys
