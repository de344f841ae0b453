// The agent as a program, `noctild -t 4 foreground` with one-minute statistics windows, against
// the test collection server. Datagrams made by the extension's own wire layer reach its UDP port:
// "/cart" in order (start, three SQL steps, end) and "/shop" out of order (its steps and end in
// one datagram, its start in the next); then php-cgi with the extension serves "/checkout".
// The three profiles must reach the server in profile batches (the first two with all three SQL
// steps), the three service names must be announced, and at the next window boundary the service
// statistics (a count of one for each), the SQL, "dom" and "url-status" statistics must arrive,
// all stamped with that window's time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "php_noctil/core/message.h"
#include "platform/shm/test_block.h"
#include "tessel/testutil/temp_dir.h"
#include "tessel/util/hash/hash.h"
#include "tests/collector/access_key.h"
#include "tests/collector/collector.h"
#include "tests/entry/agent_process.h"

namespace {

using noctil::entry_test::FreePort;
using noctil::entry_test::RunFor;
using namespace std::chrono_literals;
using collector::Json;
using tessel::testutil::TempDir;
using tessel::testutil::WriteTextFile;
namespace core = php_noctil::core;

// The messages of one request as the extension's writer builds them.
class Request {
 public:
  Request(int64_t txid, std::string host, std::string uri)
      : host_(std::move(host)), uri_(std::move(uri)) {
    const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    r_->txid = txid;
    r_->pid = ::getpid();
    r_->tid = 1;
    r_->status = 200;
    r_->host = host_.data();
    r_->uri = uri_.data();
    r_->method = method_.data();
    r_->client_ip = ip_.data();
    r_->index = 10;
    r_->parent = -1;
    r_->start_tv = {now_us / 1000000, now_us % 1000000};
    r_->end_tv = r_->start_tv;
    s_->sql.connection = dbc_.data();
    s_->sql.sql = sql_.data();
  }
  std::string Start() { return Build(core::PACKET_REQUEST); }
  std::string Sql() { return Build(core::PACKET_DB_SQL); }
  // 20 ms after the start.
  std::string End() {
    r_->end_tv.sec = r_->start_tv.sec + (r_->start_tv.usec + 20000) / 1000000;
    r_->end_tv.usec = (r_->start_tv.usec + 20000) % 1000000;
    return Build(core::PACKET_REQUEST_END);
  }

 private:
  std::string Build(int32_t kind) {
    const uint32_t n = core::build_message(kind, false, *r_, *s_, *out_);
    return std::string(reinterpret_cast<const char*>(out_->bytes), n);
  }
  std::string host_, uri_, method_ = "GET", ip_ = "10.1.2.3", dbc_ = "mysql://db/shop",
                           sql_ = "SELECT * FROM items WHERE id = 42";
  std::unique_ptr<core::RequestRecord> r_ = std::make_unique<core::RequestRecord>();
  std::unique_ptr<core::StepRecords> s_ = std::make_unique<core::StepRecords>();
  std::unique_ptr<core::MessageBuffer> out_ = std::make_unique<core::MessageBuffer>();
};

void SendDatagram(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

bool IsPack(const Json& e, int type) {
  const std::string kind = e.value("event", "");
  return (kind == "pack" || kind == "member") && e.value("type", 0) == type;
}

TEST(WindowEndToEnd, OutOfOrderProfilesAndTheNextWindowsStatistics) {
  collector::Collector server;
  std::string err;
  ASSERT_TRUE(server.Start(&err)) << err;
  TempDir home;
  const int udp_port = FreePort(SOCK_DGRAM);
  // A shared block of its own: the default key's would switch other runs' extensions.
  platform::shm::testing::ScopedKey shm;
  WriteTextFile(home.File("noctil.conf"),
                "noctil.server.host=127.0.0.1\nnoctil.server.port=" +
                    std::to_string(server.Port()) + "\nnoctil.accesskey=" +
                    collector::MintAccessKey(server.options().pcode, server.options().key) +
                    "\nnoctil.net_udp_port=" + std::to_string(udp_port) +
                    "\nnoctil.shm_key=" + std::to_string(shm.key()) +
                    "\nnoctil.stat_1m_enabled=true\nnoctil.log_stdout_enabled=true\n");
  noctil::entry_test::Env env = noctil::entry_test::BaseEnv();
  env["NOCTIL_HOME"] = home.path();
  env["NOCTIL_METADATA_ENDPOINT"] = "127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM));
  noctil::entry_test::AgentProcess agent(NOCTILD_BIN, {"-t", "4", "foreground"}, env);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.WaitForStdout("[NC635]", 30s)) << agent.out();  // listening for datagrams

  Request cart(0x1111222233334444, "shop", "/cart");
  SendDatagram(udp_port, cart.Start() + cart.Sql() + cart.Sql() + cart.Sql() + cart.End());
  Request shop(0x5555666677778888, "shop", "/shop");
  const std::string start = shop.Start();
  SendDatagram(udp_port, shop.Sql() + shop.Sql() + shop.Sql() + shop.End());
  SendDatagram(udp_port, start);

  // One request through php-cgi with the extension, aimed at the agent and its shared block.
  TempDir site;
  WriteTextFile(site.File("checkout.php"), "<?php echo 'checkout ', $_SERVER['REQUEST_URI'];\n");
  noctil::entry_test::Env cgi_env = noctil::entry_test::BaseEnv();
  cgi_env["REDIRECT_STATUS"] = "200";
  cgi_env["GATEWAY_INTERFACE"] = "CGI/1.1";
  cgi_env["REQUEST_METHOD"] = "GET";
  cgi_env["REQUEST_URI"] = "/checkout";
  cgi_env["SCRIPT_NAME"] = "/checkout";
  cgi_env["SCRIPT_FILENAME"] = site.File("checkout.php");
  cgi_env["HTTP_HOST"] = "shop";
  cgi_env["SERVER_NAME"] = "shop";
  cgi_env["SERVER_PORT"] = "80";
  cgi_env["REMOTE_ADDR"] = "10.1.2.4";
  noctil::entry_test::AgentProcess cgi(NOCTIL_PHP_CGI,
                                       {"-n", "-d", std::string("extension=") + NOCTIL_EXTENSION,
                                        "-d", "noctil.net_udp_port=" + std::to_string(udp_port),
                                        "-d", "noctil.shm_key=" + std::to_string(shm.key())},
                                       cgi_env);
  ASSERT_TRUE(cgi.started());
  ASSERT_TRUE(cgi.Finish(30s));
  EXPECT_NE(cgi.out().find("checkout /checkout"), std::string::npos) << cgi.out() << cgi.err();

  const int32_t cart_hash = tessel::hash::HashStr("/cart");
  const int32_t shop_hash = tessel::hash::HashStr("/shop");
  const int32_t checkout_hash = tessel::hash::HashStr("/checkout");
  ASSERT_EQ(cart_hash, -1353443229);
  ASSERT_EQ(shop_hash, 144563318);

  // The profiles, in batches.
  std::set<int32_t> profiled;
  const auto profiles = [&] {
    for (const Json& e : server.Events()) {
      if (e.value("event", "") != "member" || e.value("type", 0) != 768) continue;
      const int32_t service = e.value("service", 0);
      if (service == cart_hash || service == shop_hash) {
        EXPECT_EQ(e.value("sql_count", 0), 3) << e.dump();
        EXPECT_GE(e.value("steps", 0), 3) << e.dump();
      }
      profiled.insert(service);
    }
  };
  for (int i = 0; i < 30 && (profiled.count(cart_hash) == 0 || profiled.count(shop_hash) == 0 ||
                             profiled.count(checkout_hash) == 0);
       ++i) {
    RunFor(agent, 1000ms);
    profiled.clear();
    profiles();
  }
  EXPECT_EQ(profiled.count(cart_hash), 1u) << server.Summary() << agent.out();
  EXPECT_EQ(profiled.count(shop_hash), 1u) << "the out-of-order transaction";
  EXPECT_EQ(profiled.count(checkout_hash), 1u) << "the php-cgi request";

  // The next window: every statistics pack stamped with its minute.
  const auto window_event = [&](const Json& e) {
    return IsPack(e, 2305) && e.value("records", 0) >= 3;
  };
  std::optional<Json> tranx;
  for (int i = 0; i < 80 && !tranx; ++i) {
    RunFor(agent, 1000ms);
    tranx = server.WaitFor(window_event, 0ms);
  }
  ASSERT_TRUE(tranx) << server.Summary();
  const int64_t window = tranx->value("time", int64_t{0});
  EXPECT_EQ(window % 60000, 0);
  const Json counts = tranx->value("counts", Json::object());
  for (const int32_t hash : {cart_hash, shop_hash, checkout_hash}) {
    EXPECT_EQ(counts.value(std::to_string(hash), 0), 1) << hash << " in " << tranx->dump();
  }
  // The batched "url-status" leaves when its batch closes.
  bool sql = false, dom = false, status = false;
  for (int i = 0; i < 20 && !(sql && dom && status); ++i) {
    RunFor(agent, 1000ms);
    for (const Json& e : server.Events()) {
      if (e.value("time", int64_t{0}) != window) continue;
      if (IsPack(e, 2560)) sql = true;
      if (IsPack(e, 2320) && e.value("id", "") == "dom") dom = true;
      if (IsPack(e, 2321) && e.value("id", "") == "url-status") status = true;
    }
  }
  EXPECT_TRUE(sql) << server.Summary();
  EXPECT_TRUE(dom);
  EXPECT_TRUE(status);

  std::set<std::string> names;
  for (const Json& e : server.Events()) {
    if (e.value("event", "") == "text" && e.value("div", 0) == 1) names.insert(e.value("text", ""));
  }
  EXPECT_EQ(names.count("/cart"), 1u);
  EXPECT_EQ(names.count("/shop"), 1u);
  EXPECT_EQ(names.count("/checkout"), 1u);

  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Finish(10s));
}

}  // namespace
