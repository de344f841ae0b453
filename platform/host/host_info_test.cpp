/*
 * Covers the parsers with literal texts, the file look-ups with fixtures in a temporary directory,
 * and the live readings against what /proc and the scheduler report. The live tests need a Linux
 * host with /proc mounted.
 */
#include "platform/host/host_info.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <fstream>

#include "tessel/testutil/temp_dir.h"

namespace platform::host {
namespace {

using tessel::testutil::TempDir;
using tessel::testutil::WriteTextFile;

TEST(OsRelease, ValuesAreReadAsTheShellWouldReadThem) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // nullopt and "" are different answers here: a commented, misnamed or unclosed entry gives
  // nullopt, while "PRETTY_NAME=" is present and gives "".
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Alpine\n", "Alpine"},
      {"PRETTY_NAME='single quoted \"x\"'\n", "single quoted \"x\""},
      {"PRETTY_NAME=\"esc \\\" \\\\ \\$ \\` \\n\"\n", "esc \" \\ $ ` \\n"},
      {"  PRETTY_NAME=\"padded\"  \r\n", "padded"},
      {"# PRETTY_NAME=\"comment\"\nID=debian\n", std::nullopt},
      {"PRETTY_NAME_X=\"other key\"\n", std::nullopt},
      {"PRETTY_NAME=\"never closed\n", std::nullopt},
      {"PRETTY_NAME=first\nPRETTY_NAME=second\n", "second"},
      {"PRETTY_NAME=\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OsReleaseValue(c.text, "PRETTY_NAME"), c.want) << c.text;
  }
}

TEST(CpuModel, FirstModelNameLine) {
  // The first model line ends in blanks that must go, and the second processor's "Other" must not
  // replace it.
  EXPECT_EQ(CpuModelOf("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) "
                       "CPU @ 2.20GHz  \nprocessor\t: 1\nmodel name\t: Other\n"),
            "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(CpuModelOf("processor\t: 0\nBogoMIPS\t: 50.00\n"), std::nullopt);
}

TEST(LinuxHostInfo, ProductNameReportsWhichPartIsMissing) {
  TempDir dir;
  const std::string present = dir.File("os-release");
  const std::string fallback = dir.File("lib-os-release");
  const std::string missing = dir.File("none");

  // The three paths are os_release, os_release_fallback and cpuinfo, in the order LinuxHostPaths
  // declares them. Nothing is ever written at `missing`.
  LinuxHostInfo absent({missing, missing, missing});
  EXPECT_EQ(absent.OsProductName().found, Found::kNoKey);
  EXPECT_EQ(absent.CpuModel(), std::nullopt);

  WriteTextFile(present, "ID=debian\n");
  // The file opens but has no PRETTY_NAME, which must be told apart from having no file at all.
  LinuxHostInfo no_name({present, missing, missing});
  EXPECT_EQ(no_name.OsProductName().found, Found::kNoValue);

  WriteTextFile(fallback, "PRETTY_NAME=\"From the fallback\"\n");
  LinuxHostInfo second({missing, fallback, missing});
  const Lookup<std::string> name = second.OsProductName();
  ASSERT_TRUE(name.Ok());
  EXPECT_EQ(name.value, "From the fallback");
}

TEST(LinuxHostInfo, RegistryKeysAreMissing) {
  LinuxHostInfo host;
  EXPECT_EQ(host.RegistryText("SOFTWARE\\Microsoft\\InetStp\\", "VersionString").found,
            Found::kNoKey);
  EXPECT_EQ(
      host.RegistryNumber("SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full\\", "Release")
          .found,
      Found::kNoKey);
}

TEST(LinuxHostInfo, ReadingsAgreeWithTheKernel) {
  LinuxHostInfo host;
  std::ifstream rel("/proc/sys/kernel/osrelease");
  std::string kernel;
  // getline drops the newline that /proc puts after the release, which uname's text does not have.
  std::getline(rel, kernel);
  const Lookup<std::string> build = host.OsBuildNumber();
  ASSERT_TRUE(build.Ok());
  EXPECT_EQ(build.value, kernel);

  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  int64_t kib = 0;
  // Goes word by word until the label; the next word is the amount in units of 1024 bytes.
  while (meminfo >> key) {
    if (key == "MemTotal:") {
      meminfo >> kib;
      break;
    }
  }
  // Stays 0 if the label was never found, so the comparison below cannot pass on two failed
  // readings.
  ASSERT_GT(kib, 0);
  EXPECT_EQ(host.PhysicalMemoryBytes(), kib * 1024);
}

TEST(LinuxHostInfo, CpuCountIsWhatThisProcessMayUse) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // Processor 0 may lie outside the allowed set, so the search takes the first one that is in it.
  // It ends because a running thread has at least one allowed processor.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Measured while pinned but compared later, so that the saved mask is back in place before a
  // wrong count is reported.
  const int32_t restricted = LinuxHostInfo().UsableCpuCount();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(restricted, 1);
  // With the mask restored, the count must follow it again, which shows that no earlier result is
  // cached.
  EXPECT_EQ(LinuxHostInfo().UsableCpuCount(), CPU_COUNT(&saved));
}

}  // namespace
}  // namespace platform::host
