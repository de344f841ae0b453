// The foreground agent's boot information at the test collection server.
#include <sys/stat.h>

#include <csignal>

#include "tests/entry/foreground_fixture.h"

namespace noctil::entry_test {
namespace {

using namespace std::chrono_literals;
using tessel::testutil::WriteTextFile;

TEST_F(Foreground, PhpBootInformationReachesTheServerInItsOrder) {
  ServeCollector();
  AgentProcess agent(kAgent, {"-t", "4", "foreground"}, Environment());
  ASSERT_TRUE(agent.started());
  // The reply is tested for presence before its "ok" is read, so a time-out fails with "no key
  // exchange", while a refused exchange prints the event itself.
  const std::optional<collector::Json> kr = server_.WaitForEvent("key_reset", 20s);
  ASSERT_TRUE(kr && (*kr)["ok"] == true) << (kr ? kr->dump() : "no key exchange");
  const collector::Json params = BootInfo();
  ASSERT_TRUE(params.is_object()) << "no boot information";
  std::vector<std::string> keys;
  // Collecting the keys into a vector makes the comparison cover order as well as content: a
  // missing, extra or moved key fails. The expected order is not alphabetical ("noctil.version"
  // comes before "noctil.agent_version"), so the check relies on collector::Json keeping the order
  // of arrival.
  for (const auto& item : params.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"noctil.version",
                                            "noctil.agent_version",
                                            "noctil.agent_buildno",
                                            "noctil.home",
                                            "noctil.starttime",
                                            "noctil.oname",
                                            "noctil.name",
                                            "noctil.ip",
                                            "noctil.port",
                                            "noctil.hostname",
                                            "noctil.type",
                                            "noctil.process",
                                            "noctil.pid",
                                            "os.arch",
                                            "os.name",
                                            "os.productname",
                                            "os.buildnumber",
                                            "os.cpucore",
                                            "os.cpuvendor",
                                            "os.memory"}));
  // The key must be there even though its value is empty.
  EXPECT_EQ(params["noctil.port"], "");
  EXPECT_EQ(params["noctil.home"], home_.path());
  // agent.pid() is the pid of the spawned child, so this fails if the agent reports the pid of
  // another process, such as one it forked.
  EXPECT_EQ(params["noctil.pid"], std::to_string(agent.pid()));
  EXPECT_EQ(params["os.name"], "linux");
  StopBy(agent, SIGTERM);
}

TEST_F(Foreground, DotnetBootInformationNamesTheFrameworkAndTheRuntime) {
  // A dotnet of the test's own first on PATH; this host has no registry, so no framework.
  const std::string dotnet = bin_.File("dotnet");
  // The doubled backslashes reach the script as \n, which its printf turns into line breaks. The
  // output holds two versions, 8.0.100 under the SDK and 8.0.7 under the host, so taking the first
  // "Version:" line would give the wrong one.
  WriteTextFile(dotnet,
                "#!/bin/sh\n"
                "printf '.NET SDK:\\n Version:   8.0.100\\n\\nHost:\\n  Version:      8.0.7\\n'\n");
  // Without the execute bit a PATH search would pass this file over.
  ASSERT_EQ(::chmod(dotnet.c_str(), 0755), 0);
  ServeCollector();
  AgentProcess agent(kAgent, {"-t", "7", "foreground"}, Environment());
  ASSERT_TRUE(agent.started());
  const collector::Json params = BootInfo();
  ASSERT_TRUE(params.is_object()) << "no boot information";
  EXPECT_EQ(params["framework.version"], "No 4.5 or later version");
  // The host's version, not the SDK's 8.0.100.
  EXPECT_EQ(params["runtime.version"], "8.0.7");
  // Type 4 sends this key; type 7 must leave it out.
  EXPECT_FALSE(params.contains("noctil.agent_buildno"));
  // Type 7 runs under the .NET name.
  ASSERT_TRUE(agent.WaitCatches(SIGTERM, 10s));
  agent.Signal(SIGTERM);
  // Finish reads both streams to their end before reaping the child, so the exit status and the
  // whole output are there for the checks below.
  ASSERT_TRUE(agent.Finish(5s));
  // Death by the signal itself would give -1 here.
  EXPECT_EQ(agent.ExitStatus(), 0);
  EXPECT_NE(agent.out().find("Noctil .Net service stopped"), std::string::npos) << agent.out();
}

}  // namespace
}  // namespace noctil::entry_test
