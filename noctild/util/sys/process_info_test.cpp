/*
 * Checks how ProcessProbe finds processes by name and totals their processor time and memory,
 * using a made-up process tree and a clock moved by hand. The tests build a ProbeFixture, add or
 * replace processes, and compare the readings with values worked out from ticks and pages.
 * GetProcessInfo measures across a sleep, so its test changes the tree from the clock's sleep
 * hook. The psutil route reads totals instead and keeps its matches in a ProcessCache between
 * calls.
 */
#include "noctild/util/sys/process_info.h"

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/osinfo/osinfo_testing.h"
#include "platform/proc/proc_testing.h"

namespace noctild::sys {
namespace {

using platform::proc::testing::FakeProcess;
using platform::proc::testing::ProcTree;

constexpr int32_t kSelf = 500;

// A probe over a fixture tree; the agent is pid 500 ("noctild"). Clocks move only by hand.
struct ProbeFixture {
  // Runs after the members below are built, so the probe exists before the agent is in the tree.
  // At 100 ticks a second, utime 100 is 1 s of processor time.
  ProbeFixture() { tree.Add({.pid = kSelf, .comm = "noctild", .utime = 100, .rss_pages = 4}); }

  config::testing::ScopedConfig cfg{"noctil._log_interval=0\n"};
  ProcTree tree;
  // Members are built in declaration order: reader needs tree, lister needs reader and clock,
  // probe needs lister. Reordering them would hand over unbuilt objects.
  platform::proc::ProcessReader reader{tree.root(), 100};
  osinfo::testing::ManualClock clock;
  int64_t unix_s = 1700000100;
  std::unique_ptr<osinfo::ProcessLister> lister =
      std::make_unique<osinfo::ProcessLister>(reader, 2, clock.Clock());
  std::unique_ptr<ProcessProbe> probe =
      std::make_unique<ProcessProbe>(*lister, reader, kSelf, [this] { return unix_s; });
};

TEST(ProcessInfoTest, SumsTheProcessesOfTheExactTrimmedName) {
  ProbeFixture f;
  f.tree.Add({.pid = 10, .comm = "php-fpm", .utime = 0, .rss_pages = 2});
  f.tree.Add({.pid = 11, .comm = " php-fpm ", .utime = 0, .rss_pages = 3});
  f.tree.Add({.pid = 12, .comm = "PHP-FPM", .utime = 0, .rss_pages = 5});
  // Adding a pid again replaces its entry, so the sample after the sleep sees more ticks: 0.2 s
  // for pid 10, 0.4 s for pid 11, and 0.1 s for the agent, which is 5% of 1 s on 2 processors.
  f.clock.on_sleep = [&] {
    f.tree.Add({.pid = 10, .comm = "php-fpm", .utime = 20, .rss_pages = 2});
    f.tree.Add({.pid = 11, .comm = " php-fpm ", .utime = 40, .rss_pages = 3});
    f.tree.Add({.pid = kSelf, .comm = "noctild", .utime = 110, .rss_pages = 4});
  };
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  const ProcessReadings r = f.probe->GetProcessInfo("php-fpm");
  // (0.2 s + 0.4 s) over 1 s on 2 processors.
  EXPECT_NEAR(r.Get("cpu_proc"), 30.0, 1e-4);
  // 2 + 3 pages; the 5 pages of PHP-FPM would make it 10 if case were ignored.
  EXPECT_DOUBLE_EQ(r.Get("heap_proc"), 5.0 * page);
  EXPECT_NEAR(r.Get("self_cpu_proc"), 5.0, 1e-4);
  EXPECT_DOUBLE_EQ(r.Get("self_heap_proc"), 4.0 * page);
  ASSERT_EQ(r.cpu_times.size(), 2u);
  EXPECT_DOUBLE_EQ(r.cpu_times.at(10), 200.0);
  EXPECT_DOUBLE_EQ(r.cpu_times.at(11), 400.0);

  // Only the process's name is trimmed: a name given with a blank matches nothing.
  const ProcessReadings blank = f.probe->GetProcessInfo(" php-fpm");
  EXPECT_EQ(blank.values.count("cpu_proc"), 0u);
  EXPECT_TRUE(blank.cpu_times.empty());
  // No name: the agent's own readings all the same.
  const ProcessReadings none = f.probe->GetProcessInfo("");
  EXPECT_EQ(none.values.count("heap_proc"), 0u);
  EXPECT_DOUBLE_EQ(none.Get("self_heap_proc"), 4.0 * page);
}

TEST(ProcessInfoTest, ThePsutilRouteIgnoresCaseAndRemembersWhatDidNotMatch) {
  ProbeFixture f;
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  f.tree.Add({.pid = 10, .comm = "PHP-FPM", .utime = 30, .rss_pages = 2});
  f.tree.Add({.pid = 11, .comm = "bash", .utime = 5, .rss_pages = 7});
  ProcessCache cache;
  ProcessReadings r = f.probe->GetProcessInfoPsutil("php-fpm", cache);
  EXPECT_DOUBLE_EQ(r.Get("heap_proc"), 2.0 * page);
  ASSERT_EQ(r.cpu_times.size(), 1u);
  EXPECT_DOUBLE_EQ(r.cpu_times.at(10), 300.0);
  // Size counts the matched pids (10), SizeAll the compared ones (10, 11 and the agent).
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.SizeAll(), 3u);
  // The agent: 1 s of processor time over its 100 s of life (created at btime).
  EXPECT_DOUBLE_EQ(r.Get("self_cpu_time"), 1000.0);
  // 1 s / 100 s: this share is not divided by the 2 processors, which would give 0.5.
  EXPECT_NEAR(r.Get("self_cpu_proc"), 1.0, 1e-9);
  EXPECT_DOUBLE_EQ(r.Get("self_heap_proc"), 4.0 * page);

  // pid 11 is known not to match: renaming it changes nothing; a new pid is compared.
  f.tree.Add({.pid = 11, .comm = "php-fpm", .utime = 5, .rss_pages = 7});
  f.tree.Add({.pid = 12, .comm = "Php-Fpm", .utime = 1, .rss_pages = 1});
  f.tree.Remove(10);
  r = f.probe->GetProcessInfoPsutil("php-fpm", cache);
  // Only the page of pid 12; counting pid 11 as well would give 8.
  EXPECT_DOUBLE_EQ(r.Get("heap_proc"), 1.0 * page);
  EXPECT_EQ(r.cpu_times.count(11), 0u);
  EXPECT_TRUE(cache.IsMatched(12));
  EXPECT_FALSE(cache.IsMatched(10));  // gone from the table, gone from the matched set
  EXPECT_EQ(cache.SizeAll(), 3u);
}

TEST(ProcessInfoTest, FindPidsByNameIsExactAndSaysWhyItFoundNothing) {
  ProbeFixture f;
  f.tree.Add({.pid = 10, .comm = "fluent-bit"});
  f.tree.Add({.pid = 11, .comm = "fluent-bit"});
  f.tree.Add({.pid = 12, .comm = "Fluent-Bit"});
  PidsResult r = f.probe->FindPIDsByName("fluent-bit");
  std::sort(r.pids.begin(), r.pids.end());
  EXPECT_EQ(r.pids, (std::vector<int32_t>{10, 11}));
  EXPECT_FALSE(r.error.has_value());

  r = f.probe->FindPIDsByName("fluent");
  EXPECT_TRUE(r.pids.empty());
  EXPECT_EQ(r.error.value_or(""), "no processes found with the name 'fluent'");

  // Only the reader is broken; the probe still gets the working lister, so the failures below come
  // from reading the process table.
  platform::proc::ProcessReader gone("/nonexistent-proc-root", 100);
  ProcessProbe broken(*f.lister, gone, kSelf, [] { return int64_t{0}; });
  r = broken.FindPIDsByName("fluent-bit");
  // A prefix test: the cause that follows the colon is left open.
  EXPECT_EQ(r.error.value_or("").rfind("failed to get processes: ", 0), 0u);
  ProcessCache cache;
  EXPECT_FALSE(broken.InitFromPsutil(cache, "x"));
  EXPECT_TRUE(broken.GetProcessInfoPsutil("x", cache).empty());
  EXPECT_TRUE(f.cfg.log().Has("NC862-02"));
}

TEST(ProcessInfoTest, TheCacheFillsFromEitherListing) {
  ProbeFixture f;
  f.tree.Add({.pid = 10, .comm = "php-cgi"});
  f.tree.Add({.pid = 11, .comm = "PHP-CGI"});
  f.tree.Add({.pid = 12, .comm = "bash"});
  ProcessCache os;
  EXPECT_TRUE(f.probe->InitFromOsinfo(os, "php-cgi"));
  // The osinfo listing compares case and leaves out PHP-CGI; the psutil one below takes both.
  EXPECT_EQ(os.Size(), 1u);
  EXPECT_EQ(os.SizeAll(), 4u);
  ProcessCache ps;
  EXPECT_TRUE(f.probe->InitFromPsutil(ps, "php-cgi"));
  EXPECT_EQ(ps.Size(), 2u);
  EXPECT_TRUE(ps.IsKnown(12));
  // Pids not in the given list leave both the matched and the known set.
  ps.RefreshAllPids({10});
  EXPECT_TRUE(ps.IsMatched(10));
  EXPECT_FALSE(ps.IsMatched(11));
  EXPECT_EQ(ps.SizeAll(), 1u);
}

}  // namespace
}  // namespace noctild::sys
