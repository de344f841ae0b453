/*
 * Checks the version probes for .NET, IIS, the operating system and the trace product, the parser
 * of the runtime's info text, and the channel that collects module dependencies. The probe tests
 * mostly run tables of cases against a fake host filled in memory, and compare both the returned
 * text and the codes in a captured log. The channel tests collect with a zero window, except for
 * one that runs the collector in a second thread.
 */
#include "noctild/dotnet/dotnet.h"

#include <gtest/gtest.h>

#include <thread>

#include "noctild/util/logutil/log_testing.h"
#include "platform/host/host_testing.h"
#include "tessel/testutil/temp_dir.h"

namespace noctild::dotnet {
namespace {

using platform::host::Found;
using platform::host::Lookup;

using FakeHost = platform::host::testing::FakeHostInfo;

constexpr const char* kFrameworkKey = "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full\\";

class DotnetProbe : public ::testing::Test {
 protected:
  // Declared before log_, whose initializer reads its path: members are built in this order and
  // destroyed in reverse, so the logger goes away before its directory.
  tessel::testutil::TempDir dir_;
  logutil::testing::ScopedLogger log_{dir_.path()};
};

TEST_F(DotnetProbe, FrameworkVersionByRelease) {
  struct Case {
    Lookup<uint32_t> release;
    std::optional<std::string> version_text;
    std::string want;
    bool logged;
  };
  // Rows on both sides of a threshold pin it: 461808 gives 4.7.2 and 461807 gives 4.7.1. At 528040
  // the Version text becomes the answer, so 528039 ignores it, and 533320 without it gives the
  // fallback and a log line. A release that is present but too low, 378388, gives the fallback
  // without logging.
  const Case cases[] = {
      {{Found::kValue, 528040}, "4.8.09032", "4.8.09032", false},
      {{Found::kValue, 533320}, std::nullopt, "No 4.5 or later version", true},
      {{Found::kValue, 528039}, "4.8.09032", "4.7.2", false},
      {{Found::kValue, 461808}, std::nullopt, "4.7.2", false},
      {{Found::kValue, 461807}, std::nullopt, "4.7.1", false},
      {{Found::kValue, 378389}, std::nullopt, "4.5", false},
      {{Found::kValue, 378388}, std::nullopt, "No 4.5 or later version", false},
      {{Found::kNoValue, 0}, std::nullopt, "No 4.5 or later version", true},
      {{Found::kNoKey, 0}, std::nullopt, "No 4.5 or later version", true},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.numbers[FakeHost::Path(kFrameworkKey, "Release")] = c.release;
    if (c.version_text) {
      host.texts[FakeHost::Path(kFrameworkKey, "Version")] = {Found::kValue, *c.version_text};
    }
    log_.Clear();
    EXPECT_EQ(GetDotnetVersion(host), c.want) << c.release.value;
    EXPECT_EQ(log_.Has("NC7200-07"), c.logged) << c.release.value;
  }
  // Sees only what the last row, a missing key, logged, since the loop clears the log before each
  // probe.
  EXPECT_TRUE(log_.Contains("[NC7200-07] error : GetDotnetVersion, No 4.5 or later version"));
}

TEST_F(DotnetProbe, TextProbesGiveTheirFixedTextsAndLines) {
  struct Case {
    std::string (*probe)(platform::host::HostInfo&);
    const char* key;  // registry key, or "" for the operating-system names
    const char* name;
    Found found;
    std::string want;
    const char* code;  // "" when nothing is logged
    const char* line;
  };
  const Case cases[] = {
      {GetIISVersion, "SOFTWARE\\Microsoft\\InetStp\\", "VersionString", Found::kValue, "10.0", "",
       ""},
      {GetIISVersion, "SOFTWARE\\Microsoft\\InetStp\\", "VersionString", Found::kNoKey,
       "IIS Not Found.", "NC7200-01", "error : GetIISVersion, IIS Not Found"},
      {GetIISVersion, "SOFTWARE\\Microsoft\\InetStp\\", "VersionString", Found::kNoValue,
       "IIS Version Not Found.", "NC7200-02", "error : GetIISVersion, IIS Version Not Found"},
      {GetOSProductName, "", "", Found::kNoKey, "CurrentVersion Not Found.", "NC7200-03",
       "error : GetOSProductName, CurrentVersion Not Found"},
      {GetOSProductName, "", "", Found::kNoValue, "ProductName Not Found.", "NC7200-04",
       "error : GetOSProductName, ProductName Not Found"},
      {GetOSCurrentBuildNumber, "", "", Found::kNoKey, "CurrentVersion Not Found.", "NC7200-05",
       "error : GetOSCurrentBuildNumber, CurrentVersion Not Found"},
      {GetOSCurrentBuildNumber, "", "", Found::kNoValue, "CurrentBuildNumber Not Found.",
       "NC7200-06", "error : GetOSCurrentBuildNumber, CurrentBuildNumber Not Found"},
      {GetTraceVersion, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Noctil .NET_is1",
       "DisplayVersion", Found::kValue, "2.5.1", "", ""},
      {GetTraceVersion, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Noctil .NET_is1",
       "DisplayVersion", Found::kNoKey, "0.0.0.0", "NC7201-01",
       "error : GetTraceVersion, INSTALLER_KEY Not Found"},
      {GetTraceVersion, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Noctil .NET_is1",
       "DisplayVersion", Found::kNoValue, "0.0.0.0", "NC7201-02",
       "error : GetTraceVersion, Trace Version Not Found"},
  };
  for (const Case& c : cases) {
    FakeHost host;
    // Only a found row puts its text into the host; in the others want is the fallback that the
    // probe has to produce itself.
    const Lookup<std::string> found{c.found, c.found == Found::kValue ? c.want : ""};
    if (*c.key != '\0') {
      host.texts[FakeHost::Path(c.key, c.name)] = found;
    } else {
      host.product = found;
      host.build = found;
    }
    log_.Clear();
    EXPECT_EQ(c.probe(host), c.want) << c.code;
    if (*c.code == '\0') {
      EXPECT_TRUE(log_.Lines().empty()) << c.want;
    } else {
      EXPECT_TRUE(log_.Contains("[" + std::string(c.code) + "] " + c.line)) << c.code;
    }
  }
}

// Uses the Linux host instead of the fake, so the registry probes end in their missing-key
// fallbacks. The build number depends on the machine, so the test only rules out the missing-key
// text.
TEST_F(DotnetProbe, ThisHostHasNoRegistryButNamesItsSystem) {
  platform::host::LinuxHostInfo host;
  EXPECT_EQ(GetIISVersion(host), "IIS Not Found.");
  EXPECT_EQ(GetTraceVersion(host), "0.0.0.0");
  EXPECT_EQ(GetDotnetVersion(host), "No 4.5 or later version");
  EXPECT_TRUE(log_.Has("NC7200-01"));
  EXPECT_TRUE(log_.Has("NC7201-01"));
  EXPECT_NE(GetOSCurrentBuildNumber(host), "CurrentVersion Not Found.");
}

TEST(RuntimeVersion, FirstMatchOnTheFirstVersionLineThatHasOne) {
  struct Case {
    const char* info;
    const char* want;
  };
  // One space before Version is not enough: the first row passes over the SDK line and takes 8.0.0
  // from the line with two. In 10.0.19041.1 the third number is cut after three digits, giving
  // 10.0.190. A version line without numbers is skipped, and a carriage return stays out of the
  // result.
  const Case cases[] = {
      {".NET SDK:\n Version:   8.0.100\n Commit:    57efcf1350\n\nHost:\n  Version:      8.0.0\n",
       "8.0.0"},
      {"Runtime Environment:\n  Version:   8.0.100\n", "8.0.100"},
      {" OS Version:  10.0.19041.1\n  Version:    10.0.19041.1\n", "10.0.190"},
      {"  Version: unknown\n  Version: 6.0.25\r\n  Version: 7.0.1\n", "6.0.25"},
      {"  version: 8.0.100\n", "Not Found"},
      {"Version: 8.0.100\n", "Not Found"},
      {"sh: 1: dotnet: not found\n", "Not Found"},
      {"", "Not Found"},
  };
  for (const Case& c : cases) EXPECT_EQ(RuntimeVersionOfInfo(c.info), c.want) << c.info;
}

TEST(ModuleDependency, ItemsMapNamesToVersions) {
  ModuleDependencyChannel chan;
  // One list with each item shape: a word without a space is dropped, a third word is ignored, a
  // repeated name keeps its later version (13.0.3), and a trailing space gives an empty version.
  ASSERT_TRUE(chan.Send({"Newtonsoft.Json 13.0.1", "NoVersion", "Dapper 2.0.123 extra",
                         "Newtonsoft.Json 13.0.3", "Trailing "}));
  EXPECT_EQ(chan.Collect(std::chrono::milliseconds(0)),
            (std::map<std::string, std::string>{
                {"Dapper", "2.0.123"}, {"Newtonsoft.Json", "13.0.3"}, {"Trailing", ""}}));
}

TEST(ModuleDependency, TheHundredAndFirstUnreadListIsRefused) {
  ModuleDependencyChannel chan;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(chan.Send({"m" + std::to_string(i) + " 1.0." + std::to_string(i)})) << i;
  }
  EXPECT_FALSE(chan.Send({"late 9.9"}));
  // Lists queued before the collection (late answers) are merged too; the refused one is gone.
  const std::map<std::string, std::string> all = chan.Collect(std::chrono::milliseconds(0));
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(all.at("m99"), "1.0.99");
  EXPECT_EQ(all.count("late"), 0u);
  EXPECT_TRUE(chan.Send({"late 9.9"}));
}

TEST(ModuleDependency, ListsArrivingDuringTheWindowAreMergedUntilStopped) {
  ModuleDependencyChannel chan;
  ASSERT_TRUE(chan.Send({"a 1", "b 1"}));
  std::stop_source stop;
  std::map<std::string, std::string> got;
  std::thread collector(
      [&] { got = chan.Collect(std::chrono::milliseconds(60000), stop.get_token()); });
  // May be queued before or after the collector takes the first list; b ends as 2 either way
  // because later lists overwrite earlier ones.
  ASSERT_TRUE(chan.Send({"b 2", "c 2"}));
  // Taken within the window (bounded wait: the collector looks at least every 50 ms).
  for (int i = 0; i < 5000 && chan.Unread() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(chan.Unread(), 0);
  // Ends the 60-second window early, after the wait above has seen both lists leave the queue.
  stop.request_stop();
  collector.join();
  // got is written by the collector thread, so it may be read only after the join.
  EXPECT_EQ(got.at("a"), "1");
  EXPECT_EQ(got.at("b"), "2");
  EXPECT_EQ(got.at("c"), "2");
}

}  // namespace
}  // namespace noctild::dotnet
