// The agent as a program, `noctild -t 4 foreground` in a home of its own, against the test
// collection server whose clock runs an hour and 1234 ms ahead of the agent's: one counter pack
// per 5-s slot of server time, none missing or doubled, each slot's pack leaving after its slot
// began and (but for the odd wake-up on a loaded machine) within 250 ms; with counter_enabled
// switched off the header-only packs go on (and the hit maps stop).
//
// NOCTIL_COUNTER_E2E_SECONDS sets the run's length (60 by default); a long run prints the
// lateness figures.
//
// With the extension built: ten requests to `php -S` reach the counter packs' service figures and
// the hit maps; SQL statements and HTTP calls of requests reach the SQL and HTTP-call figures and
// their per-connection and per-host meters, and a realtime-users sketch leaves with every pack.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shm/test_block.h"
#include "tessel/testutil/temp_dir.h"
#include "tessel/util/dateutil/clock.h"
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

constexpr int64_t kSkewMs = 3600000 + 1234;
constexpr int64_t kPeriodMs = 5000;

int64_t RunSeconds() {
  const char* v = std::getenv("NOCTIL_COUNTER_E2E_SECONDS");
  const int64_t s = v != nullptr ? std::atoll(v) : 0;
  return s > 0 ? s : 60;
}

struct Received {
  int64_t t;     // server clock at receipt
  int64_t time;  // the pack's slot
};

std::vector<Received> PacksOf(const std::vector<Json>& events, int type, int64_t after) {
  std::vector<Received> out;
  for (const Json& e : events) {
    if (e.value("event", "") != "pack" || e.value("type", 0) != type) continue;
    const int64_t time = e.value("time", int64_t{0});
    if (time < after) continue;
    out.push_back(Received{e.value("t", int64_t{0}), time});
  }
  return out;
}

// The agent's home: the server, the access key, a shared block and a UDP port of the test's own,
// and the cloud check pointed at a closed port.
struct AgentHome {
  AgentHome(const collector::Collector& server, int32_t shm_key, const std::string& more = "") {
    conf = "noctil.server.host=127.0.0.1\nnoctil.server.port=" + std::to_string(server.Port()) +
           "\nnoctil.accesskey=" +
           collector::MintAccessKey(server.options().pcode, server.options().key) +
           "\nnoctil.shm_key=" + std::to_string(shm_key) +
           "\nnoctil.net_udp_port=" + std::to_string(udp_port) + "\n" + more;
    WriteTextFile(home.File("noctil.conf"), conf);
    env = noctil::entry_test::BaseEnv();
    env["NOCTIL_HOME"] = home.path();
    env["NOCTIL_METADATA_ENDPOINT"] = "127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM));
  }
  TempDir home;
  const int udp_port = FreePort(SOCK_DGRAM);
  std::string conf;
  noctil::entry_test::Env env;
};

TEST(CounterEndToEnd, OnePackPerSlotOfServerTime) {
  collector::Options o;
  collector::Collector server(o);
  std::string err;
  ASSERT_TRUE(server.Start(&err)) << err;
  ASSERT_TRUE(server.Set("skew_ms", kSkewMs, &err)) << err;

  platform::shm::testing::ScopedKey shm;
  AgentHome home(server, shm.key());
  noctil::entry_test::AgentProcess agent(NOCTILD_BIN, {"-t", "4", "foreground"}, home.env);
  ASSERT_TRUE(agent.started());

  const int64_t seconds = RunSeconds();
  const auto on = std::chrono::milliseconds(seconds * 1000 * 6 / 10);
  RunFor(agent, on);
  const int64_t switched = tessel::dateutil::SystemNow() + kSkewMs;
  WriteTextFile(home.home.File("noctil.conf"), home.conf + "noctil.counter_enabled=false\n");
  RunFor(agent, std::chrono::milliseconds(seconds * 1000) - on);
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Finish(10s)) << agent.err();

  const std::vector<Json> events = server.Events();
  const auto first_time = server.WaitForEvent("time", 0ms);
  ASSERT_TRUE(first_time.has_value()) << "no time synchronisation";
  // Packs of slots after the first time reply: the agent knew the server's time when it built
  // them.
  const int64_t synced = first_time->value("t", int64_t{0}) + kSkewMs;
  const std::vector<Received> counters = PacksOf(events, 513, synced);
  const std::vector<Received> hitmaps = PacksOf(events, 5377, synced);
  ASSERT_GE(static_cast<int64_t>(counters.size()), seconds / 5 - 3) << server.Summary();

  std::vector<int64_t> lateness;
  for (size_t i = 0; i < counters.size(); ++i) {
    const Received& r = counters[i];
    EXPECT_EQ(r.time % kPeriodMs, 0) << r.time;
    if (i > 0) {
      EXPECT_EQ(r.time - counters[i - 1].time, kPeriodMs) << "slot missing or doubled";
    }
    lateness.push_back(r.t + kSkewMs - r.time);
  }
  // The loop polls every 200 ms once the slot is near, so a turn leaves within 0-200 ms of its
  // boundary plus the wake-up delay. On a machine loaded several times over its cores a wake-up
  // can come seconds late (2 s was seen while the whole suite ran beside several builds), so the
  // test asks only that every turn leaves after its boundary and within its own slot: a pack sent
  // after the next slot began would be late by a whole period. How late within the slot is
  // reported below, not asserted.
  for (int64_t l : lateness) {
    EXPECT_GE(l, 0);
    EXPECT_LT(l, kPeriodMs);
  }

  // Hit maps leave with every counter pack while the tasks run, and stop with the switch (the
  // reload takes up to 3 s and the next slot).
  for (const Received& c : counters) {
    const bool has_hitmap = std::any_of(hitmaps.begin(), hitmaps.end(),
                                        [&](const Received& h) { return h.time == c.time; });
    if (c.time < switched) {
      EXPECT_TRUE(has_hitmap) << c.time;
    } else if (c.time > switched + 3 * kPeriodMs) {
      EXPECT_FALSE(has_hitmap) << c.time;
    }
  }
  EXPECT_GT(std::count_if(counters.begin(), counters.end(),
                          [&](const Received& c) { return c.time > switched + 3 * kPeriodMs; }),
            0);

  std::sort(lateness.begin(), lateness.end());
  const auto at = [&](double q) {
    return lateness[std::min(lateness.size() - 1, static_cast<size_t>(q * lateness.size()))];
  };
  std::cout << "counter packs " << lateness.size() << ", lateness ms p50 " << at(0.5) << " p99 "
            << at(0.99) << " max " << lateness.back() << " min " << lateness.front() << "\n";
}

#ifdef NOCTIL_EXTENSION
// Whether something listens on the port (no request is made).
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One HTTP GET; true when an answer came.
bool Get(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) ok = true;
    }
  }
  ::close(fd);
  return ok;
}

TEST(CounterEndToEnd, PhpRequestsReachTheServiceFiguresAndTheHitMap) {
  collector::Collector server;
  std::string err;
  ASSERT_TRUE(server.Start(&err)) << err;
  platform::shm::testing::ScopedKey shm;
  AgentHome home(server, shm.key(), "noctil.log_stdout_enabled=true\n");
  noctil::entry_test::AgentProcess agent(NOCTILD_BIN, {"-t", "4", "foreground"}, home.env);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.WaitForStdout("[NC635]", 30s)) << agent.out();  // listening for datagrams

  TempDir site;
  WriteTextFile(site.File("index.php"), "<?php echo 'ok ', $_SERVER['REQUEST_URI'], \"\\n\";\n");
  const int http_port = FreePort(SOCK_STREAM);
  noctil::entry_test::Env php_env = noctil::entry_test::BaseEnv();
  noctil::entry_test::AgentProcess php(
      NOCTIL_PHP,
      {"-n", "-d", std::string("extension=") + NOCTIL_EXTENSION, "-d",
       "noctil.net_udp_port=" + std::to_string(home.udp_port), "-d",
       "noctil.shm_key=" + std::to_string(shm.key()), "-S",
       "127.0.0.1:" + std::to_string(http_port), "-t", site.path()},
      php_env);
  ASSERT_TRUE(php.started());
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = Listening(http_port);
    if (!up) RunFor(agent, 100ms);
  }
  ASSERT_TRUE(up) << "php -S did not answer";
  const size_t from = server.EventCount();
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(Get(http_port, "/page/" + std::to_string(i)));

  // The service counts of the counter packs and the hits of the hit maps since the requests.
  int64_t services = 0, hits = 0;
  const auto count = [&] {
    services = hits = 0;
    for (const Json& e : server.Events(from)) {
      if (e.value("event", "") != "pack") continue;
      if (e.value("type", 0) == 513) services += e.value("service_count", int64_t{0});
      if (e.value("type", 0) == 5377) hits += e.value("hits", int64_t{0});
    }
  };
  for (int i = 0; i < 30 && (services < 10 || hits < 10); ++i) {
    RunFor(agent, 1000ms);
    count();
  }
  RunFor(agent, 6000ms);  // one more slot: nothing is counted twice
  count();
  EXPECT_EQ(services, 10) << server.Summary() << agent.out() << agent.err();
  EXPECT_EQ(hits, 10);
  php.Signal(SIGTERM);
  agent.Signal(SIGTERM);
  EXPECT_TRUE(php.Finish(10s));
  EXPECT_TRUE(agent.Finish(10s));
}
TEST(CounterEndToEnd, SqlAndHttpCallsReachTheCounterPack) {
  collector::Collector server;
  std::string err;
  ASSERT_TRUE(server.Start(&err)) << err;
  platform::shm::testing::ScopedKey shm;
  AgentHome home(server, shm.key(), "noctil.log_stdout_enabled=true\n");
  noctil::entry_test::AgentProcess agent(NOCTILD_BIN, {"-t", "4", "foreground"}, home.env);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.WaitForStdout("[NC635]", 30s)) << agent.out();

  // Each request: three statements on one SQLite connection and one HTTP call to a closed port.
  TempDir site;
  const int closed = FreePort(SOCK_STREAM);
  WriteTextFile(site.File("index.php"),
                "<?php $db = new PDO('sqlite::memory:');\n"
                "$db->exec('CREATE TABLE t (a INTEGER)');\n"
                "$db->exec('INSERT INTO t VALUES (1)');\n"
                "$db->query('SELECT a FROM t')->fetchAll();\n"
                "$c = curl_init('http://127.0.0.1:" +
                    std::to_string(closed) +
                    "/x');\n"
                    "curl_setopt($c, CURLOPT_RETURNTRANSFER, true);\n"
                    "curl_exec($c);\n"
                    "echo \"ok\\n\";\n");
  const int http_port = FreePort(SOCK_STREAM);
  noctil::entry_test::AgentProcess php(
      NOCTIL_PHP,
      {"-n", "-d", "extension=pdo", "-d", "extension=pdo_sqlite", "-d", "extension=curl", "-d",
       std::string("extension=") + NOCTIL_EXTENSION, "-d",
       "noctil.net_udp_port=" + std::to_string(home.udp_port), "-d",
       "noctil.shm_key=" + std::to_string(shm.key()), "-S",
       "127.0.0.1:" + std::to_string(http_port), "-t", site.path()},
      noctil::entry_test::BaseEnv());
  ASSERT_TRUE(php.started());
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = Listening(http_port);
    if (!up) RunFor(agent, 100ms);
  }
  ASSERT_TRUE(up) << "php -S did not answer";
  const size_t from = server.EventCount();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Get(http_port, "/"));

  int64_t sql = 0, httpc = 0, sql_meter = 0, httpc_meter = 0, sketches = 0;
  const auto count = [&] {
    sql = httpc = sql_meter = httpc_meter = sketches = 0;
    for (const Json& e : server.Events(from)) {
      if (e.value("event", "") != "pack") continue;
      if (e.value("type", 0) == 3840) ++sketches;
      if (e.value("type", 0) != 513) continue;
      sql += e.value("sql_count", int64_t{0});
      httpc += e.value("httpc_count", int64_t{0});
      sql_meter = std::max(sql_meter, e.value("sql_meter", int64_t{0}));
      httpc_meter = std::max(httpc_meter, e.value("httpc_meter", int64_t{0}));
    }
  };
  for (int i = 0; i < 30 && (sql < 15 || httpc < 5); ++i) {
    RunFor(agent, 1000ms);
    count();
  }
  RunFor(agent, 6000ms);  // one more slot: nothing is counted twice
  count();
  EXPECT_EQ(sql, 15) << server.Summary() << agent.out();
  EXPECT_EQ(httpc, 5);
  EXPECT_GE(sql_meter, 1);    // the connection's own figures
  EXPECT_EQ(httpc_meter, 1);  // one host
  EXPECT_GE(sketches, 2);     // a realtime-users sketch with every counter pack
  php.Signal(SIGTERM);
  agent.Signal(SIGTERM);
  EXPECT_TRUE(php.Finish(10s));
  EXPECT_TRUE(agent.Finish(10s));
}
#endif

}  // namespace
