// Eight producers flood the link with packs of every code and both levels while the server is
// restarted, connections are cut, the cipher level flips and the queue sizes change: the link
// keeps delivering afterwards, and the ThreadSanitizer build sees no race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "noctild/net/link.h"
#include "noctild/net/link_testing.h"
#include "tessel/lang/pack/param_pack.h"
#include "tests/collector/collector.h"

namespace noctild::net {
namespace {

using namespace std::chrono_literals;
using collector::Json;
using testing::WaitUntil;

std::unique_ptr<tessel::pack::ParamPack> Param(int32_t id, size_t bytes) {
  auto p = std::make_unique<tessel::pack::ParamPack>();
  p->Id = id;
  p->PutString("blob", std::string(bytes, 'y'));
  return p;
}

std::unique_ptr<collector::Collector> StartServer(int port) {
  collector::Options opts;
  opts.port = port;
  opts.max_events = 2000;
  auto s = std::make_unique<collector::Collector>(opts);
  std::string err;
  for (int i = 0; i < 50 && !s->Start(&err); ++i) std::this_thread::sleep_for(20ms);
  return s;
}

TEST(LinkStressTest, ProducersFloodWhileTheServerRestartsAndTheLevelFlips) {
  std::unique_ptr<collector::Collector> server = StartServer(0);
  const int port = server->Port();
  testing::LinkFixture f(
      "noctil.server.host=127.0.0.1\nnoctil.server.port=" + std::to_string(port) +
      "\nnoctil.net_failover_retry_send_data_enabled=true\n"
      "noctil.time_sync_interval_ms=50\n");
  auto link = std::make_unique<Link>(f.Env());
  link->InitReceiver();

  std::atomic<bool> done{false};
  std::atomic<int64_t> queued{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        const uint8_t code = static_cast<uint8_t>(i % 3);
        auto p = Param(t * 1000000 + i, static_cast<size_t>((i * 37) % 3000));
        const bool ok = i % 4 == 0 ? link->SendProfile(code, std::move(p), i % 7 == 0)
                                   : link->Send(code, std::move(p), i % 5 == 0);
        queued += ok;
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::thread reader([&] {
    while (!done) link->GetRecvBuffer().Take(20);
  });

  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(150ms);
    switch (round % 3) {
      case 0:
        f.cfg.Set("noctil.cypher_level", round % 2 == 0 ? "0" : "128");
        break;
      case 1:
        server.reset();  // a restart: every connection goes, the port is bound again
        server = StartServer(port);
        break;
      default:
        server->CloseConnections();
        f.cfg.Set("noctil.net_send_queue1_size", round % 2 == 0 ? "64" : "512");
        std::string err;
        server->SendCommand(9, Json::object({{"k", "v"}}), {}, &err);
        break;
    }
  }
  done = true;
  for (std::thread& t : producers) t.join();
  reader.join();
  EXPECT_GT(queued.load(), 0);

  // After the storm a pack still goes through.
  ASSERT_TRUE(WaitUntil([&] { return link->GetTcpQueue().Size() == 0; }, 30s));
  const size_t from = server->EventCount();
  ASSERT_TRUE(link->Send(NET_SECURE_CYPHER, Param(-1, 10), true));
  EXPECT_TRUE(server->WaitFor(
      [](const Json& e) { return e.value("event", "") == "pack" && e.value("id", 0) == -1; }, 20s,
      from));
  link.reset();
}

}  // namespace
}  // namespace noctild::net
