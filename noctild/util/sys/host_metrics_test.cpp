/*
 * Checks the host readings against a proc and sys tree made up for each test, a table of statvfs
 * answers and a clock moved by hand, so the expected numbers can be worked out from the text a
 * test writes. A test builds a HostFixture, writes the kernel files it needs, calls the fixture's
 * HostMetrics and compares values and error codes. The rate tests read, move the clock on, rewrite
 * the counters and read again, because a first reading only leaves samples in the RateCache. The
 * last test reads the real machine and compares with what sysconf, sysinfo and stat say.
 */
#include "noctild/util/sys/host_metrics.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "tessel/testutil/temp_dir.h"

namespace noctild::sys {
namespace {

using platform::host::FsStat;
using platform::host::HostFiles;
using platform::host::HostRoots;
using tessel::testutil::TempDir;
using tessel::testutil::WriteTextFile;

// A proc tree of the test's own, a statvfs answering from a table, a hand-moved monotonic clock.
struct HostFixture {
  // mkdir makes one level at a time, so dev has to come before dev/block.
  HostFixture() {
    ::mkdir(proc.File("self").c_str(), 0755);
    ::mkdir(sys.File("dev").c_str(), 0755);
    ::mkdir(sys.File("dev/block").c_str(), 0755);
  }
  // The name is relative to the proc root; "self/mountinfo" relies on the directory made in the
  // constructor.
  void Write(const std::string& name, const std::string& text) {
    WriteTextFile(proc.File(name), text);
  }
  // A mount line of the mount table.
  static std::string Mount(int id, const std::string& mm, const std::string& point,
                           const std::string& type, const std::string& source) {
    // The order is that of /proc/self/mountinfo: id, parent id, major:minor, root, mount point,
    // options, a dash, type, source, super options. Mount(1, "254:0", "/", "ext4", "/dev/vda")
    // gives "1 1 254:0 / / rw,relatime - ext4 /dev/vda rw".
    return std::to_string(id) + " 1 " + mm + " / " + point + " rw,relatime - " + type + " " +
           source + " rw\n";
  }

  // Members are built in the order of their declaration, so both directories must stand above
  // files, which takes their paths.
  TempDir proc, sys;
  // Answers by mount point; a path with no entry here makes the statvfs fail.
  std::map<std::string, FsStat> fs;
  // Every path asked, in order and whether or not it had an answer, so that a test can show which
  // mounts were left alone.
  std::vector<std::string> asked;
  // The clock in metrics reads this member at each call, so what a test adds between two readings
  // is the time the rates are divided by.
  int64_t now_ms = 1000;
  bool wmi = true;
  // The lambdas here and in metrics hold this, so the fixture must stay at its address; the mutex
  // inside RateCache already rules out copying and moving it.
  HostFiles files{HostRoots{proc.path(), sys.path()},
                  [this](const std::string& path) -> std::optional<FsStat> {
                    asked.push_back(path);
                    auto it = fs.find(path);
                    if (it == fs.end()) return std::nullopt;
                    return it->second;
                  },
                  /*clk_tck=*/100};
  RateCache cache;
  // Keeps references to files and cache, which therefore have to be declared above it.
  HostMetrics metrics{files, cache, [this] { return now_ms; }, [this] { return wmi; }};
};

TEST(HostMetricsTest, CpuTimes) {
  HostFixture f;
  // Ticks, 100 to the second in this fixture, in the order user, nice, system, idle, iowait, irq,
  // softirq, steal, guest, guest nice. The cpu0 line repeats the numbers, so adding it to the
  // first line would double every result.
  f.Write("stat", "cpu  100 20 30 400 5 6 7 8 9 10\ncpu0 100 20 30 400 5 6 7 8 9 10\n");
  const Reading<SysCpuInfo> r = f.metrics.GetCPUTimes();
  ASSERT_TRUE(r.ok()) << r.error;
  const SysCpuInfo& c = r.value;
  EXPECT_DOUBLE_EQ(c.User, 1.00);
  EXPECT_DOUBLE_EQ(c.Nice, 0.20);
  EXPECT_DOUBLE_EQ(c.System, 0.30);
  EXPECT_DOUBLE_EQ(c.Idle, 4.00);
  EXPECT_DOUBLE_EQ(c.Iowait, 0.05);
  EXPECT_DOUBLE_EQ(c.Irq, 0.06);
  EXPECT_DOUBLE_EQ(c.Softirq, 0.07);
  EXPECT_DOUBLE_EQ(c.Steal, 0.08);
  EXPECT_DOUBLE_EQ(c.Guest, 0.09);
  EXPECT_DOUBLE_EQ(c.GuestNice, 0.10);
  // 100 + 20 + 30 + 400 + 5 + 6 + 7 + 8 = 576 ticks, or 5.76 s; adding the guest ticks 9 and 10 as
  // well would give 5.95.
  EXPECT_NEAR(c.Total, 5.76, 1e-12);  // without the guest times
  EXPECT_EQ(c.Stolen, 0);
  EXPECT_EQ(c.Percent, 0);
}

TEST(HostMetricsTest, MemoryAndModel) {
  HostFixture f;
  f.Write("meminfo",
          "MemTotal:       16000000 kB\nMemFree:         2000000 kB\n"
          "MemAvailable:    6000000 kB\nBuffers: 100 kB\nCached: 200 kB\n"
          "SwapTotal:       4000000 kB\nSwapFree:        3000000 kB\n");
  // The two processors carry different names, which shows that the first one is reported.
  f.Write("cpuinfo",
          "processor\t: 0\nmodel name\t: Test CPU @ 2.00GHz\n\nprocessor\t: 1\n"
          "model name\t: Other\n");
  const Reading<SysMemInfo> r = f.metrics.GetSysMemInfo();
  ASSERT_TRUE(r.ok()) << r.error;
  const SysMemInfo& m = r.value;
  EXPECT_EQ(m.VirtualTotal, 16000000ull * 1024);
  EXPECT_EQ(m.VirtualFree, 2000000ull * 1024);
  // 16000000 - 6000000 kB, reckoned from MemAvailable; from MemFree it would be 14000000 kB.
  EXPECT_EQ(m.VirtualUsed, 10000000ull * 1024);
  EXPECT_DOUBLE_EQ(m.VirtualUsedPercent, 62.5);
  EXPECT_EQ(m.SwapTotal, 4000000ull * 1024);
  EXPECT_EQ(m.SwapFree, 3000000ull * 1024);
  EXPECT_EQ(m.SwapUsed, 1000000ull * 1024);
  EXPECT_DOUBLE_EQ(m.SwapUsedPercent, 25);
  EXPECT_EQ(f.metrics.GetMemorySize().value, 16000000ull * 1024);
  EXPECT_EQ(f.metrics.GetCPUType().value, "Test CPU @ 2.00GHz");

  // No swap at all: no division by zero.
  f.Write("meminfo", "MemTotal: 100 kB\nMemFree: 50 kB\nMemAvailable: 75 kB\n");
  EXPECT_EQ(f.metrics.GetSysMemInfo().value.SwapUsedPercent, 0);
  // (100 - 75) / 100 kB; the missing swap lines do not keep the memory figures from being filled.
  EXPECT_DOUBLE_EQ(f.metrics.GetSysMemInfo().value.VirtualUsedPercent, 25);
}

TEST(HostMetricsTest, MissingOrBrokenFilesGiveZeroAndTheirCode) {
  HostFixture f;  // an empty proc tree
  EXPECT_EQ(f.metrics.GetCPUTimes().error.substr(0, 5), "NC832");
  EXPECT_EQ(f.metrics.GetCPUTimes().value.Total, 0);
  EXPECT_EQ(f.metrics.GetCPUType().error.substr(0, 5), "NC839");
  EXPECT_EQ(f.metrics.GetCPUType().value, "");
  EXPECT_EQ(f.metrics.GetSysMemInfo().error.substr(0, 5), "NC841");
  EXPECT_EQ(f.metrics.GetMemorySize().error.substr(0, 5), "NC846");
  EXPECT_EQ(f.metrics.GetMemorySize().value, 0u);
  EXPECT_EQ(f.metrics.GetDisk().error.substr(0, 5), "NC851");
  // From here the files exist but lack what is needed. A cpu line without numbers has to count as
  // a failure, not as zero ticks.
  f.Write("stat", "cpu  garbage\n");
  // Without MemTotal there is neither a used amount nor a percentage, so the reading fails
  // although the file can be read.
  f.Write("meminfo", "MemFree: 1 kB\n");
  f.Write("cpuinfo", "processor: 0\n");
  EXPECT_EQ(f.metrics.GetCPUTimes().error.substr(0, 5), "NC832");
  EXPECT_EQ(f.metrics.GetSysMemInfo().error.substr(0, 5), "NC841");
  const Reading<std::string> model = f.metrics.GetCPUType();
  EXPECT_TRUE(model.ok());  // a host that names no model
  EXPECT_EQ(model.value, "");
}

TEST(HostMetricsTest, LocalDisksOnly) {
  HostFixture f;
  f.Write("self/mountinfo",
          HostFixture::Mount(1, "254:0", "/", "ext4", "/dev/vda") +
              HostFixture::Mount(2, "0:40", "/data", "btrfs", "/dev/sdb") +
              HostFixture::Mount(3, "0:41", "/run", "tmpfs", "tmpfs") +
              HostFixture::Mount(4, "0:42", "/var/lib/c", "overlay", "overlay") +
              HostFixture::Mount(5, "0:43", "/mnt/nfs", "nfs4", "srv:/export") +
              HostFixture::Mount(6, "0:44", "/proc", "proc", "proc") +
              HostFixture::Mount(7, "254:0", "/bind", "ext4", "/dev/vda") +  // the same device
              HostFixture::Mount(8, "0:45", "/empty", "ext4", "/dev/vdc") +
              HostFixture::Mount(9, "0:46", "/mnt/My\\040Disk", "xfs", "/dev/vdd"));
  // The first two numbers are blocks and free blocks, the fourth and fifth inodes and free inodes.
  // Used is (1000 - 250) / 1000 = 75 %; taking the third number, 200, as the free blocks would
  // give 80 %.
  f.fs["/"] = FsStat{1000, 250, 200, 100, 40, 4096, 4096};
  f.fs["/data"] = FsStat{2000, 2000, 2000, 10, 10, 1024, 4096};
  f.fs["/var/lib/c"] = FsStat{100, 10, 5, 0, 0, 4096, 4096};
  f.fs["/empty"] = FsStat{0, 0, 0, 0, 0, 4096, 4096};  // no size: no disk
  // The mount table writes the space as \040 and this key holds a real space, so the disk is found
  // only if the path is decoded before statvfs is asked.
  f.fs["/mnt/My Disk"] = FsStat{10, 5, 5, 4, 1, 512, 512};
  const Reading<std::vector<DiskPerf>> r = f.metrics.GetDisk();
  ASSERT_TRUE(r.ok()) << r.error;
  // Network and pseudo filesystems are never asked.
  EXPECT_EQ(f.asked,
            (std::vector<std::string>{"/", "/data", "/var/lib/c", "/empty", "/mnt/My Disk"}));
  // Of nine mounts, /run, /mnt/nfs and /proc go by their type, /bind as the second mount of 254:0
  // and /empty by its size, which leaves four.
  ASSERT_EQ(r.value.size(), 4u);
  const DiskPerf& root = r.value[0];
  EXPECT_EQ(root.DeviceID, "/dev/vda");
  EXPECT_EQ(root.MajorMinor, "254:0");
  EXPECT_EQ(root.MountPoint, "/");
  EXPECT_EQ(root.FileSystem, "ext4");
  EXPECT_EQ(root.TotalSpace, 1000u * 4096);
  EXPECT_EQ(root.FreeSpace, 250u * 4096);
  EXPECT_EQ(root.UsedSpace, 750u * 4096);
  EXPECT_FLOAT_EQ(root.UsedPercent, 75);
  EXPECT_FLOAT_EQ(root.FreePercent, 25);
  EXPECT_EQ(root.Blksize, 4096);
  EXPECT_EQ(root.InodeTotal, 100);
  EXPECT_EQ(root.InodeUsed, 60);
  EXPECT_FLOAT_EQ(root.InodeUsedPercent, 60);
  EXPECT_EQ(root.MountOption, "rw,relatime");
  EXPECT_EQ(r.value[1].FileSystem, "btrfs");
  EXPECT_FLOAT_EQ(r.value[1].UsedPercent, 0);
  // An overlay stays in the list although its source names no device.
  EXPECT_EQ(r.value[2].FileSystem, "overlay");
  EXPECT_EQ(r.value[3].MountPoint, "/mnt/My Disk");

  struct Case {
    const char* path;
    double used;
  };
  // /var/lib/c has 10 of 100 blocks free, hence 90. /x would lie on the root filesystem but is no
  // mount point itself, so it gives 0 and not the 75 of "/".
  const Case cases[] = {{"/", 75}, {"/var/lib/c", 90}, {"/x", 0}, {"", 0}, {"/data/", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_NEAR(f.metrics.GetSysDiskUsedPercent(c.path), c.used, 1e-4);
  }
}

TEST(HostMetricsTest, AtMostMaxDisks) {
  HostFixture f;
  std::string mounts;
  // Each mount has a device number of its own, 8:0 to 8:39, so none is dropped as a repeated
  // device and only the limit can shorten the list.
  for (int i = 0; i < 40; ++i) {
    const std::string point = "/d" + std::to_string(i);
    mounts += HostFixture::Mount(i + 1, "8:" + std::to_string(i), point, "ext4", "/dev/sd" + point);
    f.fs[point] = FsStat{10, 5, 5, 1, 1, 4096, 4096};
  }
  f.Write("self/mountinfo", mounts);
  const Reading<std::vector<DiskPerf>> r = f.metrics.GetDisk();
  // 30 is the starting value of MaxDisks, which the whole process shares; a test that changes it
  // has to put it back or this count breaks.
  ASSERT_EQ(r.value.size(), 30u);
  EXPECT_EQ(r.value.front().MountPoint, "/d0");
  EXPECT_EQ(r.value.back().MountPoint, "/d29");
}

TEST(HostMetricsTest, DiskRatesOverTwoReadings) {
  HostFixture f;
  f.Write("self/mountinfo", HostFixture::Mount(1, "254:0", "/", "ext4", "/dev/vda") +
                                HostFixture::Mount(2, "8:1", "/b", "ext4", "/dev/sdb1"));
  f.fs["/"] = FsStat{1000, 250, 200, 100, 40, 4096, 4096};
  f.fs["/b"] = FsStat{1000, 250, 200, 100, 40, 4096, 4096};
  // "/" is found through the sys tree, "/b" by its source's device name.
  ASSERT_EQ(::symlink("../../block/vda", f.sys.File("dev/block/254:0").c_str()), 0);
  // Writes running totals, as the kernel does, not increments: a rate comes from the difference
  // between two calls. The line of sdb1 is the same every time, so "/b" stays idle throughout.
  const auto stats = [&](int reads, int sectors_read, int writes, int sectors_written, int io_ms,
                         int weighted) {
    f.Write("diskstats", " 254 0 vda " + std::to_string(reads) + " 0 " +
                             std::to_string(sectors_read) + " 0 " + std::to_string(writes) + " 0 " +
                             std::to_string(sectors_written) + " 0 0 " + std::to_string(io_ms) +
                             " " + std::to_string(weighted) +
                             "\n   8 1 sdb1 10 0 10 0 10 0 10 0 0 10 10\n");
  };
  stats(100, 1000, 50, 400, 1000, 2000);
  const Reading<std::vector<DiskPerf>> first = f.metrics.GetDisk();
  ASSERT_EQ(first.value.size(), 2u);
  // Both disks already have counters above 0, yet a total is no rate until there is an earlier
  // sample to subtract.
  for (const DiskPerf& d : first.value) {
    EXPECT_EQ(d.ReadIops, 0);
    EXPECT_EQ(d.WriteIops, 0);
    EXPECT_EQ(d.ReadBps, 0);
    EXPECT_EQ(d.WriteBps, 0);
    EXPECT_EQ(d.IOPercent, 0);
    EXPECT_EQ(d.QueueLength, 0);
  }
  // The clock has to move before the second reading; these 5000 ms are the divisor of all the
  // rates below.
  f.now_ms += 5000;
  stats(600, 11000, 150, 2400, 3500, 12000);
  const Reading<std::vector<DiskPerf>> second = f.metrics.GetDisk();
  ASSERT_EQ(second.value.size(), 2u);
  const DiskPerf& d = second.value[0];
  EXPECT_DOUBLE_EQ(d.ReadIops, 100);               // 500 reads in 5 s
  // diskstats counts sectors of 512 bytes whatever the block size of the device, so this is
  // 1024000 bytes per second.
  EXPECT_DOUBLE_EQ(d.ReadBps, 10000.0 * 512 / 5);  // 10000 sectors
  EXPECT_DOUBLE_EQ(d.WriteIops, 20);               // 100 writes
  EXPECT_DOUBLE_EQ(d.WriteBps, 2000.0 * 512 / 5);  // 2000 sectors
  EXPECT_FLOAT_EQ(d.IOPercent, 50);                // 2500 ms of I/O in 5000 ms
  EXPECT_FLOAT_EQ(d.QueueLength, 2);               // 10000 weighted ms in 5000 ms
  EXPECT_EQ(second.value[1].ReadIops, 0);          // "/b" did nothing

  // More I/O time than wall time reads as 100 %; a counter that went backwards as 0.
  f.now_ms += 5000;
  // Reads fall from 600 to 10, which is the counter going backwards; the sectors stay at 11000, so
  // ReadBps is 0 simply because nothing was added.
  stats(10, 11000, 150, 2400, 10000, 12000);
  // Copied, because the vector it comes from is gone at the end of the statement; a reference
  // would dangle.
  const DiskPerf third = f.metrics.GetDisk().value[0];
  EXPECT_FLOAT_EQ(third.IOPercent, 100);  // 6500 ms in 5000 ms: 130 %
  EXPECT_EQ(third.ReadIops, 0);
  EXPECT_EQ(third.ReadBps, 0);

  // Without time between two readings, no rate.
  stats(20, 11000, 150, 2400, 10000, 12000);
  // Reads rose from 10 to 20 while now_ms stood still, so a plain division would be by zero.
  EXPECT_EQ(f.metrics.GetDisk().value[0].ReadIops, 0);
}

TEST(HostMetricsTest, CollectQueryDoubleByPath) {
  HostFixture f;
  // f.fs stays empty in this test, so a counter query has to work without any answer from statvfs.
  f.Write("self/mountinfo", HostFixture::Mount(1, "254:0", "/", "ext4", "/dev/vda"));
  f.Write("diskstats", " 254 0 vda 100 0 0 0 0 0 0 0 0 0 0\n");
  const std::string reads = "\\LogicalDisk(/)\\Disk Reads/sec";
  EXPECT_EQ(f.metrics.CollectQueryDouble(reads), 0);
  f.now_ms += 2000;
  f.Write("diskstats", " 254 0 vda 300 0 0 0 0 0 0 0 0 0 0\n");
  // (300 - 100) reads in 2 s.
  EXPECT_DOUBLE_EQ(f.metrics.CollectQueryDouble(reads), 100);
  // An unknown mount point, an unknown counter, another object, a path cut off after its bracket
  // and an empty path.
  for (const char* bad : {"\\LogicalDisk(/x)\\Disk Reads/sec", "\\LogicalDisk(/)\\Nothing",
                          "\\Processor(_Total)\\% Processor Time", "\\LogicalDisk(", ""}) {
    EXPECT_EQ(f.metrics.CollectQueryDouble(bad), 0) << bad;
  }
}

TEST(HostMetricsTest, WmiSwitchedOff) {
  config::testing::ScopedConfig cfg("noctil._log_interval=0\n");
  HostFixture f;
  f.wmi = false;
  f.Write("self/mountinfo", HostFixture::Mount(1, "254:0", "/", "ext4", "/dev/vda"));
  f.Write("diskstats", " 254 0 vda 100 0 0 0 0 0 0 0 0 0 0\n");
  f.fs["/"] = FsStat{1000, 250, 200, 100, 40, 4096, 4096};
  const Reading<std::vector<DiskPerf>> r = f.metrics.GetDisk();
  EXPECT_TRUE(r.value.empty());
  EXPECT_EQ(r.error, "configration wmi.enabled=false");
  EXPECT_EQ(f.metrics.CollectQueryDouble("\\LogicalDisk(/)\\Disk Reads/sec"), 0);
  EXPECT_EQ(f.metrics.GetSysDiskUsedPercent("/"), 0);
  EXPECT_TRUE(cfg.log().Has("NC851"));
  // The switch is looked at before any filesystem is asked.
  EXPECT_TRUE(f.asked.empty());

  cfg.Set("noctil.wmi.enabled", "false");
  // CreateQuery and Query are free functions that know nothing of f.wmi; they follow the
  // configuration set through cfg.
  EXPECT_EQ(CreateQuery({"DeviceID", "Size"}, "Win32_LogicalDisk", " Where Size > 0"), "");
  EXPECT_EQ(Query("SELECT x FROM y"), "configration wmi.enabled=false");
  cfg.Set("noctil.wmi.enabled", "true");
  // The fields are joined with ", " and the condition is appended as it stands, so it has to bring
  // its own leading space.
  EXPECT_EQ(CreateQuery({"DeviceID", "Size"}, "Win32_LogicalDisk", " Where Size > 0"),
            "SELECT DeviceID, Size FROM Win32_LogicalDisk Where Size > 0");
}

TEST(HostMetricsTest, RateCacheKeepsAnyValue) {
  RateCache cache;
  EXPECT_FALSE(cache.Load("k").has_value());
  cache.Save("k", std::string("snapshot"));
  EXPECT_EQ(std::any_cast<std::string>(cache.Load("k")), "snapshot");
  // An int takes the place of a string: an entry has no fixed type, and a reader must cast to the
  // type last saved, since any_cast by value throws on another one.
  const std::any old = cache.Exchange("k", 7);
  EXPECT_EQ(std::any_cast<std::string>(old), "snapshot");
  EXPECT_EQ(std::any_cast<int>(cache.Load("k")), 7);
}

// The readings of this machine.
TEST(HostMetricsLiveTest, ThisHost) {
  config::testing::ScopedConfig cfg;
  HostFiles files;
  RateCache cache;
  // With no clock and no switch given, the defaults apply: steady_clock and the configured
  // wmi.enabled.
  HostMetrics metrics(files, cache);

  const auto t0 = std::chrono::steady_clock::now();
  const Reading<SysCpuInfo> a = metrics.GetCPUTimes();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Reading<SysCpuInfo> b = metrics.GetCPUTimes();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(a.ok() && b.ok()) << a.error << b.error;
  // All processors' time together grows by about their number times the wall time.
  const double n = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
  // On 4 processors the total should grow by about 4 s per second, give or take 4 * 0.35 + 0.5 =
  // 1.9.
  EXPECT_NEAR((b.value.Total - a.value.Total) / elapsed, n, n * 0.35 + 0.5);

  struct sysinfo si {};
  ASSERT_EQ(::sysinfo(&si), 0);
  const Reading<SysMemInfo> m = metrics.GetSysMemInfo();
  ASSERT_TRUE(m.ok()) << m.error;
  // totalram counts units of mem_unit bytes; it is widened first so that the product cannot
  // overflow where unsigned long has 32 bits.
  EXPECT_EQ(m.value.VirtualTotal, uint64_t{si.totalram} * si.mem_unit);
  EXPECT_FALSE(metrics.GetCPUType().value.empty());

  // "/" as stat -f reckons it: (blocks - free) / blocks.
  FILE* p = ::popen("stat -f -c '%b %f' /", "r");
  ASSERT_NE(p, nullptr);
  unsigned long long blocks = 0, free_blocks = 0;
  // The result is checked only after pclose, because a failing ASSERT returns at once and would
  // leave the pipe open.
  const int got = std::fscanf(p, "%llu %llu", &blocks, &free_blocks);
  ::pclose(p);
  ASSERT_EQ(got, 2);
  const double want = static_cast<double>(blocks - free_blocks) / blocks * 100;
  // The tolerance leaves room for files written between the two readings.
  EXPECT_NEAR(metrics.GetSysDiskUsedPercent("/"), want, 0.1);
}

}  // namespace
}  // namespace noctild::sys
