/*
 * Turns the cumulative counters of processes into percentages and bytes per second by comparing
 * two snapshots. PerfList takes a new snapshot, exchanges it for the route's kept one and passes
 * both to Rates; without a usable result it waits a second and measures against a further
 * snapshot. The two routes share this path and differ in their cache key and in the fallback flag,
 * which decides whether command lines are read and required. Time comes from the injected clock,
 * so a test can run the wait without sleeping.
 */
#include "noctild/osinfo/process_list.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "noctild/agent/config/config.h"

namespace noctild::osinfo {

namespace {

// a - b, or 0 when the counter went down (a reused pid, a wrapped counter).
uint64_t Delta(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

float Finite(double v) {
  return std::isfinite(v) ? static_cast<float>(v) : 0.0f;
}

}  // namespace

std::vector<ProcessPerfInfo> Rates(const Snapshot& p, const Snapshot& c, int32_t n, bool native) {
  std::vector<ProcessPerfInfo> out;
  const int64_t d_ms = c.mono_ms - p.mono_ms;
  if (d_ms <= 0) return out;
  const double d = static_cast<double>(d_ms) / 1000.0;
  // A count of zero or less is taken as one processor, so the division below never meets a zero.
  const double cpus = n > 0 ? n : 1;
  out.reserve(c.processes.size());
  for (const auto& [pid, cur] : c.processes) {
    auto it = p.processes.find(pid);
    if (it == p.processes.end()) continue;
    const ProcessInfo& prev = it->second;
    // On the native route Cmd2 is empty in both snapshots, so there the name and the start time
    // alone tell a reused pid apart.
    if (prev.Cmd1 != cur.Cmd1 || prev.Cmd2 != cur.Cmd2 || prev.CreateTime != cur.CreateTime) {
      continue;
    }
    ProcessPerfInfo r;
    // Cpu counts units of 100 ns, 1e7 to the second. For example, 30000000 units (3 s) over a 2 s
    // window on 8 processors give 3e7 / 8 / 2 * 100 / 1e7 = 18.75 percent.
    r.Cpu = Finite(static_cast<double>(Delta(cur.Cpu, prev.Cpu)) / cpus / d * 100.0 / 1e7);
    r.ReadBps = Finite(static_cast<double>(Delta(cur.ReadBytes, prev.ReadBytes)) / d);
    r.WriteBps = Finite(static_cast<double>(Delta(cur.WriteBytes, prev.WriteBytes)) / d);
    r.MemoryBytes = cur.MemoryBytes;
    r.MemoryPercent = cur.MemoryPercent;
    r.User = cur.User;
    r.Pid = cur.Pid;
    r.PPid = cur.PPid;
    r.State = cur.State;
    r.CreateTime = cur.CreateTime;
    r.Cmd1 = cur.Cmd1;
    r.Cmd2 = cur.Cmd2;
    if (native) r.OpenFileDescriptors = cur.HandleCount;
    out.push_back(std::move(r));
  }
  return out;
}

ProcessLister::Clock ProcessLister::SystemClock() {
  Clock c;
  // The steady clock ignores changes to the system time, so setting the host's clock cannot
  // stretch or reverse a rate window.
  c.mono_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  c.unix_s = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  c.sleep = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return c;
}

ProcessLister::ProcessLister(const platform::proc::ProcessReader& reader, int32_t cpus, Clock clock)
    : reader_(reader), cpus_(cpus > 0 ? cpus : 1), clock_(std::move(clock)) {}

std::shared_ptr<const Snapshot> ProcessLister::TakeSnapshot(bool fallback) const {
  auto snap = std::make_shared<Snapshot>();
  const double mem_total = static_cast<double>(reader_.MemTotalBytes());
  std::vector<platform::proc::ProcessSample> samples;
  const unsigned flags =
      platform::proc::kWithIo | (fallback ? unsigned{platform::proc::kWithCmdline} : 0u);
  // Stamped before the table is read, so a window runs from the start of one scan to the start of
  // the next.
  snap->mono_ms = clock_.mono_ms();
  const int64_t now_s = clock_.unix_s();
  // A failed listing gives a snapshot without processes, not null. Rates finds no match in it,
  // which sends PerfList on to its double snapshot.
  if (!reader_.List(samples, flags)) return snap;
  snap->processes.reserve(samples.size());
  for (platform::proc::ProcessSample& s : samples) {
    // The fallback route asks for processes that have a command line: no kernel threads.
    if (fallback && s.cmdline.empty()) continue;
    ProcessInfo& p = snap->processes[s.pid];
    p.Pid = s.pid;
    p.PPid = s.ppid;
    p.CreateTime = s.create_time;
    p.Cpu = s.cpu;
    p.MemoryBytes = s.rss_bytes;
    p.MemoryPercent = mem_total > 0
                          ? static_cast<float>(static_cast<double>(s.rss_bytes) / mem_total * 100.0)
                          : 0.0f;
    p.ReadBytes = s.read_bytes;
    p.WriteBytes = s.write_bytes;
    p.Timestamp = now_s;
    p.User = platform::proc::UserName(s.uid);
    p.Cmd1 = std::move(s.name);
    if (fallback) p.Cmd2 = std::move(s.cmdline);
  }
  return snap;
}

std::vector<ProcessPerfInfo> ProcessLister::PerfList(const char* key, bool fallback) {
  std::shared_ptr<const Snapshot> current = TakeSnapshot(fallback);
  std::shared_ptr<const Snapshot> previous;
  {
    // The scan ran before the lock was taken, so of two concurrent callers the later one to get
    // here may hold the older snapshot. Its interval is then not positive, Rates returns nothing
    // and the call continues with the wait below.
    std::lock_guard<std::mutex> g(rate_cache_lock_);
    auto& slot = cache_[key];
    previous = std::move(slot);
    slot = current;
  }
  if (previous != nullptr) {
    std::vector<ProcessPerfInfo> list = Rates(*previous, *current, cpus_, !fallback);
    if (!list.empty()) return list;
  }
  // The lock is not held during the wait, so other callers are not delayed. The second snapshot is
  // not kept: the slot still holds the first, and the next call measures from there.
  clock_.sleep(1000);
  const std::shared_ptr<const Snapshot> second = TakeSnapshot(fallback);
  return Rates(*current, *second, cpus_, !fallback);
}

std::vector<ProcessPerfInfo> ProcessLister::GetProcessPerfList() {
  return config::GetConfig().ProcessFallback ? GetProcessPerfListFallBack()
                                             : GetProcessPerfListByNativeApi();
}

std::vector<ProcessPerfInfo> ProcessLister::GetProcessPerfListByNativeApi() {
  return PerfList(kNativeKey, false);
}

std::vector<ProcessPerfInfo> ProcessLister::GetProcessPerfListFallBack() {
  return PerfList(kFallbackKey, true);
}

ProcessLister& GetProcessLister() {
  static ProcessLister* const lister =  // leaked: used until exit
      new ProcessLister(platform::proc::SystemProcessReader(), platform::proc::LogicalCpuCount(),
                        ProcessLister::SystemClock());
  return *lister;
}

// Takes the owner of the process's directory under the reader's root as the owner of the process.
// A pid that is gone gives the text of stat's errno, a uid without an account its own message. The
// error string is written only on failure, so an old text in it survives a success.
std::string getProcessOwner(int32_t pid, std::string* error) {
  const std::string path = platform::proc::SystemProcessReader().root() + "/" + std::to_string(pid);
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return {};
  }
  std::string name = platform::proc::UserName(sb.st_uid);
  if (name.empty() && error != nullptr) *error = "no account for uid " + std::to_string(sb.st_uid);
  return name;
}

}  // namespace noctild::osinfo
