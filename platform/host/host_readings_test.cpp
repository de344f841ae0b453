/*
 * Feeds the parsers short texts that mix good lines with broken ones, and checks that only the
 * good ones come out and that each value is from the right column. The other tests cover the
 * filesystem kinds, the device name lookup in a temporary sys tree and statvfs on the machine's
 * real root. No test depends on another.
 */
#include "platform/host/host_readings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessel/testutil/temp_dir.h"

namespace platform::host {
namespace {

TEST(HostReadingsTest, CpuLine) {
  struct Case {
    std::string stat;
    bool found;
    uint64_t user, steal, guest_nice;
  };
  // The columns checked are the first, eighth and tenth, so a parser that is off by one shows up.
  // The row with three counters fails because four are needed, and "-10" fails because a sign is
  // no digit, which drops the whole line.
  const Case cases[] = {
      {"cpu  100 20 30 400 5 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\n", true, 100, 8, 10},
      {"intr 5\ncpu  1 2 3 4 5 6 7 8\n", true, 1, 8, 0},  // an older kernel: no guest fields
      {"cpu0 1 2 3 4 5\n", false, 0, 0, 0},               // per-processor lines only
      {"cpu  1 2 x 4 5 6 7 8 9 10\n", false, 0, 0, 0},
      {"cpu  1 2 3\n", false, 0, 0, 0},
      {"cpu  1 2 3 4 5 6 7 8 9 -10\n", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    const std::optional<CpuTicks> t = ParseCpuLine(c.stat);
    ASSERT_EQ(t.has_value(), c.found);
    // Rows that expect nothing end here; the assertion above has already stopped the test on a
    // mismatch, so t holds a value below.
    if (!t) continue;
    EXPECT_EQ(t->user, c.user);
    EXPECT_EQ(t->steal, c.steal);
    EXPECT_EQ(t->guest_nice, c.guest_nice);
  }
}

TEST(HostReadingsTest, MemInfoSkipsWhatItCannotRead) {
  // MemAvailable has no number and Buffers a bad one, and neither may disturb the lines after it.
  // HugePages_Total is a name the parser does not know.
  const MemInfoKb m = ParseMemInfo(
      "MemTotal:       16384000 kB\nMemFree: 100 kB\nMemAvailable:\nBuffers: x kB\n"
      "Cached:  300 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\nHugePages_Total: 0\n");
  EXPECT_EQ(m.mem_total, 16384000u);
  EXPECT_EQ(m.mem_free, 100u);
  EXPECT_FALSE(m.mem_available.has_value());
  EXPECT_FALSE(m.buffers.has_value());
  EXPECT_EQ(m.cached, 300u);
  // A reported 0 is a reading: an empty optional would not equal 0u.
  EXPECT_EQ(m.swap_total, 0u);
}

TEST(HostReadingsTest, MountInfo) {
  // In these literals \\040 stands for the four characters \040 as the kernel writes them. The
  // last line has only two digits after its backslash.
  const std::vector<MountEntry> m = ParseMountInfo(
      "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
      "40 32 0:45 /@home /home rw shared:5 master:1 - btrfs /dev/sdb2 rw,space_cache\n"
      "41 32 8:17 / /mnt/with\\040blank\\134x ro - ext4 /dev/sdb1 ro\n"
      "42 32 0:50 / /short rw\n"                // no separator: skipped
      "43 32 a:b / /bad rw - ext4 /dev/x rw\n"  // no numbers: skipped
      "44 32 0:51 / /mnt/odd\\04 rw - xfs /dev/sdc rw\n");
  // Two of the six lines are dropped, so m[3] is the sixth line. The assertion also guards the
  // indexes below.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].mount_point, "/");
  EXPECT_EQ(m[0].fs_type, "ext4");
  EXPECT_EQ(m[0].source, "/dev/vda");
  EXPECT_EQ(m[0].major, 254u);
  // These are the options of the mount, before the separator, not the "rw,discard" at the end of
  // the line.
  EXPECT_EQ(m[0].options, "rw,relatime");
  EXPECT_EQ(m[1].root, "/@home");
  EXPECT_EQ(m[1].fs_type, "btrfs");  // optional fields before the separator are skipped
  EXPECT_EQ(m[1].source, "/dev/sdb2");
  EXPECT_EQ(m[2].mount_point, "/mnt/with blank\\x");
  EXPECT_EQ(m[2].minor, 17u);
  EXPECT_EQ(m[3].mount_point, "/mnt/odd\\04");  // a cut escape stays as it is
}

TEST(HostReadingsTest, FileSystemKinds) {
  struct Case {
    const char* type;
    bool network, pseudo;
  };
  // The first five types answer no to both questions, which is what makes a type count as a disk.
  const Case cases[] = {
      {"ext4", false, false},    {"btrfs", false, false},   {"xfs", false, false},
      {"overlay", false, false}, {"fuseblk", false, false}, {"nfs", true, false},
      {"nfs4", true, false},     {"cifs", true, false},     {"smb3", true, false},
      {"ceph", true, false},     {"9p", true, false},       {"fuse.sshfs", true, false},
      {"tmpfs", false, true},    {"proc", false, true},     {"cgroup2", false, true},
      {"devtmpfs", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(IsNetworkFileSystem(c.type), c.network);
    EXPECT_EQ(IsPseudoFileSystem(c.type), c.pseudo);
  }
}

TEST(HostReadingsTest, DiskStats) {
  // The vda line has 18 fields, of which the last four are ignored; sda1 has exactly the 14 needed
  // and sda2 has 13. sda3 has a letter in its sectors-read column.
  const std::vector<DiskCounters> d = ParseDiskStats(
      " 254       0 vda 100 1 800 50 200 2 1600 70 0 300 400 0 0 0 0\n"
      "   8       1 sda1 5 0 40 1 6 0 48 2 0 7 9\n"
      "   8       2 sda2 5 0 40 1 6 0 48 2 0 7\n"  // short
      "   8       3 sda3 5 0 x 1 6 0 48 2 0 7 9\n");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].name, "vda");
  EXPECT_EQ(d[0].major, 254u);
  EXPECT_EQ(d[0].reads, 100u);
  EXPECT_EQ(d[0].sectors_read, 800u);
  EXPECT_EQ(d[0].writes, 200u);
  EXPECT_EQ(d[0].sectors_written, 1600u);
  // Columns 12 and 13, counted from 0; the 0 before them is the number of requests in flight.
  EXPECT_EQ(d[0].io_ms, 300u);
  EXPECT_EQ(d[0].weighted_ms, 400u);
  EXPECT_EQ(d[1].name, "sda1");
}

TEST(HostReadingsTest, BlockDeviceNameFromTheSysTree) {
  tessel::testutil::TempDir sys;
  // mkdir makes one level at a time, so "dev" must come before "dev/block".
  ASSERT_EQ(::mkdir(sys.File("dev").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(sys.File("dev/block").c_str(), 0755), 0);
  // The link's target does not exist, and need not: the name is taken from the link's text without
  // following it.
  ASSERT_EQ(
      ::symlink("../../devices/pci0000:00/virtio1/block/vda", sys.File("dev/block/254:0").c_str()),
      0);
  // The proc root is missing on purpose, for the ReadProc check at the end.
  HostFiles files(HostRoots{"/nonexistent", sys.path()});
  EXPECT_EQ(files.BlockDeviceName(254, 0), "vda");
  EXPECT_FALSE(files.BlockDeviceName(8, 0).has_value());
  EXPECT_FALSE(files.ReadProc("stat").has_value());
}

TEST(HostReadingsTest, LiveRootFileSystem) {
  const std::optional<FsStat> s = SystemStatFs("/");
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->blocks, 0u);
  // Real sizes differ from machine to machine, so only relations that hold on any of them are
  // checked.
  EXPECT_LE(s->bfree, s->blocks);
  EXPECT_FALSE(SystemStatFs("/nonexistent/path").has_value());
}

}  // namespace
}  // namespace platform::host
