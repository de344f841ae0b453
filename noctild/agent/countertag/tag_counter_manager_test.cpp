/*
 * Drives the tag counter loop and its tasks with a fake host and mostly fake clocks, then checks
 * the packs the host or a recording task received. Loop tests go through Turn, RunTasks or the
 * real thread; task tests call process directly with a pack from Given, one call per simulated
 * period. State carries over between those calls, in the task and in the host, so the order of the
 * calls is part of what is tested.
 */
#include "noctild/agent/countertag/tag_counter_manager.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/counter_testing.h"
#include "noctild/agent/countertag/countertag_testing.h"
#include "noctild/agent/countertag/tag_tasks.h"
#include "platform/proc/process_reader.h"

namespace noctild::countertag {
namespace {

using config::testing::ScopedConfig;
using counter::testing::FakeCounterClock;
using tessel::pack::TagCountPack;
using testing::FakeTagHost;

// A task that keeps what it is given.
class Keep final : public Task {
 public:
  void process(std::unique_ptr<TagCountPack> pack) override { packs.push_back(std::move(pack)); }
  std::vector<std::unique_ptr<TagCountPack>> packs;
};

// Children of this process that ended and were not waited for.
int Zombies() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    // Without a stat line to read, the entry is no process, or its process ended after the
    // directory was listed.
    if (!std::getline(in, line)) continue;
    const std::optional<platform::proc::ProcessStat> st = platform::proc::ParseStat(line);
    if (st && st->ppid == ::getpid() && st->state == 'Z') ++n;
  }
  return n;
}

std::unique_ptr<TagCountPack> Given(int64_t time = 1700000100000) {
  auto p = tessel::pack::NewTagCountPack();
  p->header.Time = time;
  return p;
}

// Counting seconds from 1700000000: an interval of 1000 ms is raised to 5000, the first wait runs
// from 1 to 4, and five polls reach the boundary at 5. The 60 s case polls from 4 to 40. The last
// case starts 0.1 s before a boundary, so its wait ends 2.9 s into the slot, yet the pack carries
// the slot's start.
TEST(TagCounterLoopTest, PeriodsAreSlotsOfAtLeastFiveSeconds) {
  struct Case {
    const char* conf;
    int64_t start;
    int64_t period;
    int64_t first_slot;
    bool polled;  // reached by the 200 ms polls (else the 3 s wait already crossed the boundary)
  };
  const Case cases[] = {
      {"noctil.tag_counter_interval=1000\n", 1700000001000, 5000, 1700000005000, true},
      {"noctil.tag_counter_interval=60000\n", 1700000001000, 60000, 1700000040000, true},
      {"", 1700000004900, 5000, 1700000005000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    ScopedConfig cfg(c.conf);
    FakeCounterClock clock(c.start);
    FakeTagHost host;
    auto keep = std::make_shared<Keep>();
    TagCounterManager m({keep}, clock, host);
    EXPECT_EQ(m.period(), c.period);
    ASSERT_TRUE(m.Turn());
    ASSERT_EQ(keep->packs.size(), 1u);
    const TagCountPack& p = *keep->packs[0];
    EXPECT_EQ(p.header.Time, c.first_slot);
    // Begun within 200 ms after the boundary, never before it.
    EXPECT_GE(clock.Now(), c.first_slot);
    if (c.polled) {
      EXPECT_LT(clock.Now(), c.first_slot + 200);
    }
    EXPECT_EQ(p.header.Pcode, 5);
    EXPECT_EQ(p.header.Oid, 1234);
    EXPECT_EQ(p.GetTag("oname"), "web-1");
    EXPECT_EQ(clock.Sleeps().front(), 3000);
  }
}

TEST(TagCounterLoopTest, NothingRunsWithoutAnIdentityOrWhileSwitchedOff) {
  ScopedConfig cfg;
  FakeCounterClock clock;
  FakeTagHost host;
  auto keep = std::make_shared<Keep>();
  // The same task is listed twice, so one period must hand it two packs.
  TagCounterManager m({keep, keep}, clock, host);
  host.identity.pcode = 0;
  m.RunTasks(clock.Now());
  host.identity.pcode = 5;
  host.identity.oid = 0;
  m.RunTasks(clock.Now());
  EXPECT_TRUE(keep->packs.empty());
  host.identity.oid = 1234;
  cfg.Set("noctil.tag_counter_enabled", "false");
  m.RunTasks(clock.Now());
  EXPECT_TRUE(keep->packs.empty());
  cfg.Set("noctil.tag_counter_enabled", "true");
  m.RunTasks(clock.Now());
  EXPECT_EQ(keep->packs.size(), 2u);  // each task its own pack
  EXPECT_NE(keep->packs[0].get(), keep->packs[1].get());
}

// Uses the real clock. The loop's first wait lasts three seconds, so the two-second bound holds
// only if the stop request cuts the sleep short.
TEST(TagCounterLoopTest, StopEndsTheLoopInTheMiddleOfAWait) {
  ScopedConfig cfg;
  FakeTagHost host;
  TagCounterManager m({std::make_shared<Keep>()}, counter::SystemCounterClock(), host);
  m.Start();
  const auto t0 = std::chrono::steady_clock::now();
  m.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(TagTaskMeteringTest, TagsOfAPhpAgentAndEveryFiveMinutes) {
  ScopedConfig cfg;
  FakeCounterClock clock(1700000123456);
  FakeTagHost host;
  TagTaskMetering task(host, clock, 6);
  task.process(Given(1700000120000));
  ASSERT_EQ(host.sent.size(), 1u);
  const TagCountPack& p = *host.sent[0];
  EXPECT_EQ(p.Category, "metering");
  EXPECT_EQ(p.GetTag("otype"), "1");
  EXPECT_EQ(p.GetTag("subtype"), "4");
  // The metering pack writes the address as a signed decimal: 0xC0A80001 read as an int32_t.
  EXPECT_EQ(p.GetTag("ip"), "-1062731775");
  EXPECT_EQ(p.GetTag("host_uuid"), "host-uuid-1");
  EXPECT_EQ(p.GetTag("csp"), "");
  EXPECT_EQ(p.Data->GetLong("mcore"), 6);
  // The next five-minute boundary: 1700000100000 + 300000. Nothing moves the fake clock after
  // this, so it is the pack's own time that holds back 1700000395000 and lets 1700000400000
  // through.
  EXPECT_EQ(task.nextTime(), 1700000400000);

  task.process(Given(1700000395000));
  EXPECT_EQ(host.sent.size(), 1u);
  host.env = {{"noctil.otype", "7"}, {"noctil.osubtype", "2"}, {"CLOUD_PLATFORM", "aws"}};
  task.process(Given(1700000400000));
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[1]->GetTag("otype"), "7");
  EXPECT_EQ(host.sent[1]->GetTag("subtype"), "2");
  EXPECT_EQ(host.sent[1]->GetTag("csp"), "aws");
}

TEST(TagTaskTxStatusTest, BucketsAndPerStatusFields) {
  ScopedConfig cfg;
  FakeTagHost host;
  TagTaskTxStatus task(host);
  host.status.b200 = {3, 300};
  host.status.b400 = {1, 40};
  host.status.b500 = {1, 900};
  host.status.by_status = {{200, {3, 300}}, {404, {1, 40}}, {503, {1, 900}}};
  task.process(Given());
  // The first call emptied the host's status, so this pack has the bucket fields at zero and no
  // per-status fields.
  task.process(Given());  // an idle period
  ASSERT_EQ(host.sent.size(), 2u);
  const auto& d = *host.sent[0]->Data;
  EXPECT_EQ(host.sent[0]->Category, "tx_status");
  // Count and time for three buckets make 6 fields, and count and time for three statuses make 6
  // more.
  EXPECT_EQ(d.Size(), 12u);
  EXPECT_EQ(d.GetLong("200_total_count"), 3);
  EXPECT_EQ(d.GetLong("500_total_time"), 900);
  EXPECT_EQ(d.GetLong("404_count"), 1);
  EXPECT_EQ(d.GetLong("503_time"), 900);
  const auto& idle = *host.sent[1]->Data;
  EXPECT_EQ(idle.Size(), 6u);
  for (const char* k : {"200_total_count", "200_total_time", "400_total_count", "400_total_time",
                        "500_total_count", "500_total_time"}) {
    EXPECT_TRUE(idle.ContainsKey(k)) << k;
    EXPECT_EQ(idle.GetLong(k), 0) << k;
  }
  cfg.Set("noctil.tx_status_meter_enabled", "false");
  task.process(Given());
  EXPECT_EQ(host.sent.size(), 2u);
}

TEST(TagTaskTxGatewayTest, OnlyWhenSwitchedOn) {
  ScopedConfig cfg;
  FakeTagHost host;
  TagTaskTxGateway task(host);
  task.process(Given());
  EXPECT_TRUE(host.sent.empty());
  cfg.Set("noctil.tx_gw_meter_enabled", "true");
  // Filled by position: the second value is the error count and the last the API time, as the
  // checks below show.
  host.gateway = {4, 1, 100, 60, 40};
  task.process(Given());
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0]->Category, "tx_gw");
  EXPECT_EQ(host.sent[0]->Data->GetLong("error_count"), 1);
  EXPECT_EQ(host.sent[0]->Data->GetLong("api_time"), 40);
}

TEST(TagTaskOSSLogTest, ACollectorThatNeverStartsIsStartedThreeTimesThenOnlyLogged) {
  ScopedConfig cfg(
      "noctil._log_interval=0\nnoctil.oss_enabled=true\nnoctil.oss_log_enabled=true\n"
      "noctil.oss_log_process=fluent-bit\n");
  tessel::testutil::TempDir dir;
  const std::string file = dir.File("starts");
  // Each start appends one line, so the number of lines is the number of starts. The host knows no
  // process of that name, so the task finds no collector in any period.
  cfg.Set("noctil.oss_log_command_start", "echo x >> " + file);
  FakeTagHost host;
  TagTaskOSSLog task(
      host, 4, [] { return int64_t{0}; }, std::chrono::milliseconds(300));
  for (int period = 0; period < 6; ++period) task.process(Given());
  // Starts may still be running when process returns; without this wait the line count and the
  // zombie check could come too early.
  task.WaitForStarts();
  std::ifstream in(file);
  int starts = 0;
  for (std::string l; std::getline(in, l);) ++starts;
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(task.retry(), 3);
  EXPECT_EQ(host.sent.size(), 3u);  // packs only in the periods that started it
  EXPECT_EQ(cfg.log().Count("NC140102"), 6u);
  EXPECT_EQ(cfg.log().Count("NC140103"), 3u);
  // Every start was waited for: no child of this process is left a zombie.
  EXPECT_EQ(Zombies(), 0);

  // With no limit every period starts it again.
  cfg.Set("noctil.oss_log_process_retry_max", "0");
  task.process(Given());
  task.process(Given());
  // The count stood at 3 before these two periods and is 1 after them, so with a limit of 0 it
  // does not add up from period to period.
  EXPECT_EQ(task.retry(), 1);
  EXPECT_TRUE(cfg.log().Contains("The maximum number of retries is 0"));
}

TEST(TagTaskOSSLogTest, ARunningCollectorsFiguresAndAHungInfoCommand) {
  ScopedConfig cfg(
      "noctil._log_interval=0\nnoctil.oss_enabled=true\nnoctil.oss_log_enabled=true\n"
      "noctil.oss_log_process=fluent-bit\nnoctil.oss_log_config=/etc/fb.conf\n"
      "noctil.oss_log_command_info=echo v1.2\n");
  FakeTagHost host;
  host.pids["fluent-bit"] = {10, 11};
  host.readings.values = {{"cpu_proc", 12.5}, {"heap_proc", 4096}};
  host.readings.cpu_times = {{10, 1000}, {11, 500}};
  // Captured by reference in the task's clock function, so adding to it moves the task's time.
  int64_t mono = 1000000;
  TagTaskOSSLog task(
      host, 4, [&] { return mono; }, std::chrono::milliseconds(300));
  task.process(Given());
  ASSERT_EQ(host.sent.size(), 1u);
  const TagCountPack& p = *host.sent[0];
  EXPECT_EQ(p.Category, "log_open_counter");
  // Dotted here, unlike the signed decimal in the metering pack.
  EXPECT_EQ(p.GetTag("ip"), "192.168.0.1");
  EXPECT_EQ(p.GetTag("otype"), "21");
  EXPECT_EQ(p.GetTag("config"), "/etc/fb.conf");
  EXPECT_FLOAT_EQ(p.Data->GetFloat("cpu_proc"), 12.5f);
  EXPECT_EQ(p.Data->GetLong("heap_use"), 4096);
  EXPECT_EQ(p.Data->GetLong("mcore"), 4);
  EXPECT_FALSE(p.Data->ContainsKey("cpu_time"));  // no earlier period
  EXPECT_EQ(p.Data->GetString("description"), "v1.2\n");
  EXPECT_TRUE(host.commands.size() == 1u);  // no start: the collector runs

  // 2.5 s later 1000 ms more processor time (a reused pid's lower counter adds nothing).
  mono += 2500;
  // Process 10 adds 2000 - 1000 = 1000 ms; process 11 fell from 500 to 100 and adds 0. Over 2.5 s
  // that makes 400 ms per second, the cpu_time expected below.
  host.readings.cpu_times = {{10, 2000}, {11, 100}};
  cfg.Set("noctil.oss_log_command_info", "sleep 60");
  const auto t0 = std::chrono::steady_clock::now();
  task.process(Given());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[1]->Data->GetLong("cpu_time"), 400);
  // A command that hangs costs the pack its description, not the other figures: the pack is still
  // sent.
  EXPECT_FALSE(host.sent[1]->Data->ContainsKey("description"));
}

}  // namespace
}  // namespace noctild::countertag
