// The foreground agent's stop by SIGTERM or SIGINT, also while the boot still waits for an
// access key.
#include <csignal>

#include "tests/entry/foreground_fixture.h"

namespace noctil::entry_test {
namespace {

using namespace std::chrono_literals;

TEST_F(Foreground, ASignalEndsABootThatWaitsForItsAccessKey) {
  // No access key: the boot waits before the link, so the intake has bound nothing yet.
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    WriteConf();
    AgentProcess agent(kAgent, {"-t", "4", "foreground"}, Environment());
    ASSERT_TRUE(agent.started());
    // The configuration is loaded before the boot starts; the boot then waits for the key.
    ASSERT_TRUE(WaitForLog("[NC214] Config: ", 10s));
    EXPECT_TRUE(UdpPortIsFree(static_cast<uint16_t>(udp_port_)));
    StopBy(agent, signo);
  }
}

}  // namespace
}  // namespace noctil::entry_test
