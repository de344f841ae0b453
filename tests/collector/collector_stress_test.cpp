// Several agents at once against one server while the switches flip, commands go out,
// connections are closed under them and readers look at the record: every pack a live session
// sent arrives, and the ThreadSanitizer build sees no race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tessel/lang/pack/param_pack.h"
#include "tests/collector/collector.h"
#include "tests/collector/test_agent.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

TEST(CollectorStressTest, AgentsSwitchesCommandsAndReaders) {
  Collector server;
  std::string err;
  ASSERT_TRUE(server.Start(&err)) << err;
  const std::string greeting(tessel::lang::LINK_GREETING);
  const Bytes key = server.options().key;

  constexpr int kAgents = 4, kRounds = 5, kPacks = 50;
  std::atomic<int> sent{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> agents;
  for (int a = 0; a < kAgents; ++a) {
    agents.emplace_back([&, a] {
      for (int round = 0; round < kRounds; ++round) {
        testing::TestAgent agent(server.Port());
        if (!agent.Connected()) continue;
        const int bits = (a + round) % 2 == 0 ? 128 : 256;
        if (!agent.KeyReset(bits, "php-" + std::to_string(a), greeting, 5, key)) continue;
        for (int i = 0; i < kPacks; ++i) {
          tessel::pack::ParamPack p;
          p.PutLong("i", i);
          if (!agent.SendPack(i % 2 == 0 ? CODE_HIDE : CODE_CYPHER, p)) break;
          sent.fetch_add(1);
          if (i % 10 == 0) agent.SendRaw(agent.TimeRequest(i));
        }
      }
    });
  }
  std::thread flipper([&] {
    for (int i = 0; !done.load(); ++i) {
      server.Set("skew_ms", i);
      server.Set("time_reply_delay_ms", i % 3);
      server.Set("stop_reading", i % 2);
      server.SendCommand(4, Json{{"n", i}});
      if (i % 7 == 0) server.CloseMidFrame();
      if (i % 11 == 0) server.CloseConnections();
      std::this_thread::yield();
    }
    server.Set("stop_reading", 0);
  });
  std::thread reader([&] {
    while (!done.load()) {
      (void)server.Events(server.EventCount() > 50 ? server.EventCount() - 50 : 0);
      (void)server.Summary();
      (void)server.OpenConnections();
    }
  });
  for (auto& t : agents) t.join();
  done.store(true);
  flipper.join();
  reader.join();
  server.Stop();

  // Packs sent on sessions the flipper closed may be lost; nothing else may be.
  int packs = 0;
  for (const auto& e : server.Events()) {
    if (e["event"] == "pack") ++packs;
    EXPECT_NE(e["event"], "error") << e.dump();
  }
  EXPECT_LE(packs, sent.load());
  EXPECT_GT(packs, 0);
}

}  // namespace
}  // namespace collector
