// Commands from the test collection server to the running agent, and their replies.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/shm/test_block.h"
#include "tessel/lang/pack/udp/control_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"
#include "tessel/testutil/temp_dir.h"
#include "tessel/testutil/udp_message.h"
#include "tests/collector/access_key.h"
#include "tests/collector/collector.h"
#include "tests/entry/agent_process.h"

namespace noctil::control_test {
namespace {

using namespace std::chrono_literals;
using entry_test::AgentProcess;
using entry_test::BaseEnv;
using entry_test::FreePort;
using tessel::testutil::ReadTextFile;
using tessel::testutil::TempDir;
using tessel::testutil::WriteTextFile;

// An extension of the test's own: a loopback UDP socket that sends datagrams to the agent and
// reads the requests the agent sends back.
class FakeExtension {
 public:
  // The port stays 0, so the kernel picks a free one. Binding gives the socket an address the
  // agent can answer.
  FakeExtension() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~FakeExtension() { ::close(fd_); }
  FakeExtension(const FakeExtension&) = delete;
  FakeExtension& operator=(const FakeExtension&) = delete;

  bool SendTo(int port, std::span<const uint8_t> bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A datagram goes out whole or not at all, so any other count means failure.
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
  }
  // The next datagram, waiting at most timeout; none after it.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 at the time-out and -1 on failure; both come back as no datagram.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    // Larger than the largest UDP payload over IPv4 (65507 bytes), so recv does not cut a datagram
    // short.
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

// One server and one agent serve all the blocks, which run in order. Each block sends a command
// and waits for the reply with that request number, so other packs the agent sends meanwhile do
// not disturb it.
TEST(ControlEndToEnd, CommandsFromTheServerGetTheirReplies) {
  collector::Collector server{collector::Options{}};
  std::string err;
  ASSERT_TRUE(server.Start(&err)) << err;
  TempDir home;
  platform::shm::testing::ScopedKey shm;
  const collector::Options& o = server.options();
  const int udp_port = FreePort(SOCK_DGRAM);
  // Two settings matter to later blocks: oss_log_command_restart is the key that the merge must
  // leave alone, and meter_self_interval=1000 gives the statistics their one-second slots.
  const std::string conf =
      "noctil.accesskey=" + collector::MintAccessKey(o.pcode, o.key) +
      "\nnoctil.server.host=127.0.0.1\nnoctil.server.port=" + std::to_string(server.Port()) +
      "\nnoctil.net_udp_port=" + std::to_string(udp_port) +
      "\nnoctil.shm_key=" + std::to_string(shm.key()) +
      "\nnoctil.oss_log_command_restart=/bin/true\nnoctil.path=C:\\\\x\n"
      "noctil.meter_self_interval=1000\n";
  WriteTextFile(home.File("noctil.conf"), conf);
  entry_test::Env env = BaseEnv();
  env["NOCTIL_HOME"] = home.path();
  // A loopback address, so metadata lookups made through this setting stay on the machine.
  env["NOCTIL_METADATA_ENDPOINT"] = "127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM));
  // The value contains "=" itself; the environment block looks for all of a=b=c, which splitting
  // at every "=" would break up.
  env["NOCTIL_TEST_PAIR"] = "a=b=c";
  // Declared after the server, the directory and the shared memory key, so it is destroyed before
  // the things it uses.
  AgentProcess agent(NOCTILD_BIN, {"-t", "4", "foreground"}, env);
  ASSERT_TRUE(agent.started());
  // Commands need a connected agent, and a pack with id 2 is taken as the sign of one. value()
  // supplies defaults because not every event has these fields.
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
    // The argument sent is the only one that comes back: the echo adds nothing.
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
    // Without waiting for the reply, the files could be compared before the agent had seen the
    // command, and the test would pass for nothing.
    ASSERT_TRUE(server.WaitReply(req, 10s));
    EXPECT_EQ(ReadTextFile(home.File("noctil.conf")), before);
  }
  {
    SCOPED_TRACE("the live transactions, one transaction's detail by the extension's answer");
    // A transaction starts at the extension on thread 3; the same datagram makes it a peer.
    constexpr int64_t kTxid = 4711;
    tessel::udp::UdpTxStartPack start;
    start.Ver = 10110;
    start.Txid = kTxid;
    start.ThreadId = 3;
    start.Time = 1000;
    start.Host = "shop";
    start.Uri = "/cart";
    start.HttpMethod = "GET";
    // The same socket serves the whole block, because the detail request goes to the peer that
    // sent the start; another socket would wait in vain.
    FakeExtension ext;
    collector::Json active;
    for (int i = 0; i < 50; ++i) {
      // UDP does not tell whether a datagram arrived, so the start is sent again in every round.
      // The Txid stays the same, and the list is still expected to hold one entry.
      ASSERT_TRUE(ext.SendTo(udp_port, tessel::testutil::UdpMessage(start)));
      const int64_t req = server.SendCommand(25, collector::Json::object(), {}, &err);
      ASSERT_NE(req, 0) << err;
      const std::optional<collector::Json> r = server.WaitReply(req, 10s);
      ASSERT_TRUE(r);
      active = (*r)["params"]["active"];
      if (active.contains("profile") && active["profile"].size() == 1) break;
      std::this_thread::sleep_for(100ms);  // the agent's UDP socket may not be open yet
    }
    ASSERT_EQ(active["profile"], collector::Json::array({kTxid})) << active.dump();
    EXPECT_EQ(active["threadId"], collector::Json::array({3}));
    // Pins the number of columns in the reply, so adding or dropping one means changing this
    // number.
    EXPECT_EQ(active.size(), 18u);

    const int64_t req = server.SendCommand(26, {{"thread_id", 3}, {"profile", kTxid}}, {}, &err);
    ASSERT_NE(req, 0) << err;
    // Only the detail's request counts here (the counter tasks may ask the peer for counts).
    std::optional<std::string> asked = ext.Recv(10s);
    while (asked && asked->rfind("26,", 0) != 0) asked = ext.Recv(10s);
    ASSERT_TRUE(asked);
    // The request is text: command, request number, then thread and transaction, each followed by
    // a space. Request 7 would read "26,7,3 4711 ".
    EXPECT_EQ(*asked, "26," + std::to_string(req) + ",3 " + std::to_string(kTxid) + " ");
    tessel::udp::UdpTxParamPack answer;
    answer.Ver = 10110;
    answer.ParamId = "26";
    // Carries the request number back, which ties this answer to the command still waiting at the
    // server.
    answer.ParamResponse = std::to_string(req);
    // The second field comes back as the profile, and the third, split at its newline, as the two
    // call stack entries. The thread is not named here, so the 3 expected below has to come from
    // what the agent already knows.
    answer.Data = "x, " + std::to_string(kTxid) + ", a.php:10\nb.php:20";
    ASSERT_TRUE(ext.SendTo(udp_port, tessel::testutil::UdpMessage(answer)));
    const std::optional<collector::Json> r = server.WaitReply(req, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["id"], 26);
    const collector::Json& detail = (*r)["params"]["detail"];
    EXPECT_EQ(detail["profile"], kTxid) << r->dump();
    EXPECT_EQ(detail["threadId"], 3);
    EXPECT_EQ(detail["callstack"], collector::Json::array({"a.php:10", "b.php:20"}));
  }
  {
    SCOPED_TRACE("the agent's own statistics");
    // Every reply is a flush the self meter counts; with one-second slots a reply in a later
    // second files the slot before.
    collector::Json stat;
    // The pauses alone add up to about five seconds, enough to cross several one-second slots.
    for (int i = 0; i < 100; ++i) {
      const int64_t req = server.SendCommand(35, collector::Json::object(), {}, &err);
      const std::optional<collector::Json> r = server.WaitReply(req, 10s);
      ASSERT_TRUE(r);
      stat = (*r)["params"]["stat"];
      if (stat.contains("packetTime") && !stat["packetTime"].empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(stat["packetTime"].empty()) << stat.dump();
    // Times are in milliseconds, so a slot of one second starts at a multiple of 1000.
    EXPECT_EQ(stat["packetTime"].back().get<int64_t>() % 1000, 0) << "a slot's start";
    // The arrays run in parallel: entry i of packet belongs to the slot at entry i of packetTime.
    EXPECT_EQ(stat["packet"].size(), stat["packetTime"].size());
    for (const char* key : {"packetTime", "packet", "packetMax", "cpuTime", "cpu", "cpuMax",
                            "memTime", "mem", "memMax"}) {
      EXPECT_TRUE(stat.contains(key) && stat[key].is_array()) << key << " " << stat.dump();
    }
  }
  // Before its handler is in place, SIGTERM would end the agent by default action, and the exit
  // status would not show an orderly stop.
  ASSERT_TRUE(agent.WaitCatches(SIGTERM, 10s));
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Finish(5s));
  EXPECT_EQ(agent.ExitStatus(), 0);
}

}  // namespace
}  // namespace noctil::control_test
