// noctild::sys: the host's readings: processor model and times, memory and swap, and the local
// disks with their space and I/O rates. The counter tasks read them every period, the boot
// information reads the processor model and memory size once, the tag counters and the process
// readings share the rate cache.
//
// Disks: the mounted filesystems of the agent's mount table, local ones only. Network
// filesystems (NFS, CIFS, Ceph, 9p, FUSE, …) are dropped before anything asks them, since a
// statvfs on a dead server blocks for ever and would freeze the counter loop; filesystems without
// disk space of their own (proc, tmpfs, cgroup, …) and those of size 0 are dropped too; a device
// mounted twice counts once (its first mount). At most MaxDisks are reported.
//
// Rates: a disk rate needs two readings. Each reading keeps its raw counters in the rate cache
// under the counter's path ("\LogicalDisk(<mount point>)\<counter>") with a monotonic time, and
// the next reading divides the difference by the time between them: the first reading gives 0,
// and so does a counter that went backwards (a device that was replaced).
//
// Errors: a file that cannot be read or parsed gives zero readings and an error text that begins
// with its message code (NC832 times, NC839 model, NC841 memory, NC846 memory size); nothing here
// logs except GetSysDiskUsedPercent (NC851).
//
// Threads: readings run on the counter loop, the tag loop and the boot at once. The readers keep
// no state; the rate cache is the only shared state and every access holds its lock.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host_readings.h"

namespace noctild::sys {

// Seconds of processor time, all processors together. Total leaves the guest times out (the
// kernel counts them in User and Nice already). Stolen and Percent are never filled.
struct SysCpuInfo {
  double Total = 0, User = 0, System = 0, Idle = 0, Nice = 0, Iowait = 0, Irq = 0, Softirq = 0,
         Steal = 0, Guest = 0, GuestNice = 0, Stolen = 0, Percent = 0;
};

// Physical memory ("virtual" in the packs' names) and swap, bytes; used = total - available.
struct SysMemInfo {
  uint64_t VirtualTotal = 0, VirtualUsed = 0, VirtualFree = 0;
  double VirtualUsedPercent = 0;
  uint64_t SwapTotal = 0, SwapUsed = 0, SwapFree = 0;
  double SwapUsedPercent = 0;
};

struct DiskPerf {
  std::string DeviceID;    // the mount's source
  std::string MajorMinor;  // "8:1"
  std::string MountPoint;
  std::string FileSystem;
  uint64_t FreeSpace = 0;  // f_bfree × f_frsize (reserved blocks count as free)
  uint64_t UsedSpace = 0;
  float FreePercent = 0;
  float UsedPercent = 0;
  uint64_t TotalSpace = 0;  // f_blocks × f_frsize
  int32_t Blksize = 0;
  double ReadIops = 0, WriteIops = 0, ReadBps = 0, WriteBps = 0;
  float IOPercent = 0;  // at most 100
  float QueueLength = 0;
  int64_t InodeTotal = 0, InodeUsed = 0;
  float InodeUsedPercent = 0;
  std::string MountOption;
};

// A reading and, when it failed, why (the text begins with the message code).
template <class T>
struct Reading {
  T value{};
  std::string error;
  bool ok() const { return error.empty(); }
};

// The disks of one reading: at most this many.
inline std::atomic<int32_t> MaxDisks{30};

// The text key → value cache of the rates' previous raw samples (and the process readings'
// snapshots). Grows by one entry per key, never emptied.
class RateCache {
 public:
  // The value under key; an empty std::any when there is none.
  std::any Load(const std::string& key) const;
  void Save(const std::string& key, std::any value);
  // Saves value under key and answers the value it replaced (empty when none), in one hold.
  std::any Exchange(const std::string& key, std::any value);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::any, std::less<>> values_;  // guarded by lock_
};

class HostMetrics {
 public:
  // mono_ms: a monotonic clock in ms for the rates (steady_clock by default); wmi_enabled: the
  // wmi.enabled switch (the configuration's by default). Files and cache outlive the object.
  HostMetrics(const platform::host::HostFiles& files, RateCache& cache,
              std::function<int64_t()> mono_ms = {}, std::function<bool()> wmi_enabled = {});

  Reading<std::string> GetCPUType() const;
  Reading<SysCpuInfo> GetCPUTimes() const;
  Reading<SysMemInfo> GetSysMemInfo() const;
  // VirtualTotal of GetSysMemInfo; 0 when it fails.
  Reading<uint64_t> GetMemorySize() const;
  // The local disks in mount order. With wmi.enabled off: an empty list and the error
  // "configration wmi.enabled=false".
  Reading<std::vector<DiskPerf>> GetDisk() const;
  // UsedPercent of the disk mounted exactly at path ("/x" is no disk: 0); a failed GetDisk is
  // logged (NC851) and gives 0.
  double GetSysDiskUsedPercent(std::string_view path) const;
  // One disk counter by its path, "\LogicalDisk(<mount point>)\<counter>" with the counters
  // "% Disk Time", "Disk Read Bytes/sec", "Disk Reads/sec", "Disk Write Bytes/sec",
  // "Disk Writes/sec", "Avg. Disk Queue Length": the rate since the previous reading of the same
  // path (0 the first time, for an unknown path and with wmi.enabled off).
  double CollectQueryDouble(std::string_view path) const;

 private:
  struct Sample {
    double value = 0;
    int64_t t_ms = 0;
  };
  bool WmiEnabled() const;
  // The rate of `value` per second since the sample kept under path, which it replaces.
  double Rate(const std::string& path, double value, int64_t now_ms) const;
  void FillRates(DiskPerf& d, const platform::host::DiskCounters* c, int64_t now_ms) const;
  const platform::host::DiskCounters* FindCounters(
      const std::vector<platform::host::DiskCounters>& stats,
      const platform::host::MountEntry& m) const;
  // The local mounts that are disks, first mount of each device, in mount order.
  std::vector<platform::host::MountEntry> LocalMounts(const std::string& mountinfo) const;

  const platform::host::HostFiles& files_;
  RateCache& cache_;
  const std::function<int64_t()> mono_ms_;
  const std::function<bool()> wmi_enabled_;
};

// The process's cache and the readings of this host (/proc, /sys); never destroyed.
RateCache& GetRateCache();
HostMetrics& SystemHostMetrics();

// The process's readings as free functions.
inline Reading<std::string> GetCPUType() {
  return SystemHostMetrics().GetCPUType();
}
inline Reading<SysCpuInfo> GetCPUTimes() {
  return SystemHostMetrics().GetCPUTimes();
}
inline Reading<SysMemInfo> GetSysMemInfo() {
  return SystemHostMetrics().GetSysMemInfo();
}
inline Reading<uint64_t> GetMemorySize() {
  return SystemHostMetrics().GetMemorySize();
}
inline Reading<std::vector<DiskPerf>> GetDisk() {
  return SystemHostMetrics().GetDisk();
}
inline double GetSysDiskUsedPercent(std::string_view path) {
  return SystemHostMetrics().GetSysDiskUsedPercent(path);
}
inline double CollectQueryDouble(std::string_view path) {
  return SystemHostMetrics().CollectQueryDouble(path);
}
inline std::any LoadCache(const std::string& key) {
  return GetRateCache().Load(key);
}
inline void SaveCache(const std::string& key, std::any value) {
  GetRateCache().Save(key, std::move(value));
}

// There is no WMI session on this host: InitializeWmi does nothing; CreateQuery builds the query
// text ("SELECT <fields> FROM <class><condition>") only while wmi.enabled is on, else "";
// Query answers "configration wmi.enabled=false" while it is off, and otherwise that the host has
// no WMI.
void InitializeWmi();
std::string CreateQuery(const std::vector<std::string>& fields, std::string_view wmi_class,
                        std::string_view condition);
std::string Query(std::string_view query);

}  // namespace noctild::sys
