/*
 * Checks the systemd service layer without touching a real systemd. The manager tests put a fake
 * systemctl script in a temporary directory and hand ServiceManager options that point at it, with
 * a clock that moves only when the fake sleep is called, so a ten second time-out needs no
 * waiting. What the manager did is then read back from the unit file, the returned error text and
 * the script's record of its calls. The last test sends a real SIGTERM to its own process and
 * reads the logged events through a pipe.
 */
#include "platform/service/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/env/env.h"
#include "tessel/testutil/temp_dir.h"

namespace platform::service {
namespace {

using tessel::testutil::ReadTextFile;
using tessel::testutil::TempDir;
using tessel::testutil::WriteTextFile;

TEST(UnitName, FromTheDisplayName) {
  EXPECT_EQ(UnitName("Noctil PHP"), "noctil-php.service");
  EXPECT_EQ(UnitName("Noctil .Net"), "noctil-net.service");
  // The outer spaces give no "-" at either end, the two underscores collapse into one, and the
  // digit stays.
  EXPECT_EQ(UnitName("  A__b9 "), "a-b9.service");
}

TEST(UnitText, ProgramAndArgumentsReachSystemdLiterally) {
  const std::optional<std::string> text = UnitText({"Noctil PHP",
                                                    "Monitor Application Performance",
                                                    "/opt/my dir/noctild",
                                                    {"-t", "4", "50%$HOME\"\\"}});
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Description=Noctil PHP: Monitor Application Performance\n"),
            std::string::npos);
  EXPECT_NE(text->find("ExecStart=\"/opt/my dir/noctild\" \"-t\" \"4\" \"50%%$$HOME\\\"\\\\\"\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("[Install]\nWantedBy=multi-user.target\n"), std::string::npos);

  // A line break would start a directive of its own.
  EXPECT_FALSE(UnitText({"Noctil PHP", "d", "/bin/x\nExecStartPre=/bin/evil", {}}).has_value());
  // A tab ends no line but is still a control character, so it is refused too, here in an argument
  // instead of the program path.
  EXPECT_FALSE(UnitText({"Noctil PHP", "d", "/bin/x", {"a\tb"}}).has_value());
}

TEST(IsServiceLaunch, FollowsTheInvocationIdOfSystemd) {
  env::ScopedEnvironment e;
  EXPECT_FALSE(IsServiceLaunch());
  env::Set("INVOCATION_ID", "7d0c3a1e9f2b4c6d8e0f1a2b3c4d5e6f");
  EXPECT_TRUE(IsServiceLaunch());
}

// A systemctl of the test's own: it appends its arguments to calls.txt, fails "enable" while
// fail-enable exists, and answers is-active with the first line of states.txt (removing it; the
// last line stays), with status 0 only for "active".
class FakeSystemctl {
 public:
  // The directory is pasted into the script between single quotes, so its path must not contain
  // one. The script is run as a program, which is why it gets the execute bit.
  FakeSystemctl() {
    const std::string script = dir_.File("systemctl");
    WriteTextFile(script,
                  "#!/bin/sh\n"
                  "d='" +
                      dir_.path() +
                      "'\n"
                      "echo \"$*\" >> \"$d/calls.txt\"\n"
                      "case \"$1\" in\n"
                      "  enable) [ -e \"$d/fail-enable\" ] && { echo 'no such unit' >&2; "
                      "exit 1; } ;;\n"
                      "  is-active)\n"
                      "    [ -s \"$d/states.txt\" ] || exit 4\n"
                      "    w=$(head -n 1 \"$d/states.txt\")\n"
                      "    [ $(wc -l < \"$d/states.txt\") -gt 1 ] && sed -i 1d \"$d/states.txt\"\n"
                      "    echo \"$w\"\n"
                      "    [ \"$w\" = active ] && exit 0 || exit 3 ;;\n"
                      "esac\n"
                      "exit 0\n");
    ::chmod(script.c_str(), 0755);
    ::mkdir(units_.c_str(), 0755);
  }

  // Both lambdas hold `this`, so the fake must outlive the manager and stay where it is; the tests
  // declare it first for that reason. Sleeping only moves the clock and counts, which makes the
  // number of polls exact.
  ManagerOptions Options() {
    ManagerOptions o;
    o.unit_dir = units_;
    o.systemctl = dir_.File("systemctl");
    o.now_ms = [this] { return now_; };
    o.sleep_ms = [this](int64_t ms) {
      now_ += ms;
      ++sleeps_;
    };
    return o;
  }
  // End each line with a newline: the script counts them with wc -l and drops the first line only
  // while more than one is left. A single line is therefore the answer to every later is-active.
  void States(const std::string& lines) { WriteTextFile(dir_.File("states.txt"), lines); }
  void FailEnable() { WriteTextFile(dir_.File("fail-enable"), ""); }
  std::string Calls() { return ReadTextFile(dir_.File("calls.txt")); }
  const std::string& units() const { return units_; }
  int sleeps() const { return sleeps_; }

 private:
  TempDir dir_;
  // Must stay below dir_, because members are initialised in the order of declaration and this one
  // asks dir_ for its path.
  const std::string units_ = dir_.File("units");
  int64_t now_ = 1000;
  int sleeps_ = 0;
};

ServiceSpec PhpSpec() {
  return {"Noctil PHP", "Monitor Application Performance", "/usr/bin/noctild", {"-t", "4"}};
}

TEST(ServiceManager, InstallAndRemoveFollowTheUnitFile) {
  FakeSystemctl fake;
  ServiceManager m(fake.Options());
  const std::string unit = fake.units() + "/noctil-php.service";

  EXPECT_EQ(m.Install(PhpSpec()), std::nullopt);
  EXPECT_NE(ReadTextFile(unit).find("ExecStart=\"/usr/bin/noctild\" \"-t\" \"4\"\n"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(m.Install(PhpSpec()), "service Noctil PHP already exists");

  EXPECT_EQ(m.Remove("Noctil PHP"), std::nullopt);
  EXPECT_NE(::access(unit.c_str(), F_OK), 0);
  // Neither this refusal nor the one for the second Install may reach systemctl: the call record
  // compared below holds exactly one enable and one disable.
  EXPECT_EQ(m.Remove("Noctil PHP"), "service Noctil PHP is not installed");
  // Outside the default directory systemctl is given the unit's path.
  EXPECT_EQ(fake.Calls(), "enable " + unit + "\ndisable " + unit + "\n");
}

TEST(ServiceManager, AFailedEnableLeavesNoUnitBehind) {
  FakeSystemctl fake;
  fake.FailEnable();
  ServiceManager m(fake.Options());
  const std::optional<std::string> err = m.Install(PhpSpec());
  ASSERT_TRUE(err.has_value());
  // The message has to carry both the step that failed and what systemctl wrote to standard error,
  // since the exit status alone gives no reason.
  EXPECT_NE(err->find("could not enable service: "), std::string::npos);
  EXPECT_NE(err->find("no such unit"), std::string::npos);
  EXPECT_NE(::access((fake.units() + "/noctil-php.service").c_str(), F_OK), 0);
}

TEST(ServiceManager, StartAndStopNeedTheUnit) {
  FakeSystemctl fake;
  ServiceManager m(fake.Options());
  // The fake would accept a start of any unit, so this error can only come from the manager's own
  // look at the unit file.
  EXPECT_EQ(m.Start("Noctil PHP"), "could not access service: service Noctil PHP is not installed");
  EXPECT_EQ(m.Control("Noctil PHP", kControlStop, kStateStopped),
            "could not access service: service Noctil PHP is not installed");
  ASSERT_EQ(m.Install(PhpSpec()), std::nullopt);
  EXPECT_EQ(m.Start("Noctil PHP"), std::nullopt);
  // Start passes the bare unit name even outside the default directory, unlike enable and disable,
  // which got the path.
  EXPECT_NE(fake.Calls().find("start noctil-php.service\n"), std::string::npos);
}

TEST(ServiceManager, StopPollsEvery300msUntilStopped) {
  FakeSystemctl fake;
  ServiceManager m(fake.Options());
  ASSERT_EQ(m.Install(PhpSpec()), std::nullopt);
  fake.States("active\ndeactivating\ninactive\n");
  EXPECT_EQ(m.Control("Noctil PHP", kControlStop, kStateStopped), std::nullopt);
  // Three reads but two sleeps: the state is read once right after the stop, and a sleep comes
  // only between reads. The script exits with 3 for "deactivating" and "inactive", so a failing
  // status with a known word must still count as an answer.
  EXPECT_EQ(fake.sleeps(), 2);
  const std::string calls = fake.Calls();
  EXPECT_NE(calls.find("stop --no-block noctil-php.service\nis-active noctil-php.service\n"
                       "is-active noctil-php.service\nis-active noctil-php.service\n"),
            std::string::npos)
      << calls;
}

TEST(ServiceManager, StopGivesUpTenSecondsAfterTheControl) {
  FakeSystemctl fake;
  ServiceManager m(fake.Options());
  ASSERT_EQ(m.Install(PhpSpec()), std::nullopt);
  // The one line is never used up, so the unit looks active for as long as Control asks.
  fake.States("active\n");
  EXPECT_EQ(m.Control("Noctil PHP", kControlStop, kStateStopped),
            "timeout waiting for service to go to state=1");
  // After 33 sleeps 9900 ms have passed, still under the limit; the 34th brings it to 10200 ms.
  EXPECT_EQ(fake.sleeps(), 34);  // 300 ms steps until 10 s have passed
}

TEST(ServiceManager, StopReportsAStatusThatCannotBeRead) {
  FakeSystemctl fake;
  ServiceManager m(fake.Options());
  ASSERT_EQ(m.Install(PhpSpec()), std::nullopt);
  // With no states.txt the script exits with 4 and prints nothing. The stop itself succeeds, so
  // the error comes from the first is-active.
  const std::optional<std::string> err = m.Control("Noctil PHP", kControlStop, kStateStopped);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("could not retrieve service status: ", 0), 0u) << *err;
}

TEST(ActiveWord, Table) {
  EXPECT_EQ(StateOfActiveWord("active"), kStateRunning);
  EXPECT_EQ(StateOfActiveWord("activating"), kStateStartPending);
  EXPECT_EQ(StateOfActiveWord("deactivating"), kStateStopPending);
  EXPECT_EQ(StateOfActiveWord("inactive"), kStateStopped);
  // A failed unit no longer runs, so waiting for kStateStopped ends on it as well.
  EXPECT_EQ(StateOfActiveWord("failed"), kStateStopped);
  // 0 equals none of the kState constants, so an unknown word cannot be taken for a wanted state.
  EXPECT_EQ(StateOfActiveWord("bogus"), 0);
}

TEST(ServiceRun, SigtermIsTheStopSignal) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::unique_ptr<EventLog> log = OpenConsoleLog("Noctil PHP", out[1]);

  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  // Run never joins the boot thread, which may still be using this after the test body has left;
  // the shared pointer copied into the lambda keeps it alive.
  auto seen = std::make_shared<Seen>();
  // The qualifier is needed: inside a TEST body a plain Run finds the member of testing::Test
  // first.
  service::Run("Noctil PHP", *log, /*foreground=*/false, [seen](std::stop_token stop) {
    // The handler is in place once the boot runs.
    ::kill(::getpid(), SIGTERM);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> g(m);
    // The predicate is never true, so only the stop request ends this wait. The overload that
    // takes a stop_token exists on condition_variable_any alone, not on condition_variable.
    cv.wait(g, stop, [] { return false; });
    std::lock_guard<std::mutex> s(seen->mu);
    seen->stopped = true;
    seen->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> g(seen->mu);
    // Run can return before the boot thread has woken, so the flag is waited for, with a limit
    // that turns a lost stop request into a failure instead of a hang.
    EXPECT_TRUE(seen->cv.wait_for(g, std::chrono::seconds(5), [&] { return seen->stopped; }));
  }
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  // A null new action makes sigaction only report the current one, which Run must have put back.
  EXPECT_EQ(now.sa_handler, SIG_DFL);

  ::close(out[1]);
  std::string text;
  char buf[512];
  // read returns 0 only when no write end is open, so the close of out[1] above has to come first
  // or this loop would block.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  EXPECT_NE(text.find(" Noctil PHP: Starting Noctil PHP service\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" Noctil PHP: Noctil PHP service stopped\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace platform::service
