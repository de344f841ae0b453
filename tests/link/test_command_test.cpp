// The noctild program's `test` command: exit status 0 when the server answers the time frame, else
// 1 with the dated message on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "noctild/net/link_testing.h"
#include "tessel/testutil/temp_dir.h"
#include "tests/collector/collector.h"

extern char** environ;

namespace noctild::net {
namespace {

using tessel::testutil::ReadTextFile;
using tessel::testutil::TempDir;
using tessel::testutil::WriteTextFile;

// The status stays -1 when the program cannot be spawned or is ended by a signal, so neither can
// pass for an exit with 0 or 1.
struct ProgramRun {
  int status = -1;
  std::string err;
};

// Runs `noctild -t 4 -noctilip HOSTS -license KEY test` with a home of its own (a noctil.conf
// naming the port) and an environment of its own.
ProgramRun NetSync(const std::string& hosts, const std::string& key, int port) {
  TempDir home;
  WriteTextFile(home.File("noctil.conf"), "noctil.server.port=" + std::to_string(port) + "\n");
  const std::string err_file = home.File("stderr");
  std::vector<std::string> env = {"NOCTIL_HOME=" + home.path(), "PATH=/usr/bin:/bin"};
  // The pointers refer to the characters inside `env`, so that vector must neither grow nor go
  // away before the spawn. A null pointer ends the array, as exec requires; `args` and `argv`
  // below follow the same rule.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {NOCTILD_BIN, "-t",       "4", "-noctilip",
                                   hosts,       "-license", key, "test"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard error goes to a file rather than a pipe, so the program cannot block on a full pipe
  // while this function only waits for it.
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ProgramRun r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    int ws = 0;
    // The wait comes before the file is read, so the message is complete by then.
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.err = ReadTextFile(err_file);
  return r;
}

TEST(NoctildTestCommandTest, ExitsZeroWhenTheServerAnswersElseOneWithTheReason) {
  collector::Collector server;
  std::string err;
  ASSERT_TRUE(server.Start(&err)) << err;
  const int port = server.Port();

  ProgramRun ok = NetSync("127.0.0.1", testing::kAccessKey, port);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");

  struct Case {
    const char* name;
    std::string hosts, key;
    int port;
    bool no_time_reply;
    const char* message;
  };
  for (const Case& c : {
           Case{"no time reply", "127.0.0.1", testing::kAccessKey, port, true,
                "Received no response"},
           Case{"no project in the key", "127.0.0.1", "abc", port, false, "invalid license error"},
           Case{"nobody listens", "127.0.0.1", testing::kAccessKey, testing::ClosedPort(), false,
                "connection to 127.0.0.1 6600 failed"},
       }) {
    SCOPED_TRACE(c.name);
    // Set for every case, also to false, because the server is shared: otherwise the first case's
    // silence would carry over to the next ones.
    server.Set("no_time_reply", c.no_time_reply);
    const ProgramRun r = NetSync(c.hosts, c.key, c.port);
    EXPECT_EQ(r.status, 1);
    // "yyyy/mm/dd hh:mm:ss message"
    ASSERT_GT(r.err.size(), 20u);
    // The date and time take 19 characters and a space follows, so the message starts at offset
    // 20. Offsets 4 and 7 hold the slashes and 13 the first colon. The size check above keeps
    // substr(20) from throwing on short output.
    EXPECT_EQ(r.err.substr(4, 1) + r.err.substr(7, 1) + r.err.substr(13, 1), "//:");
    EXPECT_EQ(r.err.substr(20), std::string(c.message) + "\n");
  }
}

}  // namespace
}  // namespace noctild::net
