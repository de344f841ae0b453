/*
 * Sums memory and processor use over the processes of one name, and over the agent itself, in a
 * single walk through a process listing. One route takes ready-made rates from the osinfo list and
 * then asks the reader for the processor time of each match; the other works from the samples of
 * the process table and keeps its verdicts on pids in the caller's ProcessCache. That cache
 * depends on RefreshAllPids closing each successful walk, which makes the pids just seen the known
 * ones of the next. The Init methods fill the cache ahead of a first reading.
 */
#include "noctild/util/sys/process_info.h"

#include <unistd.h>

#include <chrono>
#include <exception>

#include "noctild/util/logutil/logutil.h"

namespace noctild::sys {

namespace {

using logutil::Println;

}  // namespace

// The result is a view into the caller's characters and lives no longer than they do; a text of
// blanks only becomes empty.
std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only A to Z change, so the result does not hang on the locale and the bytes of UTF-8 names stay
// as they are.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ProcessCache::IsMatched(int32_t pid) const {
  std::lock_guard<std::mutex> g(matched_lock_);
  return matched_.count(pid) != 0;
}

void ProcessCache::AddMatched(int32_t pid) {
  std::lock_guard<std::mutex> g(matched_lock_);
  matched_.insert(pid);
}

bool ProcessCache::IsKnown(int32_t pid) const {
  std::lock_guard<std::mutex> g(all_lock_);
  return all_.count(pid) != 0;
}

// With 5 and 9 matched and pids 5 and 7, the known pids become 5 and 7, and 9 is no longer
// matched.
void ProcessCache::RefreshAllPids(const std::vector<int32_t>& pids) {
  std::lock_guard<std::mutex> gm(matched_lock_);
  std::lock_guard<std::mutex> ga(all_lock_);
  all_.clear();
  all_.insert(pids.begin(), pids.end());
  for (auto it = matched_.begin(); it != matched_.end();) {
    // erase invalidates its iterator and returns the next one, which is why the loop head does not
    // advance.
    it = all_.count(*it) != 0 ? std::next(it) : matched_.erase(it);
  }
}

size_t ProcessCache::Size() const {
  std::lock_guard<std::mutex> g(matched_lock_);
  return matched_.size();
}

size_t ProcessCache::SizeAll() const {
  std::lock_guard<std::mutex> g(all_lock_);
  return all_.size();
}

ProcessProbe::ProcessProbe(osinfo::ProcessLister& lister,
                           const platform::proc::ProcessReader& reader, int32_t self_pid,
                           std::function<int64_t()> unix_s)
    : lister_(lister), reader_(reader), self_pid_(self_pid), unix_s_(std::move(unix_s)) {}

ProcessReadings ProcessProbe::GetProcessInfo(std::string_view name) {
  // Declared outside the try, so sums made before an exception are still returned.
  ProcessReadings r;
  try {
    std::vector<int32_t> matched;
    for (const osinfo::ProcessPerfInfo& p : lister_.GetProcessPerfList()) {
      if (!name.empty() && TrimBlanks(p.Cmd1) == name) {
        matched.push_back(p.Pid);
        r.values["cpu_proc"] += p.Cpu;
        r.values["heap_proc"] += static_cast<double>(p.MemoryBytes);
      }
      // Not an else: when the agent itself bears the name, it counts in both sums.
      if (p.Pid == self_pid_) {
        r.values["self_cpu_proc"] += p.Cpu;
        r.values["self_heap_proc"] += static_cast<double>(p.MemoryBytes);
      }
    }
    for (int32_t pid : matched) {
      // A pid for which the reader has no time is left out of cpu_times, though its share stays in
      // cpu_proc.
      if (std::optional<double> ms = reader_.CpuTimeMs(pid)) r.cpu_times[pid] = *ms;
    }
  } catch (const std::exception& e) {
    Println("NC862", "GetProcessInfo Recover ", e.what());
  }
  return r;
}

void ProcessProbe::PsutilInto(std::string_view name, ProcessCache& cache, ProcessReadings& r) {
  std::vector<platform::proc::ProcessSample> list;
  // Returning here skips RefreshAllPids, so a failed listing leaves the cache as it was.
  if (!reader_.List(list, 0)) {
    Println("NC862-02", "GetProcessInfoPsutil error ", "cannot list ", reader_.root());
    return;
  }
  const std::string lower = LowerAscii(name);
  std::vector<int32_t> seen;
  seen.reserve(list.size());
  const auto take = [&](const platform::proc::ProcessSample& s) {
    r.values["heap_proc"] += static_cast<double>(s.rss_bytes);
    // The sample counts in units of 100 ns: 25000000 become 2500 ms.
    r.cpu_times[s.pid] = static_cast<double>(s.cpu) / 10000.0;
  };
  for (const platform::proc::ProcessSample& s : list) {
    seen.push_back(s.pid);
    if (!name.empty()) {
      // A matched pid is taken without looking at its name, a known but unmatched one was turned
      // down before, and only a new one is compared. The cache does not record the name, so each
      // name needs its own.
      if (cache.IsMatched(s.pid)) {
        take(s);
      } else if (!cache.IsKnown(s.pid) && LowerAscii(TrimBlanks(s.name)) == lower) {
        take(s);
        cache.AddMatched(s.pid);
      }
    }
    if (s.pid == self_pid_) {
      const double cpu_ms = static_cast<double>(s.cpu) / 10000.0;
      const int64_t life_s = unix_s_() - s.create_time;
      // The percentage of one processor: 30000 ms over a life of 600 s is 30000 / 10 / 600 = 5. A
      // life of 0 s, or a negative one after the clock was set back, gives 0.
      r.values["self_cpu_proc"] += life_s > 0 ? cpu_ms / 10.0 / static_cast<double>(life_s) : 0;
      r.values["self_heap_proc"] += static_cast<double>(s.rss_bytes);
      r.values["self_cpu_time"] = cpu_ms;
    }
  }
  // Has to follow the loop: were the new pids known beforehand, their names would never be
  // compared.
  cache.RefreshAllPids(seen);
}

ProcessReadings ProcessProbe::GetProcessInfoPsutil(std::string_view name, ProcessCache& cache) {
  ProcessReadings r;
  try {
    PsutilInto(name, cache, r);
  } catch (const std::exception& e) {
    Println("NC862-01", "GetProcessInfoPsutil Recover ", e.what());
  }
  return r;
}

PidsResult ProcessProbe::FindPIDsByName(std::string_view name) {
  PidsResult out;
  std::vector<platform::proc::ProcessSample> list;
  if (!reader_.List(list, 0)) {
    out.error = "failed to get processes: cannot list " + reader_.root();
    return out;
  }
  for (const platform::proc::ProcessSample& s : list) {
    if (s.name == name) out.pids.push_back(s.pid);
  }
  // Finding nothing is reported as an error as well, so an unset error means at least one pid.
  if (out.pids.empty()) {
    out.error = "no processes found with the name '" + std::string(name) + "'";
  }
  return out;
}

bool ProcessProbe::InitFromOsinfo(ProcessCache& cache, std::string_view name) {
  const std::vector<osinfo::ProcessPerfInfo> list = lister_.GetProcessPerfList();
  std::vector<int32_t> all;
  all.reserve(list.size());
  for (const osinfo::ProcessPerfInfo& p : list) {
    if (TrimBlanks(p.Cmd1) == name) cache.AddMatched(p.Pid);
    all.push_back(p.Pid);
  }
  // An empty list empties both sets of the cache, and the caller gets false.
  cache.RefreshAllPids(all);
  return !list.empty();
}

bool ProcessProbe::InitFromPsutil(ProcessCache& cache, std::string_view name) {
  std::vector<platform::proc::ProcessSample> list;
  // Unlike an empty list in InitFromOsinfo, this failure leaves the cache untouched.
  if (!reader_.List(list, 0)) return false;
  const std::string lower = LowerAscii(name);
  std::vector<int32_t> all;
  all.reserve(list.size());
  for (const platform::proc::ProcessSample& s : list) {
    if (LowerAscii(TrimBlanks(s.name)) == lower) cache.AddMatched(s.pid);
    all.push_back(s.pid);
  }
  // The listed pids that did not match now count as known, so GetProcessInfoPsutil compares only
  // pids that appear later.
  cache.RefreshAllPids(all);
  return true;
}

ProcessProbe& SystemProcessProbe() {
  static ProcessProbe* const probe = new ProcessProbe(  // leaked: used until exit
      osinfo::GetProcessLister(), platform::proc::SystemProcessReader(),
      static_cast<int32_t>(::getpid()), [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      });
  return *probe;
}

}  // namespace noctild::sys
