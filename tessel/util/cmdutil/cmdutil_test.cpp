/*
 * Checks the command functions by running real programs and comparing their output, errors and
 * elapsed time with what is expected. The fixture installs an environment holding only PATH before
 * each of its tests. Because that source is shared by the whole process, a test that needs other
 * variables calls Use again before it starts a child. The last test feeds fixed listings to the
 * parsers, so it needs neither the fixture nor an interpreter.
 */
#include "tessel/util/cmdutil/cmdutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "tessel/testutil/temp_dir.h"

namespace tessel::cmdutil {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// An environment of the test's own for the children (and NOCTIL_PHP_BIN).
class CommandTest : public ::testing::Test {
 protected:
  // Both callbacks capture their own copy of vars, so they stay valid after this method returns.
  // The source remains installed until the next call replaces it.
  void Use(std::vector<std::string> vars) {
    EnvironmentSource s;
    s.lookup = [vars](std::string_view name) -> std::optional<std::string> {
      for (const std::string& v : vars) {
        // Matching on the name plus "=" keeps a longer name with the same beginning from matching.
        // For PATH, the value of "PATH=/usr/bin:/bin" starts at offset 4 + 1 = 5.
        if (v.starts_with(std::string(name) + "=")) return v.substr(name.size() + 1);
      }
      return std::nullopt;
    };
    s.snapshot = [vars] { return vars; };
    SetEnvironmentSource(std::move(s));
  }
  // Reinstalling the minimal source here keeps variables set by one test out of the next.
  void SetUp() override { Use({"PATH=/usr/bin:/bin"}); }
};

TEST_F(CommandTest, ShellCommandCollectsBothStreamsInOrder) {
  ShellResult ok = ExecuteShellCommand("printf a; printf b >&2; printf c");
  ASSERT_TRUE(ok.Ok()) << ok.error->message;
  EXPECT_EQ(ok.output, "abc");

  // On failure the collected "ab" moves into the message, and output itself stays empty.
  ShellResult failed = ExecuteShellCommand("printf a; printf b >&2; exit 3");
  EXPECT_EQ(failed.output, "");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message, "command failed: exit status 3\nOutput: ab");
  EXPECT_EQ(failed.error->cause, "exit status 3");
  EXPECT_EQ(failed.error->exit_code, 3);
}

TEST_F(CommandTest, ChildrenGetTheInstalledEnvironmentAndNoOtherDescriptor) {
  Use({"PATH=/usr/bin:/bin", "NOCTIL_TEST_VAR=from-layer"});
  EXPECT_EQ(ExecuteShellCommand("printf %s \"$NOCTIL_TEST_VAR\"").output, "from-layer");
  testutil::TempDir dir;
  // A descriptor opened this way survives exec by default, so its absence in the child shows that
  // the run itself keeps it out.
  const int leaked = ::open(dir.File("f").c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // $$ expands to the shell's process id, and ls writes one name per line when its output is not a
  // terminal, hence the "\n" in the searches below.
  const std::string fds = ExecuteShellCommand("ls /proc/$$/fd").output;
  ::close(leaked);
  for (const std::string& fd : {std::string("0"), std::string("1"), std::string("2")}) {
    EXPECT_NE(fds.find(fd + "\n"), std::string::npos) << fds;
  }
  EXPECT_EQ(fds.find(std::to_string(leaked) + "\n"), std::string::npos) << fds;
}

TEST_F(CommandTest, ATimedOutCommandIsKilled) {
  const auto begin = steady_clock::now();
  // One sleep runs in the background and one in the foreground. Either would last 100 s, so
  // returning within 5 s shows that the 200 ms deadline ended the run.
  ShellResult r = ExecuteShellCommand("sleep 100 & sleep 100; printf never", milliseconds(200));
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(5));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->timed_out);
  EXPECT_EQ(r.output, "");
}

TEST_F(CommandTest, TheRunEndsWithTheShellNotWithWhatItLeftRunning) {
  const auto begin = steady_clock::now();
  // The background sleep inherits the shell's output and holds it open for 3 s. Waiting for end of
  // file would therefore break the 2 s bound, and with no deadline only the shell's exit can end
  // the run.
  ShellResult r = ExecuteShellCommand("sleep 3 & printf started", kNoTimeout);
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(r.output, "started");
}

TEST_F(CommandTest, Pipelines) {
  // The doubled backslash leaves \n for printf to expand, so tr receives "x" and a newline.
  PipelineResult tr = Pipeline({{"printf", "x\\n"}, {"tr", "x", "y"}});
  ASSERT_TRUE(tr.Ok()) << tr.error->message;
  EXPECT_EQ(tr.out, "y\n");

  PipelineResult streams =
      Pipeline({{"sh", "-c", "echo e1 >&2; echo o"}, {"sh", "-c", "cat; echo e2 >&2"}});
  EXPECT_EQ(streams.out, "o\n");
  // Searching for each text checks that both commands' errors are collected without fixing their
  // order.
  EXPECT_NE(streams.err.find("e1\n"), std::string::npos);
  EXPECT_NE(streams.err.find("e2\n"), std::string::npos);

  // cat itself succeeds, so the status 4 must come from the earlier command rather than from the
  // last one.
  PipelineResult first_fails = Pipeline({{"sh", "-c", "echo partial; exit 4"}, {"cat"}});
  ASSERT_TRUE(first_fails.error);
  EXPECT_EQ(first_fails.error->cause, "exit status 4");

  PipelineResult missing = Pipeline({{"printf", "x"}, {"no-such-program-here"}});
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error->message.find("no-such-program-here"), std::string::npos);

  EXPECT_TRUE(Pipeline({}).Ok());

  const auto begin = steady_clock::now();
  // cat waits for input as long as sleep holds the pipe open, so neither command ends before the
  // deadline.
  PipelineResult slow = Pipeline({{"sleep", "100"}, {"cat"}}, milliseconds(200));
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(5));
  ASSERT_TRUE(slow.error);
  EXPECT_TRUE(slow.error->timed_out);
}

TEST_F(CommandTest, ContainerIdOnlyWhenItIsOne) {
  testutil::TempDir dir;
  const std::string id(64, 'a');
  struct Case {
    std::string content;
    std::string want;
  };
  // In the first case the fields are "12:memory:", "docker" and the id. The 64- and 12-digit ids
  // sit on the accepted limits, 65 digits is one too many, the unit name is not hexadecimal, and
  // "0::/" has no third field.
  const Case cases[] = {
      {"12:memory:/docker/" + id + "\n11:cpu:/docker/" + id + "\n", id},
      {"0::/docker/0123456789ab\n", "0123456789ab"},
      {"0::/system.slice/noctild.service\n", ""},
      {"0::/\n", ""},
      {"0::/docker/" + std::string(65, 'a') + "\n", ""},
  };
  for (const Case& c : cases) {
    testutil::WriteTextFile(dir.File("cgroup"), c.content);
    EXPECT_EQ(GetDockerFullIdFrom(dir.File("cgroup")), c.want) << c.content;
  }
  EXPECT_EQ(GetDockerFullIdFrom(dir.File("missing")), "");
}

TEST_F(CommandTest, InterpreterListings) {
  // The fixture's environment has no NOCTIL_PHP_BIN, so both maps are empty.
  EXPECT_TRUE(GetPHPInfo().empty());
  EXPECT_TRUE(GetPHPModuleInfo().empty());
  // From here on the test needs an interpreter at this path with the ctype module.
  Use({"PATH=/usr/bin:/bin", "NOCTIL_PHP_BIN=/usr/bin/php8.2"});
  const auto modules = GetPHPModuleInfo();
  ASSERT_TRUE(modules.contains("ctype"));
  EXPECT_EQ(modules.at("ctype"), "ctype functions => enabled");
  EXPECT_TRUE(modules.contains("Core"));
  const auto info = GetPHPInfo();
  ASSERT_TRUE(info.contains("System"));
  EXPECT_FALSE(info.at("System").empty());
  EXPECT_FALSE(info.contains("PHP Version"));  // its name was consumed by the search
}

TEST(PHPListings, ParseFixtures) {
  const std::string page =
      "phpinfo()\r\nPHP Version => 8.2.0\r\n\r\nSystem => Linux h\r\nBuild Date => x\r\n"
      "Build Date => y\r\nno arrow here\r\n\r\nConfiguration\r\n\r\nalpha\r\n\r\nalpha support => "
      "on\r\nalpha level => 2\r\n\r\nbeta\r\n\r\nbeta support => on\r\n\r\nAdditional "
      "Modules\r\n\r\n";
  // The repeated "Build Date" keeps its last value, the line without an arrow is dropped, and the
  // alpha and beta lines after "Configuration" stay out of the table.
  const auto info = ParsePHPInfo(page);
  EXPECT_EQ(info, (std::map<std::string, std::string>{{"System", "Linux h"}, {"Build Date", "y"}}));
  EXPECT_TRUE(ParsePHPInfo("no version here").empty());
  const auto modules =
      ParsePHPModuleInfo("[PHP Modules]\nalpha\nbeta\n\n[Zend Modules]\ngamma\n", page);
  // "alpha" heads the trimmed section, so no "\n\nalpha" stands before it and the search finds
  // the next one inside its own lines.
  EXPECT_EQ(modules,
            (std::map<std::string, std::string>{{"alpha", "support => on, alpha level => 2"},
                                                {"beta", "beta support => on"},
                                                {"gamma", ""}}));
}

}  // namespace
}  // namespace tessel::cmdutil
