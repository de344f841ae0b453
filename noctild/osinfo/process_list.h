// noctild::osinfo: the host's process list with per-process rates between two snapshots.
//
// A snapshot is the process table at one moment (two routes: the native list, every process; and
// the fallback route, which keeps only processes with a command line, so kernel threads drop out,
// and fills Cmd2 with it). GetProcessPerfList compares the route's previous snapshot, kept under
// the route's key, with a new one and returns the processes present in both.
//
// A process enters a rate only when pid, Cmd1, Cmd2 and CreateTime are equal in both snapshots
// (a reused pid is another process); a counter that went down gives 0, never a wrapped delta.
// Rates divide by the monotonic milliseconds between the snapshots; when that is not positive
// (two callers share a key and took their snapshots in the same instant) the snapshots give no
// rate, and the call falls back to the double snapshot: a new one a second later, compared with
// the one just taken. Nothing non-finite is produced.
//
// Threads: any thread; the kept snapshots are guarded by the lister's rate-cache lock, held only
// to swap a pointer (snapshots are immutable once taken).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/proc/process_reader.h"

namespace noctild::osinfo {

// One process in one snapshot.
struct ProcessInfo {
  int32_t Pid = 0;
  int32_t PPid = 0;
  uint64_t Cpu = 0;  // user + system time, 100-ns units
  int64_t MemoryBytes = 0;
  float MemoryPercent = 0;
  int64_t Timestamp = 0;  // Unix seconds of the snapshot
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  std::string Cmd1;  // image name
  std::string Cmd2;  // command line (fallback route only)
  uint64_t ReadOctets = 0;
  uint64_t WriteOctets = 0;
  std::string User;
  std::string State = "R";
  int64_t CreateTime = 0;  // Unix seconds
  int64_t HandleCount = 0;
};

struct Snapshot {
  int64_t mono_ms = 0;  // monotonic time of the snapshot
  std::unordered_map<int32_t, ProcessInfo> processes;
};

struct NetConn {
  int32_t LocalIP = 0;
  int16_t LocalPort = 0;
  int32_t Conn = 0;
};
struct FileEntry {
  std::string Name;
  int64_t Size = 0;
};

// One process between two snapshots.
struct ProcessPerfInfo {
  int32_t PPid = 0;
  int32_t Pid = 0;
  float Cpu = 0;  // percent of all processors
  int64_t MemoryBytes = 0;
  float MemoryPercent = 0;
  float ReadBps = 0;
  float WriteBps = 0;
  std::string Cmd1;
  std::string Cmd2;
  float ReadIops = 0;
  float WriteIops = 0;
  std::string User;
  std::string State;
  int64_t CreateTime = 0;
  std::vector<NetConn> Net;
  std::vector<FileEntry> File;
  int64_t MemoryShared = 0;
  int64_t OpenFileDescriptors = 0;
};

// The keys under which the two routes keep their last snapshot.
inline constexpr const char* kNativeKey = "/tmp/noctil_agent_wps";
inline constexpr const char* kFallbackKey = "/tmp/noctil_agent_wps_fallback";

// The rates between snapshots p and c over n logical processors (see the header comment);
// native adds OpenFileDescriptors. Empty when the monotonic interval is not positive.
std::vector<ProcessPerfInfo> Rates(const Snapshot& p, const Snapshot& c, int32_t n, bool native);

class ProcessLister {
 public:
  struct Clock {
    std::function<int64_t()> mono_ms;    // monotonic ms
    std::function<int64_t()> unix_s;     // Unix seconds
    std::function<void(int64_t)> sleep;  // the double snapshot's wait, ms
  };
  // The system's clocks and a real sleep.
  static Clock SystemClock();

  // reader and owner outlive the lister.
  ProcessLister(const platform::proc::ProcessReader& reader, int32_t cpus, Clock clock);

  // The fallback route when `processfallback` is on, else the native route.
  std::vector<ProcessPerfInfo> GetProcessPerfList();
  std::vector<ProcessPerfInfo> GetProcessPerfListByNativeApi();
  std::vector<ProcessPerfInfo> GetProcessPerfListFallBack();

  // A new snapshot of one route (not kept).
  std::shared_ptr<const Snapshot> TakeSnapshot(bool fallback) const;

  int32_t cpus() const { return cpus_; }
  const platform::proc::ProcessReader& reader() const { return reader_; }

 private:
  std::vector<ProcessPerfInfo> PerfList(const char* key, bool fallback);

  const platform::proc::ProcessReader& reader_;
  const int32_t cpus_;
  const Clock clock_;
  std::mutex rate_cache_lock_;
  std::map<std::string, std::shared_ptr<const Snapshot>, std::less<>> cache_;  // guarded
};

// The lister of /proc with the logical processors counted at start; never destroyed.
ProcessLister& GetProcessLister();

// The owner of a process: its user name; "" and an error text when it cannot be read.
std::string getProcessOwner(int32_t pid, std::string* error = nullptr);

}  // namespace noctild::osinfo
