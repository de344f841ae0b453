// The host's process table, read from a proc tree (/proc, or a fixture tree in tests): for every
// process its id, parent, name, command line, processor time, resident memory, I/O byte counts,
// start time and owner. This is the Linux side of the native process list and of the process
// library that the agent's process readings use.
//
// Units: processor time in 100-ns units (clock ticks × 10^7 / ticks per second), so that one
// formula serves every platform; start time in Unix seconds (boot time + start ticks / ticks per
// second); memory in bytes.
//
// A process that ends while it is read is simply missing from the list. Nothing here logs or
// keeps state beyond the boot time, read once, and the user-name cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::proc {

// The fields of one /proc/<pid>/stat line that the readings use.
struct ProcessStat {
  int32_t pid = 0;
  std::string comm;  // between the first "(" and the last ")": names may hold ")" and blanks
  char state = '?';
  int32_t ppid = 0;
  uint64_t utime = 0;        // clock ticks
  uint64_t stime = 0;        // clock ticks
  uint64_t start_ticks = 0;  // clock ticks after boot
};

// Parses a stat line; nullopt when it is malformed.
std::optional<ProcessStat> ParseStat(std::string_view line);

struct ProcessSample {
  int32_t pid = 0;
  int32_t ppid = 0;
  std::string name;     // comm (at most 15 bytes, as the kernel keeps it)
  std::string cmdline;  // arguments joined by blanks; empty for kernel threads (kWithCmdline)
  uint64_t cpu = 0;     // user + system time, 100-ns units
  int64_t rss_bytes = 0;
  uint64_t read_bytes = 0;   // 0 when io is unreadable (another user's process) (kWithIo)
  uint64_t write_bytes = 0;  // likewise
  int64_t create_time = 0;   // Unix seconds
  uint32_t uid = 0;          // owner of the process directory (the effective user)
};

// What List and Read read besides stat and statm.
enum ReadFlags : unsigned {
  kWithCmdline = 1u << 0,
  kWithIo = 1u << 1,
};

class ProcessReader {
 public:
  // clock_ticks 0: the system's ticks per second.
  explicit ProcessReader(std::string proc_root = "/proc", int64_t clock_ticks = 0);

  // Every process of the tree (numeric directories whose stat reads). False, and `out` empty,
  // when the root cannot be listed. `out` is cleared first; its capacity is reused.
  bool List(std::vector<ProcessSample>& out, unsigned flags) const;
  // One process; nullopt when it is gone or unreadable.
  std::optional<ProcessSample> Read(int32_t pid, unsigned flags) const;
  // Processor time of one process (user + system) in ms; nullopt when unreadable.
  std::optional<double> CpuTimeMs(int32_t pid) const;

  // btime of <root>/stat, read when the reader is made; 0 when unknown.
  int64_t BootTime() const { return boot_time_; }
  // MemTotal of <root>/meminfo in bytes; 0 when unknown.
  uint64_t MemTotalBytes() const;
  int64_t clock_ticks() const { return clock_ticks_; }
  const std::string& root() const { return root_; }

 private:
  bool ReadInto(int dir_fd, int32_t pid, unsigned flags, ProcessSample& s, std::string& buf) const;

  const std::string root_;
  const int64_t clock_ticks_;
  const int64_t page_size_;
  const int64_t boot_time_;
};

// The reader of /proc; never destroyed.
const ProcessReader& SystemProcessReader();

// Logical processors this process may run on, counted once at first use (sched_getaffinity, so a
// taskset or cpuset limit counts); at least 1.
int32_t LogicalCpuCount();

// The user name of a uid ("" when unknown); looked up once per uid and cached. Any thread.
std::string UserName(uint32_t uid);

}  // namespace platform::proc
