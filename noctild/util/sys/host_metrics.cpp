/*
 * Turns Linux proc files and file system statistics into CPU, memory and disk readings; a Reading
 * carries an error text that is empty on success. Disk counters are running totals, so a rate
 * needs two samples: GetDisk and CollectQueryDouble swap the new sample for the earlier one in the
 * RateCache, under the counter's path, and scale the difference. The first call for a path
 * therefore reports 0, and a call to either method moves the baseline for the other.
 */
#include "noctild/util/sys/host_metrics.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/host/host_info.h"

namespace noctild::sys {

namespace {

using platform::host::DiskCounters;
using platform::host::MountEntry;

constexpr std::string_view kWmiOff = "configration wmi.enabled=false";

// The counters of a disk, by the names their paths carry.
constexpr std::string_view kDiskTime = "% Disk Time";
constexpr std::string_view kReadBytes = "Disk Read Bytes/sec";
constexpr std::string_view kReads = "Disk Reads/sec";
constexpr std::string_view kWriteBytes = "Disk Write Bytes/sec";
constexpr std::string_view kWrites = "Disk Writes/sec";
constexpr std::string_view kQueueLength = "Avg. Disk Queue Length";

// For /data and Disk Reads/sec this gives \LogicalDisk(/data)\Disk Reads/sec. The text is also the
// cache key, so its shape must match what CollectQueryDouble accepts.
std::string CounterPath(std::string_view mount_point, std::string_view counter) {
  std::string p = "\\LogicalDisk(";
  p += mount_point;
  p += ")\\";
  p += counter;
  return p;
}

// The raw value behind a counter name; nullopt for a name that is no disk counter.
std::optional<double> RawOf(const DiskCounters& c, std::string_view counter) {
  if (counter == kDiskTime) return static_cast<double>(c.io_ms);
  // Linux counts diskstats sectors in units of 512 bytes, whatever the sector size of the device.
  if (counter == kReadBytes) return static_cast<double>(c.sectors_read) * 512.0;
  if (counter == kReads) return static_cast<double>(c.reads);
  if (counter == kWriteBytes) return static_cast<double>(c.sectors_written) * 512.0;
  if (counter == kWrites) return static_cast<double>(c.writes);
  if (counter == kQueueLength) return static_cast<double>(c.weighted_ms);
  return std::nullopt;
}

// A per-second rate of a counter to what the counter name reports: "% Disk Time" is the share of
// wall time spent in I/O (ms per s ÷ 10, at most 100), the queue length the weighted ms per ms.
double Scaled(std::string_view counter, double per_second) {
  // For example, io_ms going from 1000 to 1500 in 2 s is 250 per second, which gives 25 percent.
  if (counter == kDiskTime) return std::min(100.0, per_second / 10.0);
  if (counter == kQueueLength) return per_second / 1000.0;
  return per_second;
}

// A whole of 0 gives 0 instead of a division by zero, as for a file system that reports no inodes.
float Percent(uint64_t part, uint64_t whole) {
  return whole == 0
             ? 0.0f
             : static_cast<float>(part) / static_cast<float>(whole) * static_cast<float>(100);
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::any RateCache::Load(const std::string& key) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = values_.find(key);
  return it == values_.end() ? std::any() : it->second;
}

void RateCache::Save(const std::string& key, std::any value) {
  std::lock_guard<std::mutex> g(lock_);
  values_[key] = std::move(value);
}

// Reads and replaces under one lock, so two threads sampling the same path cannot both measure
// from the same earlier sample. A new key starts as an empty any, which tells the caller that
// there is no earlier sample.
std::any RateCache::Exchange(const std::string& key, std::any value) {
  std::lock_guard<std::mutex> g(lock_);
  std::any& slot = values_[key];
  return std::exchange(slot, std::move(value));
}

// The cache is held by reference and must outlive this object. An empty mono_ms falls back to the
// steady clock; an empty wmi_enabled stays empty and makes WmiEnabled read the configuration at
// each call.
HostMetrics::HostMetrics(const platform::host::HostFiles& files, RateCache& cache,
                         std::function<int64_t()> mono_ms, std::function<bool()> wmi_enabled)
    : files_(files),
      cache_(cache),
      mono_ms_(mono_ms ? std::move(mono_ms) : std::function<int64_t()>(SteadyMs)),
      wmi_enabled_(std::move(wmi_enabled)) {}

bool HostMetrics::WmiEnabled() const {
  return wmi_enabled_ ? wmi_enabled_() : config::GetConfig().WmiEnabled.Get();
}

Reading<std::string> HostMetrics::GetCPUType() const {
  const std::optional<std::string> text = files_.ReadProc("cpuinfo");
  if (!text) return {{}, "NC839 GetCPUType: cannot read cpuinfo"};
  return {platform::host::CpuModelOf(*text).value_or(""), {}};
}

Reading<SysCpuInfo> HostMetrics::GetCPUTimes() const {
  const std::optional<std::string> text = files_.ReadProc("stat");
  if (!text) return {{}, "NC832 GetCPUTimes: cannot read stat"};
  const std::optional<platform::host::CpuTicks> t = platform::host::ParseCpuLine(*text);
  if (!t) return {{}, "NC832 GetCPUTimes: no cpu line in stat"};
  const double hz = static_cast<double>(files_.ClockTicks());
  const auto s = [hz](uint64_t ticks) { return static_cast<double>(ticks) / hz; };
  SysCpuInfo c;
  c.User = s(t->user);
  c.Nice = s(t->nice);
  c.System = s(t->system);
  c.Idle = s(t->idle);
  c.Iowait = s(t->iowait);
  c.Irq = s(t->irq);
  c.Softirq = s(t->softirq);
  c.Steal = s(t->steal);
  c.Guest = s(t->guest);
  c.GuestNice = s(t->guest_nice);
  // Guest and GuestNice are left out because Linux already includes them in user and nice; adding
  // them would count that time twice.
  c.Total = c.System + c.User + c.Nice + c.Iowait + c.Irq + c.Softirq + c.Steal + c.Idle;
  return {c, {}};
}

Reading<SysMemInfo> HostMetrics::GetSysMemInfo() const {
  const std::optional<std::string> text = files_.ReadProc("meminfo");
  if (!text) return {{}, "NC841 GetSysMemInfo: cannot read meminfo"};
  const platform::host::MemInfoKb kb = platform::host::ParseMemInfo(*text);
  if (!kb.mem_total || !kb.mem_free) return {{}, "NC841 GetSysMemInfo: no MemTotal in meminfo"};
  const auto bytes = [](uint64_t k) { return k > UINT64_MAX / 1024 ? UINT64_MAX : k * 1024; };
  SysMemInfo m;
  m.VirtualTotal = bytes(*kb.mem_total);
  m.VirtualFree = bytes(*kb.mem_free);
  // Without MemAvailable (kernels before 3.14): what free, buffers and page cache leave.
  const uint64_t available =
      kb.mem_available ? bytes(*kb.mem_available)
                       : bytes(*kb.mem_free + kb.buffers.value_or(0) + kb.cached.value_or(0));
  // Without MemAvailable, 8000 kB in total with 1000 free, 500 in buffers and 2500 cached gives
  // 4000 available and 50 percent used. An available figure above the total gives 0 used rather
  // than wrapping.
  m.VirtualUsed = m.VirtualTotal > available ? m.VirtualTotal - available : 0;
  m.VirtualUsedPercent =
      m.VirtualTotal == 0 ? 0 : static_cast<double>(m.VirtualUsed) / m.VirtualTotal * 100;
  m.SwapTotal = bytes(kb.swap_total.value_or(0));
  m.SwapFree = std::min(m.SwapTotal, bytes(kb.swap_free.value_or(0)));
  m.SwapUsed = m.SwapTotal - m.SwapFree;
  m.SwapUsedPercent = m.SwapTotal == 0 ? 0 : static_cast<double>(m.SwapUsed) / m.SwapTotal * 100;
  return {m, {}};
}

Reading<uint64_t> HostMetrics::GetMemorySize() const {
  const Reading<SysMemInfo> m = GetSysMemInfo();
  if (!m.ok()) return {0, "NC846 GetMemorySize: " + m.error};
  return {m.value.VirtualTotal, {}};
}

// Keeps the first mount of each device number pair, in the order of the parsed entries, so a disk
// mounted twice is reported once and its later mount points are unknown to the lookups by path.
// Network mounts are dropped here, before GetDisk calls StatFs.
std::vector<MountEntry> HostMetrics::LocalMounts(const std::string& mountinfo) const {
  std::vector<MountEntry> out;
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (MountEntry& m : platform::host::ParseMountInfo(mountinfo)) {
    if (platform::host::IsNetworkFileSystem(m.fs_type) ||
        platform::host::IsPseudoFileSystem(m.fs_type)) {
      continue;
    }
    if (!seen.insert({m.major, m.minor}).second) continue;
    out.push_back(std::move(m));
  }
  return out;
}

// The result points into stats and is valid only while that vector lives unchanged; null means
// that no entry matched.
const DiskCounters* HostMetrics::FindCounters(const std::vector<DiskCounters>& stats,
                                              const MountEntry& m) const {
  // The device the sys tree names for the mount's numbers; else the numbers themselves; else
  // (a filesystem such as btrfs reports an anonymous device) the source's device name.
  std::optional<std::string> dev = files_.BlockDeviceName(m.major, m.minor);
  if (!dev && m.source.starts_with("/dev/")) dev = m.source.substr(m.source.rfind('/') + 1);
  for (const DiskCounters& c : stats) {
    if (dev && c.name == *dev) return &c;
  }
  for (const DiskCounters& c : stats) {
    if (c.major == m.major && c.minor == m.minor) return &c;
  }
  return nullptr;
}

// Stores the new sample before judging the old one, so a first call, a clock that has not advanced
// or a counter that went backwards returns 0 yet still sets the baseline for the next call. Going
// from 4000 to 10000 in 3000 ms gives 2000 per second.
double HostMetrics::Rate(const std::string& path, double value, int64_t now_ms) const {
  const std::any prev = cache_.Exchange(path, Sample{value, now_ms});
  const Sample* p = std::any_cast<Sample>(&prev);
  if (p == nullptr) return 0;
  const int64_t dt = now_ms - p->t_ms;
  if (dt <= 0 || value < p->value) return 0;
  return (value - p->value) * 1000.0 / static_cast<double>(dt);
}

void HostMetrics::FillRates(DiskPerf& d, const DiskCounters* c, int64_t now_ms) const {
  if (c == nullptr) return;
  const auto rate = [&](std::string_view counter) {
    // The dereference relies on each counter passed below being one that RawOf knows; a new one
    // must be added there first.
    return Scaled(counter, Rate(CounterPath(d.MountPoint, counter), *RawOf(*c, counter), now_ms));
  };
  d.IOPercent = static_cast<float>(rate(kDiskTime));
  d.ReadBps = rate(kReadBytes);
  d.ReadIops = rate(kReads);
  d.WriteBps = rate(kWriteBytes);
  d.WriteIops = rate(kWrites);
  d.QueueLength = static_cast<float>(rate(kQueueLength));
}

Reading<std::vector<DiskPerf>> HostMetrics::GetDisk() const {
  if (!WmiEnabled()) return {{}, std::string(kWmiOff)};
  const std::optional<std::string> mountinfo = files_.ReadProc("self/mountinfo");
  if (!mountinfo) return {{}, "NC851 GetDisk: cannot read self/mountinfo"};
  const std::optional<std::string> diskstats = files_.ReadProc("diskstats");
  // Unlike mountinfo, diskstats is optional: without it the disks are still listed with their
  // space, and no rates are filled in.
  const std::vector<DiskCounters> stats =
      diskstats ? platform::host::ParseDiskStats(*diskstats) : std::vector<DiskCounters>();
  const int64_t now = mono_ms_();
  const size_t max = static_cast<size_t>(std::max(0, MaxDisks.load()));
  std::vector<DiskPerf> out;
  for (const MountEntry& m : LocalMounts(*mountinfo)) {
    if (out.size() >= max) break;
    const std::optional<platform::host::FsStat> fs = files_.StatFs(m.mount_point);
    if (!fs || fs->blocks == 0) continue;
    DiskPerf d;
    d.DeviceID = m.source;
    d.MajorMinor = std::to_string(m.major) + ":" + std::to_string(m.minor);
    d.MountPoint = m.mount_point;
    d.FileSystem = m.fs_type;
    // Block counts are in fragment units; bsize takes over when the fragment size is 0. With 1000
    // blocks of 4096 bytes and 250 of them free, 25 percent is free.
    const uint64_t frsize = fs->frsize != 0 ? fs->frsize : fs->bsize;
    d.TotalSpace = fs->blocks * frsize;
    d.FreeSpace = std::min(fs->bfree, fs->blocks) * frsize;
    d.UsedSpace = d.TotalSpace - d.FreeSpace;
    d.FreePercent = Percent(d.FreeSpace, d.TotalSpace);
    d.UsedPercent = Percent(d.UsedSpace, d.TotalSpace);
    d.Blksize = static_cast<int32_t>(std::min<uint64_t>(fs->bsize, INT32_MAX));
    d.InodeTotal = static_cast<int64_t>(std::min<uint64_t>(fs->files, INT64_MAX));
    d.InodeUsed = static_cast<int64_t>(fs->files - std::min(fs->ffree, fs->files));
    d.InodeUsedPercent =
        Percent(static_cast<uint64_t>(d.InodeUsed), static_cast<uint64_t>(d.InodeTotal));
    d.MountOption = m.options;
    FillRates(d, FindCounters(stats, m), now);
    out.push_back(std::move(d));
  }
  return {std::move(out), {}};
}

// Runs a complete GetDisk, so it also moves the baseline of the rates. The path must equal a mount
// point exactly: a directory below one, a mount past the MaxDisks limit and a failed reading all
// give 0.
double HostMetrics::GetSysDiskUsedPercent(std::string_view path) const {
  const Reading<std::vector<DiskPerf>> disks = GetDisk();
  if (!disks.ok()) {
    logutil::Println("NC851", " Usage Error path=", path, ",Error=", disks.error);
    return 0;
  }
  for (const DiskPerf& d : disks.value) {
    if (d.MountPoint == path) return d.UsedPercent;
  }
  return 0;
}

double HostMetrics::CollectQueryDouble(std::string_view path) const {
  if (!WmiEnabled()) return 0;
  constexpr std::string_view kPrefix = "\\LogicalDisk(";
  if (!path.starts_with(kPrefix)) return 0;
  // Searches from the end, so that a mount point containing the same two characters stays whole.
  const size_t close = path.rfind(")\\");
  if (close == std::string_view::npos || close < kPrefix.size()) return 0;
  const std::string_view mount = path.substr(kPrefix.size(), close - kPrefix.size());
  const std::string_view counter = path.substr(close + 2);
  const std::optional<std::string> mountinfo = files_.ReadProc("self/mountinfo");
  const std::optional<std::string> diskstats = files_.ReadProc("diskstats");
  if (!mountinfo || !diskstats) return 0;
  const std::vector<DiskCounters> stats = platform::host::ParseDiskStats(*diskstats);
  for (const MountEntry& m : LocalMounts(*mountinfo)) {
    if (m.mount_point != mount) continue;
    const DiskCounters* c = FindCounters(stats, m);
    if (c == nullptr) return 0;
    const std::optional<double> raw = RawOf(*c, counter);
    // An unknown counter leaves before Rate, so it adds no entry to the cache.
    if (!raw) return 0;
    // The given path equals the key GetDisk builds for this mount and counter, so both continue
    // from the same last sample.
    return Scaled(counter, Rate(std::string(path), *raw, mono_ms_()));
  }
  return 0;
}

RateCache& GetRateCache() {
  static RateCache* const cache = new RateCache();  // never destroyed
  return *cache;
}

HostMetrics& SystemHostMetrics() {
  static const platform::host::HostFiles* const files = new platform::host::HostFiles();
  static HostMetrics* const metrics = new HostMetrics(*files, GetRateCache());
  return *metrics;
}

void InitializeWmi() {}

// The condition is appended as it is and must bring its own leading space. The configuration is
// read directly, so a wmi_enabled function given to a HostMetrics has no effect here.
std::string CreateQuery(const std::vector<std::string>& fields, std::string_view wmi_class,
                        std::string_view condition) {
  if (!config::GetConfig().WmiEnabled) return "";
  std::string q = "SELECT ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) q += ", ";
    q += fields[i];
  }
  q += " FROM ";
  q += wmi_class;
  q += condition;
  return q;
}

// Ignores the query text; the result is a message in both cases, never data.
std::string Query(std::string_view) {
  if (!config::GetConfig().WmiEnabled) return std::string(kWmiOff);
  return "no WMI on this host";
}

}  // namespace noctild::sys
