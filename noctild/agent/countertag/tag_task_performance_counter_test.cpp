/*
 * Checks the performance counter task from the definition file to the sent packs, and the Linux
 * counter source against the system's own figures. The first tests cover key names, path parsing
 * and JSON parsing alone. The task tests go through PerfFixture: they write a definition file with
 * a chosen modification time, run a period and look at the packs, the log and the counters left in
 * the fake source. The modification time drives the reloads, so a test that changes the file must
 * also give it a new time. The last test uses the real source and sleeps between two collections.
 */
#include "noctild/agent/countertag/tag_task_performance_counter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/countertag/countertag_testing.h"
#include "platform/perf/perf_testing.h"

namespace noctild::countertag {
namespace {

using config::testing::ScopedConfig;
using platform::perf::FormattedValue;
using platform::perf::kInvalidData;
using platform::perf::kOk;
using platform::perf::testing::FakePerfCounterSource;
using tessel::pack::TagCountPack;
using testing::FakeTagHost;

// "Avg. Disk sec/Read" keeps its slash, because only "/sec" and "/Sec" are replaced, not "sec/".
TEST(PerfCounterKeysTest, CounterNamesBecomeFieldKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"% Processor Time", "Percent_Processor_Time"},
      {"Disk Reads/sec", "Disk_Reads_persec"},
      {"Avg. Disk sec/Read", "Avg._Disk_sec/Read"},
      {"# of Threads", "sharp_of_Threads"},
      {"IO Data Bytes/Sec", "IO_Data_Bytes_persec"},
      {"Time:Total", "Time_Total"},
      {"  Pages\\Input ", "PagesInput"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(sanitizedChars(name), key) << name;
}

// For "Intel(R) Ethernet (2)" the instance has to reach to the last closing parenthesis before the
// counter; stopping at the first would cut it to "Intel(R". The refused paths lack the leading
// backslash, the counter or the object name.
TEST(PerfCounterPathTest, InstancesMayHoldParentheses) {
  struct Case {
    const char* path;
    bool ok;
    const char* object;
    const char* instance;
    const char* counter;
  };
  const Case cases[] = {
      {"\\Processor(_Total)\\% Processor Time", true, "Processor", "_Total", "% Processor Time"},
      {"\\Network Interface(Intel(R) Ethernet (2))\\Bytes Sent/sec", true, "Network Interface",
       "Intel(R) Ethernet (2)", "Bytes Sent/sec"},
      {"\\Memory\\Available MBytes", true, "Memory", "", "Available MBytes"},
      {"Memory\\Available MBytes", false, "", "", ""},
      {"\\Memory", false, "", "", ""},
      {"\\(x)\\c", false, "", "", ""},
  };
  for (const Case& c : cases) {
    const platform::perf::CounterPath p = platform::perf::ParseCounterPath(c.path);
    EXPECT_EQ(p.ok, c.ok) << c.path;
    // The parts of a refused path are left unchecked.
    if (!c.ok) continue;
    EXPECT_EQ(p.object, c.object);
    EXPECT_EQ(p.instance, c.instance);
    EXPECT_EQ(p.counter, c.counter);
  }
}

TEST(PerfCounterJsonTest, KeysIgnoreCaseAndATypeMismatchFailsTheFile) {
  std::string error;
  // The unknown key "other" must not fail the file, although its value is a number.
  auto ok = ParsePerfCounterJson(
      R"([{"countersetname":"Memory","CATEGORY":"mem","Single":true,"counters":["Available MBytes"],"other":1}])",
      &error);
  ASSERT_TRUE(ok.has_value()) << error;
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].CounterSetName, "Memory");
  EXPECT_EQ((*ok)[0].Category, "mem");
  EXPECT_TRUE((*ok)[0].Single);
  // In order: no array at the top, a text for a flag, a text for a list, a number inside a list,
  // an entry that is no object, and broken JSON.
  for (const char* bad : {R"({"CounterSetName":"x"})", R"([{"Single":"yes"}])",
                          R"([{"Counters":"a"}])", R"([{"Instances":[1]}])", "[1]", "[{"}) {
    EXPECT_FALSE(ParsePerfCounterJson(bad, &error).has_value()) << bad;
  }
}

// The task over a fake source, a definition file in the config's home and a fake host.
struct PerfFixture {
  // The extra lines come after the defaults, so the switched-off test can give perfcounter.enabled
  // again and have its value count.
  explicit PerfFixture(std::string_view extra = "")
      : cfg("noctil._log_interval=0\nnoctil.perfcounter.enabled=true\n" + std::string(extra)) {
    // The fake reads from this table, and a path that is not in it cannot be added, as "No Such
    // Counter" shows.
    source->values["\\Processor(_Total)\\% Processor Time"] = {kOk, 12.5};
    source->values["\\Processor(0)\\% Processor Time"] = {kOk, 20};
    source->values["\\Processor(1)\\% Processor Time"] = {kOk, 5};
    source->values["\\Memory\\Available MBytes"] = {kOk, 2048};
    source->values["\\LogicalDisk(C:)\\Disk Reads/sec"] = {kInvalidData, 0};
    source->expansions["\\Processor(*)\\% Processor Time"] = {"\\Processor(0)\\% Processor Time",
                                                              "\\Processor(1)\\% Processor Time"};
    // Built last, because the constructor already reads the configuration and opens the query on
    // the source.
    task = std::make_unique<TagTaskPerformanceCounter>(host, source);
  }
  std::string Path() const { return cfg.home() + "/perfcounter.json"; }
  // Writes the file with a modification time of `mtime` seconds.
  void Write(const std::string& text, int64_t mtime) {
    // The temporary stream closes at the end of this statement, so its write is finished before
    // Touch() sets the time.
    std::ofstream(Path(), std::ios::trunc) << text;
    Touch(mtime);
  }
  void Touch(int64_t mtime) {
    // The first entry is the access time, the second the modification time. Only the second
    // matters to the task, which compares whole seconds.
    timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path().c_str(), t, 0), 0);
  }
  // Runs one period and empties the host's list, so each call returns only the packs of its own
  // period.
  std::vector<std::unique_ptr<TagCountPack>> Period() {
    auto given = tessel::pack::NewTagCountPack();
    given->header.Time = 1700000100000;
    task->process(std::move(given));
    return std::exchange(host.hidden, {});
  }

  ScopedConfig cfg;
  FakeTagHost host;
  std::shared_ptr<FakePerfCounterSource> source = std::make_shared<FakePerfCounterSource>();
  // Declared last and so destroyed first, while the host it refers to still exists.
  std::unique_ptr<TagTaskPerformanceCounter> task;
};

// Three definitions that give two sets, since the one without counters is skipped. "ignored" must
// not show up anywhere, because the Memory set is single.
constexpr const char* kTwoSets = R"([
  {"CounterSetName": "Processor", "Category": "cpu", "Single": false,
   "Instances": ["_Total"], "Counters": ["% Processor Time"]},
  {"CounterSetName": "Memory", "Category": "mem", "Single": true, "Instances": ["ignored"],
   "Counters": ["Available MBytes", "No Such Counter"]},
  {"CounterSetName": "Empty", "Category": "none", "Counters": []}
])";

TEST(TagTaskPerformanceCounterTest, OnePackPerSetWithTagsAndReadableFields) {
  PerfFixture f;
  // Byte by byte 0x0A000002 is 10, 0, 0, 2, the address expected in the tag below.
  f.host.identity.public_ip = 0x0A000002;
  f.Write(kTwoSets, 1700000000);
  auto packs = f.Period();
  ASSERT_EQ(packs.size(), 2u);  // the set without counters is dropped
  // The refused "No Such Counter" is not in the query, yet its set is still sent.
  EXPECT_EQ(f.source->Added(), (std::set<std::string>{"\\Processor(_Total)\\% Processor Time",
                                                      "\\Memory\\Available MBytes"}));
  const TagCountPack& cpu = *packs[0];
  EXPECT_EQ(cpu.Category, "cpu");
  EXPECT_EQ(cpu.header.Time, 1700000100000);
  EXPECT_EQ(cpu.header.Pcode, 5);
  EXPECT_EQ(cpu.GetTag("instance"), "_Total");
  EXPECT_EQ(cpu.GetTag("ip"), "192.168.0.1");
  EXPECT_EQ(cpu.GetTag("public_ip"), "10.0.0.2");
  EXPECT_EQ(cpu.Tags->GetLong("oid"), 1234);
  EXPECT_FLOAT_EQ(cpu.Data->GetFloat("Percent_Processor_Time"), 12.5f);
  const TagCountPack& mem = *packs[1];
  EXPECT_EQ(mem.GetTag("instance"), "SingleInstance");
  EXPECT_FLOAT_EQ(mem.Data->GetFloat("Available_MBytes"), 2048.0f);
  EXPECT_FALSE(mem.Data->ContainsKey("No_Such_Counter"));  // missing, not 0
  EXPECT_TRUE(f.cfg.log().Has("NC140017"));
  EXPECT_TRUE(f.cfg.log().Has("NC140012"));

  // An invalid value is missing as well.
  f.source->values["\\Processor(_Total)\\% Processor Time"] = {kInvalidData, 0};
  // The file is unchanged, so no reload takes place and the same handle delivers the new status.
  EXPECT_FALSE(f.Period()[0]->Data->ContainsKey("Percent_Processor_Time"));
}

TEST(TagTaskPerformanceCounterTest, AWildcardExpandsAndTheLastInstanceNamesThePack) {
  PerfFixture f;
  // The blanks around the star check that it is trimmed before the comparison.
  f.Write(R"([{"CounterSetName":"Processor","Category":"cpu","Instances":[" * "],
              "Counters":["% Processor Time"]}])",
          1700000000);
  auto packs = f.Period();
  ASSERT_EQ(packs.size(), 1u);
  ASSERT_EQ(f.task->PerfCounters().size(), 1u);
  ASSERT_EQ(f.task->PerfCounters()[0].Instances.size(), 2u);
  // Instance "0" reads 20 and "1" reads 5 under the same field key; the later one supplies both
  // the value and the tag.
  EXPECT_EQ(packs[0]->GetTag("instance"), "1");
  EXPECT_FLOAT_EQ(packs[0]->Data->GetFloat("Percent_Processor_Time"), 5.0f);

  // An expansion that fails keeps the configured list.
  f.Write(R"([{"CounterSetName":"Memory2","Category":"m","Instances":["*"],"Counters":["x"]}])",
          1700000001);
  // The fake has no expansion for "Memory2", so the star itself stays as the instance name.
  f.Period();
  EXPECT_TRUE(f.cfg.log().Has("NC140016"));
  EXPECT_EQ(f.task->PerfCounters()[0].Instances[0].first, "*");
}

TEST(TagTaskPerformanceCounterTest, ReloadsOnANewTimeKeepsSetsOnBadFilesAndDropsOldCounters) {
  PerfFixture f;
  f.Write(kTwoSets, 1700000000);
  f.Period();
  EXPECT_EQ(f.source->AddedCount(), 2u);

  // The same time: no reload. A touch (same content): a reload, the counters once each.
  f.Period();
  EXPECT_EQ(f.cfg.log().Count("NC140012"), 1u);
  f.Touch(1700000005);
  f.Period();
  EXPECT_EQ(f.cfg.log().Count("NC140012"), 2u);
  // Still 2 and not 4, because the reload removed the earlier handles before adding the same paths
  // again.
  EXPECT_EQ(f.source->AddedCount(), 2u);

  // Not an array: NC140014, the sets stay; again at each new time.
  f.Write(R"({"CounterSetName":"Memory"})", 1700000010);
  // The parse fails, but the sets are rebuilt from the definitions kept, so both packs are still
  // sent.
  EXPECT_EQ(f.Period().size(), 2u);
  f.Touch(1700000011);
  f.Period();
  EXPECT_EQ(f.cfg.log().Count("NC140014"), 2u);
  // Definitions are counted here and not sets, so the one without counters is included.
  EXPECT_EQ(f.task->ConfigPerfCounters().size(), 3u);

  // A new definition replaces the sets and its counters replace the old ones in the query.
  f.Write(R"([{"CounterSetName":"Memory","Category":"m","Single":true,
              "Counters":["Available MBytes"]}])",
          1700000020);
  EXPECT_EQ(f.Period().size(), 1u);
  // The Processor counter must be gone from the query, not merely unused.
  EXPECT_EQ(f.source->Added(), (std::set<std::string>{"\\Memory\\Available MBytes"}));

  // A deleted file keeps the sets running.
  ::unlink(f.Path().c_str());
  EXPECT_EQ(f.Period().size(), 1u);
}

TEST(TagTaskPerformanceCounterTest, SwitchedOffOrWithoutThePlatformReadings) {
  {
    // The file is valid, so the missing packs come from the switch alone.
    PerfFixture f("noctil.perfcounter.enabled=false\n");
    f.Write(kTwoSets, 1700000000);
    EXPECT_TRUE(f.Period().empty());
    EXPECT_EQ(f.source->collects, 0);
  }
  {
    // The sets are built and sent without the source, so the packs have their tags but no fields.
    PerfFixture f("noctil.wmi.enabled=false\n");
    f.Write(kTwoSets, 1700000000);
    auto packs = f.Period();
    ASSERT_EQ(packs.size(), 2u);
    EXPECT_TRUE(packs[0]->Data->IsEmpty());
    EXPECT_EQ(packs[0]->GetTag("instance"), "_Total");
    EXPECT_EQ(f.source->opens, 0);
    EXPECT_EQ(f.source->collects, 0);
  }
}

// The Linux source against the test's own reading of /proc/stat over the same interval.
TEST(LinuxPerfCounterSourceTest, TotalProcessorTimeMatchesStatAndUnknownCountersAreMissing) {
  auto src = platform::perf::NewLinuxPerfCounterSource();
  ASSERT_EQ(src->Open(), kOk);
  platform::perf::CounterHandle cpu = 0, mem = 0, bad = 0;
  ASSERT_EQ(src->AddCounter("\\Processor(_Total)\\% Processor Time", cpu), kOk);
  ASSERT_EQ(src->AddCounter("\\Memory\\Available MBytes", mem), kOk);
  // Both refused additions use the same handle, and the check below shows that neither left a
  // value in it.
  EXPECT_NE(src->AddCounter("\\Processor(_Total)\\Interrupts/sec", bad), kOk);
  EXPECT_NE(src->AddCounter("\\Paging File(_Total)\\% Usage", bad), kOk);
  EXPECT_EQ(bad, 0u);

  // The first line of /proc/stat sums all processors: user, nice, system, idle, iowait, irq,
  // softirq and steal. Busy time leaves out idle and iowait, v[3] and v[4]; the total has all
  // eight.
  const auto busy_total = [] {
    std::ifstream in("/proc/stat");
    std::string cpu_word;
    double v[8] = {};
    in >> cpu_word;
    for (double& x : v) in >> x;
    return std::pair{v[0] + v[1] + v[2] + v[5] + v[6] + v[7],
                     v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7]};
  };
  FormattedValue value;
  const auto before = busy_total();
  ASSERT_EQ(src->Collect(), kOk);
  // The call succeeds although there is no value yet; the missing rate is reported in
  // value.status.
  ASSERT_EQ(src->Formatted(cpu, value), kOk);
  EXPECT_NE(value.status, kOk);  // a rate needs two collections
  // Long enough that the few ticks between this reading and the source's stay below a point.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Read just before the collection, as the first reading was, so both intervals have nearly the
  // same length.
  const auto after = busy_total();
  ASSERT_EQ(src->Collect(), kOk);
  ASSERT_EQ(src->Formatted(cpu, value), kOk);
  ASSERT_EQ(value.status, kOk);
  // The share of busy ticks in percent: 30 busy out of 240 give 12.5. The lower bound of 1 keeps
  // the division defined if no tick has passed.
  const double expected =
      (after.first - before.first) / std::max(after.second - before.second, 1.0) * 100;
  EXPECT_NEAR(value.value, expected, 2.0);
  ASSERT_EQ(src->Formatted(mem, value), kOk);
  EXPECT_EQ(value.status, kOk);
  EXPECT_GT(value.value, 0);

  std::vector<std::string> paths;
  ASSERT_EQ(src->ExpandWildCardPath("\\Processor(*)\\% Processor Time", paths), kOk);
  // The expansion must name the total as well, not only the single processors.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "\\Processor(_Total)\\% Processor Time"),
            paths.end());
  EXPECT_NE(src->ExpandWildCardPath("\\Nothing(*)\\x", paths), kOk);
}

}  // namespace
}  // namespace noctild::countertag
