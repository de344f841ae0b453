// Test fixture (header-only): the agent run in the foreground as the program itself, with a home,
// a free UDP port and a shared block of its own, against an in-process test collection server.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/shm/test_block.h"
#include "tessel/testutil/temp_dir.h"
#include "tests/collector/access_key.h"
#include "tests/collector/collector.h"
#include "tests/entry/agent_process.h"

namespace noctil::entry_test {

using namespace std::chrono_literals;
using tessel::testutil::TempDir;
using tessel::testutil::WriteTextFile;

inline const std::string kAgent = NOCTILD_BIN;

// A loopback socket of the given type bound to port 0; its port (0 on failure) and descriptor.
inline int BindLoopback(int type, uint16_t port, int* fd_out = nullptr) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  if (fd_out != nullptr) {
    *fd_out = fd;
  } else {
    ::close(fd);
  }
  return ntohs(a.sin_port);
}

// True when nothing holds the UDP port on loopback (binding it succeeds).
inline bool UdpPortIsFree(uint16_t port) {
  int fd = -1;
  if (BindLoopback(SOCK_DGRAM, port, &fd) == 0) return false;
  ::close(fd);
  return true;
}

// One agent home and environment: a free UDP port, a shared block of its own, the metadata
// service on a closed loopback port (the cloud check fails at once, nothing leaves the machine).
class Foreground : public ::testing::Test {
 protected:
  void SetUp() override {
    udp_port_ = BindLoopback(SOCK_DGRAM, 0);
    ASSERT_NE(udp_port_, 0);
    metadata_port_ = BindLoopback(SOCK_STREAM, 0);
    ASSERT_NE(metadata_port_, 0);
  }

  // Each key in both spellings: type 4 reads "noctil."-prefixed keys, type 7 the bare ones.
  void WriteConf(const std::string& access_key = "") {
    std::string text =
        "noctil.server.host=127.0.0.1\nnoctil.server.port=" + std::to_string(server_.Port()) + "\n";
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"net_udp_port", std::to_string(udp_port_)},
             {"shm_key", std::to_string(shm_.key())},
             {"accesskey", access_key}}) {
      if (v.empty()) continue;
      text += k + "=" + v + "\nnoctil." + k + "=" + v + "\n";
    }
    WriteTextFile(home_.File("noctil.conf"), text);
  }

  // Serves the collection server's project: its access key and address in the configuration.
  void ServeCollector() {
    std::string err;
    ASSERT_TRUE(server_.Start(&err)) << err;
    const collector::Options& o = server_.options();
    WriteConf(collector::MintAccessKey(o.pcode, o.key));
  }

  Env Environment() {
    Env env = BaseEnv(bin_.path());
    env["NOCTIL_HOME"] = home_.path();
    env["NOCTIL_METADATA_ENDPOINT"] = "127.0.0.1:" + std::to_string(metadata_port_);
    return env;
  }

  // The boot information pack (Id 2) the server received; its params.
  collector::Json BootInfo() {
    const std::optional<collector::Json> e = server_.WaitFor(
        [](const collector::Json& j) {
          return j.value("event", "") == "pack" && j.value("id", 0) == 2;
        },
        20s);
    return e ? (*e)["params"] : collector::Json();
  }

  // Waits until one of the agent's log files holds the text; false after the time-out.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& f : std::filesystem::directory_iterator(home_.File("logs"), ec)) {
        if (tessel::testutil::ReadTextFile(f.path().string()).find(text) != std::string::npos) {
          return true;
        }
      }
      ::usleep(20000);
    }
    return false;
  }

  // Sends the signal once the agent catches it; the agent must end with status 0 within 1 s
  // and say so on its console.
  void StopBy(AgentProcess& agent, int signo) {
    ASSERT_TRUE(agent.WaitCatches(signo, 10s));
    const auto sent = std::chrono::steady_clock::now();
    agent.Signal(signo);
    ASSERT_TRUE(agent.Finish(5s));
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_EQ(agent.ExitStatus(), 0) << agent.err();
    EXPECT_NE((agent.out() + agent.err()).find("Noctil PHP service stopped"), std::string::npos)
        << agent.out() << agent.err();
  }

  TempDir home_, bin_;
  platform::shm::testing::ScopedKey shm_;
  collector::Collector server_{collector::Options{}};
  int udp_port_ = 0;
  int metadata_port_ = 0;  // bound once and closed: nothing listens there
};

}  // namespace noctil::entry_test
