// The host's processor times, memory, mounted filesystems and disk counters, read from a proc
// tree and a sys tree (/proc and /sys, or fixture trees in tests). This is the Linux side of the
// statistics library, the logical-disk query and the disk performance counters that the host
// metrics use.
//
// The parsers trust no line: a short or non-numeric line is skipped, never guessed at. Nothing
// here keeps state or logs; every reader may run on several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::host {

// Clock ticks of the "cpu" line of /proc/stat (all processors together).
struct CpuTicks {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
           guest = 0, guest_nice = 0;
};
// The "cpu" line of a /proc/stat text; nullopt when there is none or it is malformed. Fields the
// kernel does not give (old kernels stop after steal or guest) are 0.
std::optional<CpuTicks> ParseCpuLine(std::string_view stat);

// /proc/meminfo values in kB; a missing or malformed line leaves its field empty.
struct MemInfoKb {
  std::optional<uint64_t> mem_total, mem_free, mem_available, buffers, cached, swap_total,
      swap_free;
};
MemInfoKb ParseMemInfo(std::string_view meminfo);

// One line of /proc/<pid>/mountinfo, its escapes (\040 and the like) decoded.
struct MountEntry {
  uint32_t major = 0, minor = 0;
  std::string root;         // the mounted directory of the filesystem ("/" for a whole one)
  std::string mount_point;  // where it is mounted
  std::string options;      // per-mount options
  std::string fs_type;
  std::string source;
};
std::vector<MountEntry> ParseMountInfo(std::string_view mountinfo);
// Decodes the octal escapes of a mountinfo field ("\040" is a blank); a broken escape stays.
std::string DecodeMountEscapes(std::string_view field);

// Whether a filesystem type lives on another machine (asking it can block for ever while the
// server is away) or holds no disk space of its own (proc, sysfs, tmpfs, cgroup and the like).
// Only the rest are disks.
bool IsNetworkFileSystem(std::string_view fs_type);
bool IsPseudoFileSystem(std::string_view fs_type);

// One line of /proc/diskstats (the counters the disk rates use).
struct DiskCounters {
  uint32_t major = 0, minor = 0;
  std::string name;
  uint64_t reads = 0;            // reads completed
  uint64_t sectors_read = 0;     // 512-byte sectors
  uint64_t writes = 0;           // writes completed
  uint64_t sectors_written = 0;  // 512-byte sectors
  uint64_t io_ms = 0;            // time spent doing I/O
  uint64_t weighted_ms = 0;      // weighted time spent doing I/O (queue length × time)
};
std::vector<DiskCounters> ParseDiskStats(std::string_view diskstats);

// What statvfs(3) tells of a filesystem.
struct FsStat {
  uint64_t blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0;
  uint64_t frsize = 0, bsize = 0;
};
using StatFsFn = std::function<std::optional<FsStat>(const std::string& path)>;
// statvfs(3) of the path; nullopt when it fails.
std::optional<FsStat> SystemStatFs(const std::string& path);

struct HostRoots {
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
};

// The files of one host.
class HostFiles {
 public:
  // clk_tck 0: sysconf(_SC_CLK_TCK); stat_fs empty: SystemStatFs.
  explicit HostFiles(HostRoots roots = {}, StatFsFn stat_fs = {}, long clk_tck = 0);

  // A file under the proc root ("stat", "meminfo", "self/mountinfo", …); nullopt when it cannot
  // be read.
  std::optional<std::string> ReadProc(std::string_view relative) const;
  // The kernel name of a block device (the last part of /sys/dev/block/M:m's link target);
  // nullopt when the sys tree does not know it.
  std::optional<std::string> BlockDeviceName(uint32_t major, uint32_t minor) const;
  std::optional<FsStat> StatFs(const std::string& path) const { return stat_fs_(path); }
  long ClockTicks() const { return clk_tck_; }
  const HostRoots& roots() const { return roots_; }

 private:
  const HostRoots roots_;
  const StatFsFn stat_fs_;
  const long clk_tck_;
};

}  // namespace platform::host
