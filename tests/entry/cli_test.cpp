// The console commands of the noctild program, run as the program itself.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string_view>

#include "platform/shm/test_block.h"
#include "tessel/testutil/temp_dir.h"
#include "tests/entry/agent_process.h"

namespace noctil::entry_test {
namespace {

using tessel::testutil::ReadTextFile;
using tessel::testutil::TempDir;
using tessel::testutil::WriteTextFile;

// Each case starts the built program as a child process and judges it from outside by exit status,
// console output and the files it leaves. The fixture gives every test fresh temporary directories
// for the home, the PATH entry and the systemd units, and Environment() passes them to the child,
// so a run needs that environment to stay off the host's own. Tests that reach systemctl call
// FakeSystemctl() before their first run, and Calls() then reads back what the program asked of
// it. Runs within one test share these directories, so their order matters: remove depends on an
// earlier install.
const std::string kAgent = NOCTILD_BIN;

// Gives the whole expected error text, not a part of it, because the callers compare with
// EXPECT_EQ. The program's path is part of the text and follows the binary under test.
std::string Usage(const std::string& message) {
  return message + "\n\nusage: " + kAgent +
         " <command>\n       where <command> is one of\n       install, remove, start, stop, "
         "test, foreground, version.\n";
}

// "yyyy/mm/dd hh:mm:ss <message>\n"
bool IsFatal(const std::string& err, const std::string& message) {
  // In the form 'd' stands for one digit and every other character for itself. It is 20 characters
  // long with its final space, so the message starts at offset 20. Only the shape is checked:
  // month 99 would pass.
  const std::string_view form = "dddd/dd/dd dd:dd:dd ";
  // Without this check the loop would read past the end of a short text and substr could throw.
  if (err.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative char values other than EOF.
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(err[i])) : err[i] != form[i]) {
      return false;
    }
  }
  // Equality, not a search: a second line after the message makes the check fail.
  return err.substr(form.size()) == message + "\n";
}

class Cli : public ::testing::Test {
 protected:
  // Returned by value, so a test can add variables to its own copy, as the container and service
  // tests do.
  Env Environment() {
    Env env = BaseEnv(bin_.path());
    env["NOCTIL_HOME"] = home_.path();
    env["NOCTIL_SYSTEMD_UNIT_DIR"] = units_;
    return env;
  }
  // A systemctl of the test's own, first on PATH: it logs its arguments and answers is-active
  // with the lines of states.txt in turn (the last one stays).
  void FakeSystemctl() {
    const std::string script = bin_.File("systemctl");
    // For is-active the script prints the first state and drops that line only while more than one
    // is left. With three states the line count is 3, 2, then 1, so the third answer repeats from
    // then on. It exits 0 for active and 3 for any other state. The directory is put between
    // single quotes, so its path must not hold one.
    WriteTextFile(script,
                  "#!/bin/sh\n"
                  "d='" +
                      bin_.path() +
                      "'\n"
                      "echo \"$*\" >> \"$d/calls.txt\"\n"
                      "if [ \"$1\" = is-active ]; then\n"
                      "  w=$(head -n 1 \"$d/states.txt\")\n"
                      "  [ $(wc -l < \"$d/states.txt\") -gt 1 ] && sed -i 1d \"$d/states.txt\"\n"
                      "  echo \"$w\"; [ \"$w\" = active ] && exit 0 || exit 3\n"
                      "fi\n"
                      "exit 0\n");
    ::chmod(script.c_str(), 0755);
  }
  // The log is only appended to, so this returns the calls of all runs in the test so far, one
  // line each.
  std::string Calls() { return ReadTextFile(bin_.File("calls.txt")); }

  TempDir home_, bin_, unit_root_;
  // Must stay declared after unit_root_: members are initialised in declaration order, and this
  // one reads the directory's path.
  const std::string units_ = unit_root_.path();
};

TEST_F(Cli, ArgumentsTextsAndStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  // Flag errors print this list after their own line, while command errors print Usage(). The tabs
  // and the one-line entry for -v are compared exactly.
  const std::string flag_list =
      "Usage of " + kAgent +
      ":\n  -c string\n    \tcontainer id for creating container.conf file\n  -license string\n"
      "    \tlicense\n  -noctilip string\n    \tnoctil ip address\n  -t int\n    \tan int "
      ",Python 3 , PHP 4  (default 7)\n  -v\tVersion\n";
  // The command word is matched without regard to case, and parsing ends at it: "VERSION -zz"
  // succeeds because -zz is never read as a flag. As the first argument version prints to the
  // output with status 0; after "-t 4" the same word gives a usage text with status 2. -v=false
  // counts as not asking for the version, so that run ends with no command.
  const Case cases[] = {
      {{"version"}, "ver 1.0.0, buildno 1575015397\n", "", 0},
      {{"VERSION", "-zz"}, "ver 1.0.0, buildno 1575015397\n", "", 0},
      {{"-v"}, "ver 1.0.0, buildno 1575015397\n", "", 0},
      {{"-v=false", "-t", "4"}, "", Usage("no command specified"), 2},
      {{"-t", "4", "version"}, "", Usage("Version 1.0.0 build# 1575015397"), 2},
      {{"-t", "4"}, "", Usage("no command specified"), 2},
      {{"-t=4", "bogus"}, "", Usage("invalid command bogus"), 2},
      {{"-t", "4", "BoGuS", "-v"}, "", Usage("invalid command bogus"), 2},
      {{"-zz"}, "", "flag provided but not defined: -zz\n" + flag_list, 2},
      {{"--t=4", "version"}, "", "bad flag syntax: --t=4\n" + flag_list, 2},
      {{"-t"}, "", "flag needs an argument: -t\n" + flag_list, 2},
      {{"-t", "0x4", "version"},
       "",
       "invalid value \"0x4\" for flag -t: parse error\n" + flag_list,
       2},
      {{"-v=maybe"}, "", "invalid boolean value \"maybe\" for -v: parse error\n" + flag_list, 2},
  };
  for (const Case& c : cases) {
    const Ran r = RunAgent(kAgent, c.args, Environment());
    std::string args;
    // The arguments are joined only to name the failing case in the messages.
    for (const std::string& a : c.args) args += a + " ";
    EXPECT_EQ(r.status, c.status) << args;
    EXPECT_EQ(r.out, c.out) << args;
    EXPECT_EQ(r.err, c.err) << args;
  }
}

TEST_F(Cli, ContainerIdFile) {
  Env env = Environment();
  // Neither conf nor conf/dir exists yet, so a pass also shows that the program creates the
  // missing directories.
  env["NOCTIL_CONTAINER_CONF_PATH"] = home_.File("conf/dir");
  const Ran ok = RunAgent(kAgent, {"-c", "abcdef123456"}, env);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ReadTextFile(home_.File("conf/dir/container.conf")), "container_id=abcdef123456\n");

  // A plain file where a parent directory is needed makes creation fail even for root, which
  // permission bits would not do.
  WriteTextFile(home_.File("blocker"), "");
  env["NOCTIL_CONTAINER_CONF_PATH"] = home_.File("blocker/dir");
  EXPECT_EQ(RunAgent(kAgent, {"-c", "abcdef123456"}, env).status, 1);
}

TEST_F(Cli, InstallTwiceThenRemoveTwice) {
  FakeSystemctl();
  const Env env = Environment();
  const Ran first = RunAgent(kAgent, {"-t", "4", "INSTALL"}, env);
  EXPECT_EQ(first.status, 0) << first.err;
  const std::string unit = ReadTextFile(units_ + "/noctil-php.service");
  // The unit keeps the flags but not the command word, and quotes each part separately.
  EXPECT_NE(unit.find("ExecStart=\"" + kAgent + "\" \"-t\" \"4\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=Noctil PHP: Monitor Application Performance\n"),
            std::string::npos);

  const Ran second = RunAgent(kAgent, {"-t", "4", "install"}, env);
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(
      IsFatal(second.err, "failed to install Noctil PHP: service Noctil PHP already exists"))
      << second.err;

  // Without -t the application type is 7: the .NET service, which is not installed.
  const Ran other = RunAgent(kAgent, {"remove"}, env);
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(
      IsFatal(other.err, "failed to remove Noctil .Net: service Noctil .Net is not installed"))
      << other.err;

  EXPECT_EQ(RunAgent(kAgent, {"-t", "4", "remove"}, env).status, 0);
  const Ran again = RunAgent(kAgent, {"-t", "4", "remove"}, env);
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(
      IsFatal(again.err, "failed to remove Noctil PHP: service Noctil PHP is not installed"))
      << again.err;
  // Exact equality shows that the refused second install and the two refused removes never reached
  // systemctl.
  EXPECT_EQ(Calls(), "enable " + units_ + "/noctil-php.service\ndisable " + units_ +
                         "/noctil-php.service\n");
}

TEST_F(Cli, StartAndStopThroughSystemctl) {
  FakeSystemctl();
  const Env env = Environment();
  ASSERT_EQ(RunAgent(kAgent, {"-t", "4", "install"}, env).status, 0);
  EXPECT_EQ(RunAgent(kAgent, {"-t", "4", "start"}, env).status, 0);
  // Written only now because start makes no is-active call: in the expected log below, stop
  // follows start directly.
  WriteTextFile(bin_.File("states.txt"), "active\ndeactivating\ninactive\n");
  const Ran stop = RunAgent(kAgent, {"-t", "4", "stop"}, env);
  EXPECT_EQ(stop.status, 0) << stop.err;
  // The stop is sent with --no-block, so the program itself asks until the state is inactive:
  // active, deactivating, inactive make three queries. A search is used because the log begins
  // with the enable line from install.
  EXPECT_NE(Calls().find("start noctil-php.service\nstop --no-block noctil-php.service\n"
                         "is-active noctil-php.service\nis-active noctil-php.service\n"
                         "is-active noctil-php.service\n"),
            std::string::npos)
      << Calls();
}

TEST_F(Cli, AServiceLaunchIgnoresTheCommandWord) {
  // Started by systemd, the program is the service: it runs until SIGTERM, whatever it was given.
  // A shared block of the test's own: the agent's loop must not meet other tests' interpreters.
  platform::shm::testing::ScopedKey shm;
  WriteTextFile(home_.File("noctil.conf"), "noctil.shm_key=" + std::to_string(shm.key()) + "\n");
  Env env = Environment();
  // systemd sets this variable for the units it starts, and here it marks the run as a service
  // launch. Without it "bogus" would end with status 2, as in the table of cases above.
  env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  AgentProcess p(kAgent, {"-t", "4", "bogus"}, env);
  ASSERT_TRUE(p.started());
  // The signal must wait for the handler: before that, SIGTERM's default action would kill the
  // process and the status check would fail.
  ASSERT_TRUE(p.WaitCatches(SIGTERM, std::chrono::seconds(10)));
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Finish(std::chrono::seconds(5)));
  EXPECT_EQ(p.ExitStatus(), 0);
  EXPECT_EQ(p.err().find("invalid command"), std::string::npos);
}

}  // namespace
}  // namespace noctil::entry_test
