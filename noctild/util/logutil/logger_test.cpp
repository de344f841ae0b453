/*
 * Drives the logger against a throwaway home directory and a fake clock, then reads back what it
 * wrote. The fixture points NOCTIL_HOME at the temporary directory and starts the clock at kJan7,
 * so dated file names and the cool-down come out the same on every run. Results are checked in two
 * ways: CodedLines parses the log file itself, while LogCapture and ScopedLogger see the lines as
 * they are written. Tests move time with the clock and call RunMaintenance themselves instead of
 * waiting for the background thread; one test alone starts that thread.
 */
#include "noctild/util/logutil/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "noctild/util/logutil/log_testing.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/env/env.h"
#include "tessel/testutil/temp_dir.h"

namespace noctild::logutil {
namespace {

using tessel::testutil::ReadTextFile;
using tessel::testutil::TempDir;
using tessel::testutil::WriteTextFile;
using testing::FakeClock;

constexpr int64_t kJan7 = 1767777302000;   // 2026-01-07 09:15:02 UTC
constexpr int64_t kJan15 = 1768478400000;  // 2026-01-15 12:00:00 UTC

// Splits on line feeds without adding an empty entry for the final one: "a\n\nb\n" gives "a", ""
// and "b". Empty lines in the middle are kept, which the header check relies on for its line
// count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The lines of the file that carry a code (the header lines do not).
std::vector<std::string> CodedLines(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& l : Lines(ReadTextFile(path))) {
    // The stamp "YYYY/MM/DD HH:MM:SS" takes 19 characters and a space follows, so the code starts
    // at index 20. A blank header line is exactly 20 characters long and fails the size test, and
    // the OPEN line has '#' at that place. A red line has the five-byte colour sequence before its
    // bracket.
    if (l.size() > 20 && (l[20] == '[' || l.compare(20, 5, "\033[31m") == 0)) {
      out.push_back(l.substr(20));
    }
  }
  return out;
}

// Line stamps are in the local time zone, so the expected text is computed here and not written
// out as a constant. Milliseconds are cut off by the division.
std::string LocalStamp(int64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

class LoggerTest : public ::testing::Test {
 protected:
  // env_ reads dir_.path(), so dir_ must stay declared before it: members are initialised in the
  // order of their declaration, not in the order of this list.
  LoggerTest() : env_(platform::env::Vars{{"NOCTIL_HOME", dir_.path()}}), clock_(kJan7) {}
  std::string LogFile(const std::string& name) const { return dir_.path() + "/logs/" + name; }

  TempDir dir_;
  platform::env::ScopedEnvironment env_;
  FakeClock clock_;
};

TEST_F(LoggerTest, LineFormAndTheHeaderOfANewFile) {
  Logger log({dir_.path(), &clock_});
  log.WriteCoded("NC211-05", "Shutdown DataText");
  const std::vector<std::string> lines = Lines(ReadTextFile(LogFile("noctil-boot-20260107.log")));
  ASSERT_EQ(lines.size(), 4u);
  const std::string stamp = LocalStamp(kJan7);
  EXPECT_EQ(lines[0], stamp + " ");
  // The time inside the header is compared with fixed UTC text, unlike the stamp in front of it,
  // which follows the machine's zone.
  EXPECT_EQ(lines[1], stamp + " ## OPEN LOG FILE  boot  20260107 09:15:02.00 ##");
  EXPECT_EQ(lines[2], stamp + " ");
  EXPECT_EQ(lines[3], stamp + " [NC211-05] Shutdown DataText");
  struct stat st {};
  ASSERT_EQ(::stat(LogFile("noctil-boot-20260107.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);  // not readable or writable by others
}

TEST_F(LoggerTest, CoolDownHoldsACodeBackForTheInterval) {
  Logger log({dir_.path(), &clock_});
  log.Println("NC1", "first");
  log.Println("NC1", "held back");
  log.Println("NC2", "another code");
  // One millisecond short of the 10 s interval. The attempt held back at 9999 ms does not restart
  // the interval, since the line one millisecond later is written.
  clock_.Advance(9999);
  log.Println("NC1", "still held back");
  clock_.Advance(1);
  log.Println("NC1", "after 10 s");
  log.Debugf("%s", "never held");
  log.Debugf("%s", "never held");
  // A negative step of the server offset does not silence codes: the cool-down is monotonic.
  clock_.SetNow(kJan7 - 3600000);
  clock_.Advance(10000);
  log.Println("NC1", "after the offset moved back");
  // An interval of 0 turns the cool-down off, so both NC3 lines appear although no time passes
  // between them.
  log.SetLogInterval(0);
  log.Println("NC3", "a");
  log.Println("NC3", "b");
  EXPECT_EQ(CodedLines(LogFile("noctil-boot-20260107.log")),
            (std::vector<std::string>{"[NC1] first", "[NC2] another code", "[NC1] after 10 s",
                                      "[DEBUG] never held", "[DEBUG] never held",
                                      "[NC1] after the offset moved back", "[NC3] a", "[NC3] b"}));
}

TEST_F(LoggerTest, TheEarliestOf1001CodesIsForgotten) {
  Logger log({dir_.path(), &clock_});
  testing::LogCapture cap(log);
  // The loop logs 1001 different codes at one instant, so storing C1000 pushes out C0. C0 is then
  // written a second time, while C1000 is still remembered and held back. The clock stands still,
  // so forgetting is the sole way for a repeated code to pass.
  for (int i = 0; i <= 1000; ++i) log.Println("C" + std::to_string(i), "x");
  log.Println("C0", "again");
  log.Println("C1000", "again");
  EXPECT_EQ(cap.Count("C0"), 2u);
  EXPECT_EQ(cap.Count("C1000"), 1u);
}

// The free functions reach this test's file through ScopedLogger. The colour sequences wrap the
// whole "[code] text" part but not the stamp, and the capture counts the red line under its code
// like a plain one.
TEST_F(LoggerTest, ErrorLinesAreRedInTheFile) {
  testing::ScopedLogger scoped(dir_.path(), &clock_);
  Errorf("NC9", "disk %d", 3);
  Infoln("NC9", "plain");
  EXPECT_EQ(CodedLines(LogFile("noctil-boot-20260107.log")),
            (std::vector<std::string>{"\033[31m[NC9] disk 3\033[0m", "[NC9] plain"}));
  EXPECT_EQ(scoped.Count("NC9"), 2u);
}

// Joining puts a space between two neighbouring values only when neither is a string, so "a", 1,
// 2, "b" becomes "a1 2b". The code is put in brackets exactly as given, which turns "[DEBUG]" into
// "[[DEBUG]]", and a code without values still leaves the space after its bracket.
TEST_F(LoggerTest, CallFormsAndLevelMethods) {
  testing::ScopedLogger scoped(dir_.path(), &clock_);
  Println("NC10", "a", 1, 2, "b");
  Printf("NC11", "%s=%d", "k", 5);
  PrintlnError("NC12", "open failed: ", std::runtime_error("denied"));
  Infof("NC13", "%v", 1.5);
  Debugf("NC14", "%s", "dbg");
  Println("[DEBUG]", "x");
  Println("CODEONLY");
  GetLogger().Warn("w");
  GetLogger().Debug("d", 1);
  EXPECT_EQ(scoped.Lines(),
            (std::vector<std::string>{"[NC10] a1 2b", "[NC11] k=5", "[NC12] open failed: denied",
                                      "[NC13] 1.5", "[NC14] dbg", "[[DEBUG]] x", "[CODEONLY] ",
                                      "[WARN] w", "[DEBUG] d1"}));
}

TEST_F(LoggerTest, ReopensAtMidnightAndWhenRotationChanges) {
  Logger log({dir_.path(), &clock_});
  // A full day later the clock reads 2026-01-08 09:15:02, and RunMaintenance notices the new date
  // and changes the file. WriteCoded does not consult the cool-down, so NC1 can be reused freely
  // in this test.
  clock_.Advance(86400000);
  log.RunMaintenance();
  log.WriteCoded("NC1", "next day");
  EXPECT_EQ(CodedLines(LogFile("noctil-boot-20260108.log")),
            (std::vector<std::string>{"[NC1] next day"}));
  log.SetLogRotationEnabled(false);
  log.RunMaintenance();
  log.WriteCoded("NC1", "undated");
  log.RunMaintenance();  // nothing changed: the same file stays open
  log.WriteCoded("NC1", "still undated");
  EXPECT_EQ(CodedLines(LogFile("noctil-boot.log")),
            (std::vector<std::string>{"[NC1] undated", "[NC1] still undated"}));
}

TEST_F(LoggerTest, FollowsTheLogHome) {
  TempDir other;
  Logger log({"", &clock_});  // the home from the environment
  log.WriteCoded("NC1", "first home");
  platform::env::Set("noctil.home", other.path());
  log.CheckHome();
  log.WriteCoded("NC1", "second home");
  EXPECT_EQ(CodedLines(LogFile("noctil-boot-20260107.log")),
            (std::vector<std::string>{"[NC1] first home"}));
  EXPECT_EQ(CodedLines(other.path() + "/logs/noctil-boot-20260107.log"),
            (std::vector<std::string>{"[NC1] second home"}));
}

// An explicit noctil.home wins over NOCTIL_HOME. Application type 4 prefers NOCTIL_PHP_HOME even
// when NOCTIL_HOME is set, whereas type 3 ignores it; with nothing set the result is the current
// directory.
TEST(LogHome, FromTheEnvironment) {
  struct Case {
    platform::env::Vars env;
    std::string want;
  };
  const Case cases[] = {
      {{}, "."},
      {{{"NOCTIL_HOME", "/h"}}, "/h"},
      {{{"NOCTIL_HOME", "/h"}, {"noctil.home", "/set"}}, "/set"},
      {{{"NOCTIL_HOME", "/h"}, {"NOCTIL_APP_TYPE", "4"}, {"NOCTIL_PHP_HOME", "/php"}}, "/php"},
      {{{"NOCTIL_HOME", "/h"}, {"NOCTIL_APP_TYPE", "3"}, {"NOCTIL_PHP_HOME", "/php"}}, "/h"},
      {{{"NOCTIL_APP_TYPE", "22"}, {"NOCTIL_DOTNET_HOME", "/net"}}, "/net"},
  };
  for (const Case& c : cases) {
    platform::env::ScopedEnvironment env(c.env);
    EXPECT_EQ(GetLogHome(), c.want);
  }
}

TEST_F(LoggerTest, PrunesFilesOlderThanTheKeptDays) {
  // The clock is moved before the logger is built, so the logger's own file is
  // noctil-boot-20260115.log. Noon leaves room for the later steps of a minute without crossing
  // midnight.
  clock_.SetNow(kJan15);
  Logger log({dir_.path(), &clock_});
  const std::vector<std::string> names = {"noctil-boot-20260108.log", "noctil-boot-20260107.log",
                                          "noctil-x-1999xxxx.log",    "noctil-boot-21000101.log",
                                          "noctil-boot-20261399.log", "other-20200101.log",
                                          "noctil-boot-2020.log"};
  for (const std::string& n : names) WriteTextFile(LogFile(n), "x");
  testing::LogCapture cap(log);
  log.RunMaintenance();  // within the first minute: no pruning yet
  EXPECT_TRUE(std::filesystem::exists(LogFile("noctil-boot-20260107.log")));
  clock_.Advance(60001);
  log.RunMaintenance();
  // With the default setting, a file dated 8 January, seven days back, stays and one dated 7
  // January goes. Names with another prefix or a date part that is too short are left alone, as
  // are dates in the future.
  for (const auto& [name, kept] :
       std::vector<std::pair<std::string, bool>>{{"noctil-boot-20260108.log", true},
                                                 {"noctil-boot-20260107.log", false},
                                                 {"noctil-x-1999xxxx.log", false},
                                                 {"noctil-boot-21000101.log", true},
                                                 {"noctil-boot-20261399.log", true},
                                                 {"other-20200101.log", true},
                                                 {"noctil-boot-2020.log", true},
                                                 {"noctil-boot-20260115.log", true}}) {
    EXPECT_EQ(std::filesystem::exists(LogFile(name)), kept) << name;
  }
  EXPECT_TRUE(cap.Contains("NC10006  File Delete Error"));
  // Rotation off or keep 0 prunes nothing.
  WriteTextFile(LogFile("noctil-boot-20200101.log"), "x");
  log.SetLogKeepDays(0);
  // Another minute passes so that this run is due to prune again; the 2020 file then survives
  // because of the zero and not because the run came too early.
  clock_.Advance(60001);
  log.RunMaintenance();
  EXPECT_TRUE(std::filesystem::exists(LogFile("noctil-boot-20200101.log")));
}

TEST_F(LoggerTest, ReadWindows) {
  Logger log({dir_.path(), &clock_, false});
  std::filesystem::create_directories(dir_.path() + "/logs");
  std::string text(20000, 'a');
  // A repeating alphabet makes a window that is shifted by a few bytes differ from the expected
  // text, which a constant fill would not show.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  const std::string name = "noctil-boot-20260101.log";
  WriteTextFile(LogFile(name), text);
  struct Case {
    int64_t pos, len;
    bool data;
    int64_t before, next, count;
  };
  // The position is the end of the window, and -1 means the end of the file. Position 10000 with
  // length 4000 returns bytes 6000 to 9999, and Next is 14000, the end of the following window.
  // Position 100 with length 8000 would start below zero, so the window becomes the first 8000
  // bytes and Next is 16000. Next is -1 once the window reaches the end, and the INT64_MAX case
  // checks that a huge length does not overflow.
  const Case cases[] = {
      {-1, 8000, true, 12000, -1, 8000},      {20001, 10, false, 0, 0, 0},
      {10000, 4000, true, 6000, 14000, 4000}, {100, 8000, true, 0, 16000, 8000},
      {20000, 8000, true, 12000, -1, 8000},   {5, 0, false, 0, 0, 0},
      {-1, INT64_MAX, true, 0, -1, 20000},
  };
  for (const Case& c : cases) {
    std::optional<LogData> d = log.Read(name, c.pos, c.len);
    ASSERT_EQ(d.has_value(), c.data) << c.pos << " " << c.len;
    if (!d) continue;
    EXPECT_EQ(d->Before, c.before) << c.pos;
    EXPECT_EQ(d->Next, c.next) << c.pos;
    EXPECT_EQ(d->Text, text.substr(static_cast<size_t>(c.before), static_cast<size_t>(c.count)));
  }
  EXPECT_THROW(log.Read(name, 0, -1), std::invalid_argument);
  EXPECT_FALSE(log.Read("", 0, 10));
  // This path leads to the file that was just read successfully, so the refusal comes from the
  // form of the name and not from a missing file.
  EXPECT_FALSE(log.Read("../logs/" + name, 0, 10));
  EXPECT_FALSE(log.Read("passwd", 0, 10));
  EXPECT_FALSE(log.Read("dotnet-profiler.log", 0, 10));  // no ProgramData here
  // A planted link is not followed.
  WriteTextFile(dir_.File("secret"), "secret");
  ASSERT_EQ(::symlink(dir_.File("secret").c_str(), LogFile("noctil-boot-link.log").c_str()), 0);
  EXPECT_FALSE(log.Read("noctil-boot-link.log", -1, 10));
}

TEST_F(LoggerTest, ListsTheLogFiles) {
  Logger log({dir_.path(), &clock_, false});
  // A directory whose name fits the pattern must not be listed. Passing false as the third option
  // keeps the logger's own dated file out of the folder, so the expected list holds planted files
  // alone.
  std::filesystem::create_directories(dir_.path() + "/logs/noctil-boot-20260102.log");
  for (const char* n : {"noctil-boot-20260101.log", "noctil-boot.log", "noctil-hook.log",
                        "noctil-hook-20260101.log", "noctil-hook-2026.log", "other.log",
                        "noctil-boot-20260103", "noctil-boot-x.log"}) {
    WriteTextFile(LogFile(n), "12345");
  }
  // Entries come in byte order of their names, not in the order of creation: '-' sorts before '.',
  // which puts the dated file ahead of the undated one. The value is the size in bytes.
  EXPECT_EQ(log.GetLogFiles()->ToString(),
            "{noctil-boot-20260101.log=5,noctil-boot.log=5,noctil-hook-20260101.log=5,"
            "noctil-hook.log=5}");

  TempDir pd;
  std::filesystem::create_directories(pd.path() + "/Noctil");
  WriteTextFile(pd.path() + "/Noctil/dotnet-profiler.log", "abc");
  // Once ProgramData is set, the profiler log in its Noctil folder is both listed and readable,
  // although it lies outside the logs directory.
  platform::env::Set("ProgramData", pd.path());
  auto files = log.GetLogFiles();
  EXPECT_EQ(files->GetLong("dotnet-profiler.log"), 3);
  ASSERT_TRUE(log.Read("dotnet-profiler.log", -1, 10));
  EXPECT_EQ(log.Read("dotnet-profiler.log", -1, 10)->Text, "abc");
}

TEST_F(LoggerTest, ListsTheNewestHundredFiles) {
  Logger log({dir_.path(), &clock_, false});
  std::filesystem::create_directories(dir_.path() + "/logs");
  // Months of 28 days keep each generated date valid: day 28 is 20250128, day 29 is 20250201 and
  // day 105 is 20250421. A higher day gets a later write time, from 199 hours ago down to 95, so
  // the five oldest files are 20250101 to 20250105.
  for (int day = 1; day <= 105; ++day) {
    char name[64];
    std::snprintf(name, sizeof name, "noctil-boot-2025%02d%02d.log", 1 + (day - 1) / 28,
                  1 + (day - 1) % 28);
    WriteTextFile(LogFile(name), "x");
    const auto t = std::filesystem::file_time_type::clock::now() - std::chrono::hours(200 - day);
    std::filesystem::last_write_time(LogFile(name), t);
  }
  auto files = log.GetLogFiles();
  EXPECT_EQ(files->Size(), 100u);
  EXPECT_FALSE(files->ContainsKey("noctil-boot-20250105.log"));  // the five oldest dropped
  EXPECT_TRUE(files->ContainsKey("noctil-boot-20250106.log"));
  EXPECT_TRUE(files->ContainsKey("noctil-boot-20250421.log"));
}

TEST_F(LoggerTest, MaintenanceThreadEndsAtOnce) {
  Logger log({dir_.path(), &clock_});
  testing::LogCapture cap(log);
  log.Start();
  log.Stop();
  // The line must already be captured when Stop returns, so Stop may not return before the
  // thread's last message is out.
  EXPECT_TRUE(cap.Has("NC211-19"));
  log.Start();  // after a shutdown the thread never starts again
  EXPECT_TRUE(log.IsShutdown());
}

TEST_F(LoggerTest, TheStdoutMirrorSurvivesAClosedReader) {
  Logger log({dir_.path(), &clock_});
  testing::LogCapture cap(log);
  platform::env::Set("log_stdout_enabled", "true");
  clock_.Advance(86400000);
  log.RunMaintenance();  // the next day's file, opened with the mirror from the environment
  EXPECT_TRUE(cap.Contains("NC1000402 Logger is set up by multiwriter have file and stdout"));
  // Standard output becomes a pipe nobody reads: a write must neither raise SIGPIPE nor fail the
  // line in the file.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Test output still in the buffer has to reach the real standard output before the descriptor is
  // swapped, or it would go into the pipe.
  std::fflush(stdout);
  // The saved descriptor is put back before the next check, so a failure message is not lost in
  // the pipe.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  log.WriteCoded("NC1", "mirrored");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(CodedLines(LogFile("noctil-boot-20260108.log")),
            (std::vector<std::string>{"[NC1] mirrored"}));
}

}  // namespace
}  // namespace noctild::logutil
