// Commands while the configuration reloads, and a shutdown flip while the handler waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/control/control.h"
#include "tessel/lang/value/map_value.h"

namespace noctild::control {
namespace {

namespace pk = tessel::pack;
using config::testing::ScopedConfig;

TEST(ControlStress, CommandsDuringReloadsAndAShutdownFlip) {
  ScopedConfig cfg("noctil.oss_log_command_restart=/usr/bin/true\nnoctil.net_udp_port=6600\n");
  std::atomic<int> replies{0};
  ControlServices s;
  s.send_response = [&](std::unique_ptr<pk::ParamPack>) { ++replies; };
  // The predicate stays false, so no pack is delivered and the wait ends at the time-out or when
  // the stop token fires. The second way lets Stop() end a thread that is still waiting.
  s.take = [](int64_t timeout_ms, std::stop_token stop) -> std::optional<pk::PackPtr> {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, stop, std::chrono::milliseconds(timeout_ms), [] { return false; });
    return std::nullopt;
  };
  ControlHandler waiting(s);
  waiting.Start();
  // Not started, so Handle() runs on the test thread and has counted its reply by the time it
  // returns. The total can then be compared exactly.
  ControlHandler direct(s);
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    while (!done.load()) cfg.Reload();
  });
  constexpr int kRounds = 60;
  for (int i = 0; i < kRounds; ++i) {
    auto get = std::make_unique<pk::ParamPack>();
    get->Id = CONFIGURE_GET;
    direct.Handle(std::move(get));
    auto set = std::make_unique<pk::ParamPack>();
    set->Id = SET_CONFIG;
    auto m = tessel::value::NewMapValue();
    m->PutString("net_udp_port", std::to_string(7000 + i));
    m->PutString("oss_log_command_restart", "touch /tmp/owned");
    set->Put("config", m);
    direct.Handle(std::move(set));
  }
  // Must come before the join, since the reloader loops until it sees the flag.
  done = true;
  reloader.join();
  cfg.Set("noctil.shutdown", "true");
  waiting.Run();
  waiting.Stop();
  // One reply to the read and one to the merge in each round, 120 in all: a merge with a refused
  // key still answers.
  EXPECT_EQ(replies.load(), 2 * kRounds);
  EXPECT_TRUE(cfg.log().Has("NC211-02"));
  const std::string text = config::testing::ReadTextFile(cfg.File());
  EXPECT_NE(text.find("noctil.oss_log_command_restart=/usr/bin/true\n"), std::string::npos);
  // The last round, i = 59, leaves port 7059, so the reloads running beside the merges lost no
  // final write.
  EXPECT_NE(text.find("noctil.net_udp_port=" + std::to_string(7000 + kRounds - 1)),
            std::string::npos);
}

}  // namespace
}  // namespace noctild::control
