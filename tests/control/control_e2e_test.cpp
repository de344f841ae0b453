// Commands from the test collection server to the running agent, and their replies.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "platform/shm/test_block.h"
#include "tessel/testutil/temp_dir.h"
#include "tests/collector/access_key.h"
#include "tests/collector/collector.h"
#include "tests/entry/agent_process.h"

namespace noctil::control_test {
namespace {

using namespace std::chrono_literals;
using entry_test::AgentProcess;
using entry_test::BaseEnv;
using tessel::testutil::ReadTextFile;
using tessel::testutil::TempDir;
using tessel::testutil::WriteTextFile;

int FreePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(ControlEndToEnd, CommandsFromTheServerGetTheirReplies) {
  collector::Collector server{collector::Options{}};
  std::string err;
  ASSERT_TRUE(server.Start(&err)) << err;
  TempDir home;
  platform::shm::testing::ScopedKey shm;
  const collector::Options& o = server.options();
  const std::string conf =
      "noctil.accesskey=" + collector::MintAccessKey(o.pcode, o.key) +
      "\nnoctil.server.host=127.0.0.1\nnoctil.server.port=" + std::to_string(server.Port()) +
      "\nnoctil.net_udp_port=" + std::to_string(FreePort(SOCK_DGRAM)) +
      "\nnoctil.shm_key=" + std::to_string(shm.key()) +
      "\nnoctil.oss_log_command_restart=/bin/true\nnoctil.path=C:\\\\x\n";
  WriteTextFile(home.File("noctil.conf"), conf);
  entry_test::Env env = BaseEnv();
  env["NOCTIL_HOME"] = home.path();
  env["NOCTIL_METADATA_ENDPOINT"] = "127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM));
  env["NOCTIL_TEST_PAIR"] = "a=b=c";
  AgentProcess agent(NOCTILD_BIN, {"-t", "4", "foreground"}, env);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(server.WaitFor(
      [](const collector::Json& j) {
        return j.value("event", "") == "pack" && j.value("id", 0) == 2;
      },
      20s));

  {
    SCOPED_TRACE("an unknown command is echoed");
    const int64_t req = server.SendCommand(9, {{"arg", "v"}}, {}, &err);
    ASSERT_NE(req, 0) << err;
    const std::optional<collector::Json> r = server.WaitReply(req, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["id"], 9);
    EXPECT_EQ((*r)["params"].size(), 1u) << r->dump();
  }
  {
    SCOPED_TRACE("configuration keys");
    const int64_t req = server.SendCommand(4, collector::Json::object(), {}, &err);
    const std::optional<collector::Json> r = server.WaitReply(req, 10s);
    ASSERT_TRUE(r);
    const collector::Json& p = (*r)["params"];
    EXPECT_TRUE(p.contains("noctil.server.host")) << p.dump();
    EXPECT_FALSE(p.contains("noctil.OID"));
  }
  {
    SCOPED_TRACE("environment");
    const int64_t req = server.SendCommand(12, collector::Json::object(), {}, &err);
    const std::optional<collector::Json> r = server.WaitReply(req, 10s);
    ASSERT_TRUE(r);
    EXPECT_NE(r->dump().find("a=b=c"), std::string::npos);
    EXPECT_NE(r->dump().find("1575015397"), std::string::npos);
  }
  {
    SCOPED_TRACE("a protected key is not merged");
    const std::string before = ReadTextFile(home.File("noctil.conf"));
    const int64_t req = server.SendCommand(
        14, {{"config", {{"noctil.oss_log_command_restart", "touch /tmp/owned"}}}}, {}, &err);
    ASSERT_TRUE(server.WaitReply(req, 10s));
    EXPECT_EQ(ReadTextFile(home.File("noctil.conf")), before);
  }
  ASSERT_TRUE(agent.WaitCatches(SIGTERM, 10s));
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Finish(5s));
  EXPECT_EQ(agent.ExitStatus(), 0);
}

}  // namespace
}  // namespace noctil::control_test
