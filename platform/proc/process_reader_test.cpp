/*
 * Checks the stat parser on single lines, then the reader on a fixture tree whose expected values
 * can be worked out by hand, on a missing root and on the live /proc. The fixture tests pass 100
 * ticks per second, so their results do not depend on the host's clock setting.
 */
#include "platform/proc/process_reader.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "platform/proc/proc_testing.h"

namespace platform::proc {
namespace {

using testing::FakeProcess;
using testing::ProcTree;

TEST(ProcessStatTest, ParsesNamesWithParenthesesAndRejectsBrokenLines) {
  struct Case {
    std::string line;
    bool ok;
    std::string comm;
    int32_t ppid;
    uint64_t utime, stime, start;
  };
  // Fields 5 to 24 of a stat line: the 7 and 8 are fields 14 and 15, the 99 is field 22. Each case
  // supplies the fields before them.
  const std::string tail = " 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 99 0 0";
  const Case cases[] = {
      {"12 (php-fpm8.2) S 3" + tail, true, "php-fpm8.2", 3, 7, 8, 99},
      {"12 (php ) x) R 4" + tail, true, "php ) x", 4, 7, 8, 99},
      {"12 () S 4" + tail, true, "", 4, 7, 8, 99},
      {"12 (a b) S 4 1 1", false, "", 0, 0, 0, 0},   // cut short
      {"x (a) S 4" + tail, false, "", 0, 0, 0, 0},   // no pid
      {"12 a) S 4" + tail, false, "", 0, 0, 0, 0},   // no "("
      {"12 (a) S -" + tail, false, "", 0, 0, 0, 0},  // ppid not a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<ProcessStat> st = ParseStat(c.line);
    // An assertion that ends the test, because the lines below dereference st.
    ASSERT_EQ(st.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(st->pid, 12);
    EXPECT_EQ(st->comm, c.comm);
    EXPECT_EQ(st->ppid, c.ppid);
    EXPECT_EQ(st->utime, c.utime);
    EXPECT_EQ(st->stime, c.stime);
    EXPECT_EQ(st->start_ticks, c.start);
  }
}

TEST(ProcessReaderTest, ReadsEveryFieldOfAFixtureTree) {
  // The second argument is in KiB: 4096 KiB must come back as 4 MiB.
  ProcTree tree(1700000000, 4 * 1024);
  tree.Add({.pid = 42,
            .comm = "php ) x",
            .ppid = 7,
            .utime = 150,
            .stime = 50,
            .start_ticks = 12345,
            .rss_pages = 3,
            .cmdline = "php-fpm: pool www",
            .read_bytes = 4096,
            .write_bytes = 8192});
  tree.Add({.pid = 2, .comm = "kthreadd", .cmdline = "", .with_io = false});
  // Not processes: a name that is no number and a pid directory without a stat file.
  std::filesystem::create_directories(tree.root() + "/self0");
  // This name passes the number test in List, so the process is dropped only when its stat file
  // fails to open.
  std::filesystem::create_directories(tree.root() + "/77");

  const ProcessReader reader(tree.root(), 100);
  EXPECT_EQ(reader.BootTime(), 1700000000);
  EXPECT_EQ(reader.MemTotalBytes(), 4u * 1024 * 1024);

  std::vector<ProcessSample> list;
  ASSERT_TRUE(reader.List(list, kWithCmdline | kWithIo));
  std::map<int32_t, ProcessSample> by_pid;
  // Directory order is not fixed, so the samples are looked up by pid.
  for (const ProcessSample& s : list) by_pid[s.pid] = s;
  ASSERT_EQ(by_pid.size(), 2u);

  const ProcessSample& p = by_pid[42];
  EXPECT_EQ(p.name, "php ) x");
  EXPECT_EQ(p.ppid, 7);
  EXPECT_EQ(p.cpu, 200u * 100000u);      // 200 ticks at 100/s = 2 s = 2e7 units of 100 ns
  EXPECT_EQ(p.create_time, 1700000123);  // btime + 12345 / 100
  EXPECT_EQ(p.rss_bytes, 3 * ::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(p.cmdline, "php-fpm: pool www");
  EXPECT_EQ(p.read_bytes, 4096u);
  EXPECT_EQ(p.write_bytes, 8192u);
  // The fixture directories were created by this process and so belong to its effective user.
  EXPECT_EQ(p.uid, ::geteuid());

  const ProcessSample& k = by_pid[2];
  EXPECT_EQ(k.cmdline, "");
  // The flag was set, but this process has no io file: the count is 0 and the process is still
  // listed.
  EXPECT_EQ(k.read_bytes, 0u);

  // Without the flags neither command line nor I/O is read.
  ASSERT_TRUE(reader.List(list, 0));
  for (const ProcessSample& s : list) {
    EXPECT_EQ(s.cmdline, "");
    EXPECT_EQ(s.read_bytes, 0u);
  }

  ASSERT_TRUE(reader.Read(42, 0).has_value());
  EXPECT_FALSE(reader.Read(43, 0).has_value());
  // 150 + 50 ticks at 100 per second are 2 s.
  EXPECT_DOUBLE_EQ(reader.CpuTimeMs(42).value(), 2000.0);
}

TEST(ProcessReaderTest, AMissingRootListsNothing) {
  const ProcessReader reader("/nonexistent-proc-root", 100);
  // Starts with three entries to show that a failed List empties the vector too.
  std::vector<ProcessSample> list(3);
  EXPECT_FALSE(reader.List(list, 0));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(reader.BootTime(), 0);
  EXPECT_EQ(reader.MemTotalBytes(), 0u);
}

TEST(ProcessReaderTest, TheLiveTreeHoldsThisProcess) {
  const ProcessReader& reader = SystemProcessReader();
  const std::optional<ProcessSample> self = reader.Read(::getpid(), kWithCmdline | kWithIo);
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_GT(self->rss_bytes, 0);
  // Fails if btime was not found: the start time would then be mere seconds since boot, far below
  // this bound.
  EXPECT_GT(self->create_time, 1600000000);
  EXPECT_FALSE(self->cmdline.empty());
  EXPECT_GE(LogicalCpuCount(), 1);
  EXPECT_FALSE(UserName(::geteuid()).empty());
  // A uid that no account is expected to have.
  EXPECT_EQ(UserName(4000000000u), "");
}

}  // namespace
}  // namespace platform::proc
