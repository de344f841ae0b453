// The agent's collector link against the test collection server, which speaks the protocol with
// codecs of its own: what the server sees of the link's frames, keys, time frames and queues, and
// how the link lives through the server's faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/counter/meter/meter_self.h"
#include "noctild/net/link.h"
#include "noctild/net/link_testing.h"
#include "platform/env/env.h"
#include "tessel/lang/pack/param_pack.h"
#include "tessel/util/dateutil/clock.h"
#include "tessel/util/hash/hash.h"
#include "tests/collector/collector.h"

namespace noctild::net {
namespace {

using namespace std::chrono_literals;
using collector::Json;
using testing::LinkFixture;
using testing::WaitUntil;

std::unique_ptr<tessel::pack::ParamPack> Param(int32_t id, size_t text_bytes = 0) {
  auto p = std::make_unique<tessel::pack::ParamPack>();
  p->Id = id;
  if (text_bytes > 0) p->PutString("blob", std::string(text_bytes, 'x'));
  return p;
}

bool Is(const Json& e, std::string_view kind) {
  return e.value("event", "") == kind;
}

// A server, and a link configured for it (its host and port first, then the case's lines).
class LinkEndToEnd : public ::testing::Test {
 public:
  void SetUp() override { tessel::dateutil::SetServerTime(tessel::dateutil::SystemNow(), 1); }
  void TearDown() override { Reset(); }

  void Start(const std::string& conf = "", collector::Options opts = {}) {
    Reset();
    server_ = std::make_unique<collector::Collector>(std::move(opts));
    std::string err;
    ASSERT_TRUE(server_->Start(&err)) << err;
    f_ = std::make_unique<LinkFixture>("noctil.server.host=" + server_->options().host +
                                       "\nnoctil.server.port=" + std::to_string(server_->Port()) +
                                       "\n" + conf);
    link_ = std::make_unique<Link>(f_->Env());
  }
  void Reset() {
    link_.reset();
    f_.reset();
    server_.reset();
  }

  collector::Collector& server() { return *server_; }
  LinkFixture& f() { return *f_; }
  Link& link() { return *link_; }
  logutil::testing::ScopedLogger& log() { return f_->cfg.log(); }

  std::optional<Json> Wait(const collector::EventPredicate& match, size_t from = 0,
                           std::chrono::milliseconds timeout = 10s) {
    return server_->WaitFor(match, timeout, from);
  }
  std::optional<Json> WaitEvent(std::string_view kind, size_t from = 0) {
    return Wait([kind](const Json& e) { return Is(e, kind); }, from);
  }
  std::optional<Json> WaitPack(int32_t id, size_t from = 0) {
    return Wait(
        [id](const Json& e) {
          return Is(e, "pack") && e.value("name", "") == "ParamPack" && e.value("id", -1) == id;
        },
        from);
  }
  // The events of one kind so far, optionally of one connection.
  std::vector<Json> Events(std::string_view kind, int conn = 0) {
    std::vector<Json> out;
    for (const Json& e : server_->Events()) {
      if (Is(e, kind) && (conn == 0 || e.value("conn", 0) == conn)) out.push_back(e);
    }
    return out;
  }
  // Sends a command and waits until the link's receive buffer hands a pack over; that pack's
  // request number (0 when none arrived). Frames are handled in order, so everything the server
  // sent before it has been handled too.
  int64_t Command(collector::CommandOptions opts = {}) {
    std::string err;
    const int64_t request = server_->SendCommand(9, Json::object({{"k", "v"}}), opts, &err);
    EXPECT_NE(request, 0) << err;
    std::optional<tessel::pack::PackPtr> p = link_->GetRecvBuffer().Take(10'000);
    if (!p) return 0;
    return static_cast<tessel::pack::ParamPack&>(**p).Request;
  }

  // Packs of 1 MiB while the server reads nothing, until the socket buffers (and, unflushed, the
  // link's 8 MiB buffer) are full and a write runs out of time; then the server reads again.
  void StopReadingWhileSending(bool flush) {
    server_->Set("stop_reading", 1);
    for (int i = 0; i < 200 && !log().Has("NC179-0201") && !log().Has("NC179-03"); ++i) {
      link_->Send(NET_PLAIN, Param(1000 + i, 1 << 20), flush);
      WaitUntil([&] { return link_->GetTcpQueue().Size() == 0; }, 1s);
    }
    server_->Set("stop_reading", 0);
  }

  std::unique_ptr<collector::Collector> server_;
  std::unique_ptr<LinkFixture> f_;
  std::unique_ptr<Link> link_;
};

TEST_F(LinkEndToEnd, OpensWithTheKeyResetThenSendsATimeFrameBeforeTheFirstPack) {
  Start();
  ASSERT_TRUE(link().StartNet());
  const std::vector<Json> events = server().Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(Is(events[1], "connect"));
  // The first frame of the connection is the key reset at level 128.
  const Json& k = events[2];
  ASSERT_TRUE(Is(k, "key_reset")) << k.dump();
  EXPECT_EQ(k.value("code", 0), 255);
  EXPECT_EQ(k.value("field", -1), 0);
  EXPECT_EQ(k.value("greeting", ""), "NOCTL");
  const std::string oname = f().master.Snapshot()->oname;
  EXPECT_EQ(k.value("oname", ""), oname);
  EXPECT_EQ(k.value("oid", 0), tessel::hash::HashStr(oname));
  EXPECT_EQ(k.value("ip", ""), "127.0.0.1");
  EXPECT_TRUE(k.value("ok", false)) << k.dump();
  EXPECT_EQ(f().keys.Snapshot()->transfer_key, k.value("transfer_key", 0));
  EXPECT_TRUE(log().Has("NC171"));
  EXPECT_TRUE(log().Has("NC174"));
  EXPECT_GT(link().LastConnectedTime(), 0);

  // Idle: no time frame.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Events("time").empty());

  constexpr int64_t kSlot = 1767776100000;  // a slot start of the meter's 300000 ms slots
  f().meter_now = kSlot;
  const size_t from = server().EventCount();
  ASSERT_TRUE(link().Send(NET_SECURE_HIDE, Param(1, 10 << 10), true));
  ASSERT_TRUE(WaitPack(1, from));
  std::vector<std::string> order;
  for (const Json& e : server().Events(from)) {
    if (Is(e, "time") || Is(e, "pack")) order.push_back(e.value("event", ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"time", "pack"}));

  // Both flushes (the time frame's and the pack's) went to the self meter's slot, filed in KiB
  // when the next slot's first flush comes. A pack's flush is metered after it reached the
  // server, within its sender's pass: one more pack, whose pass follows, makes sure it was.
  ASSERT_TRUE(link().Send(NET_SECURE_HIDE, Param(3), true));
  ASSERT_TRUE(WaitPack(3));
  f().meter_now = kSlot + 300000;
  ASSERT_TRUE(link().Send(NET_SECURE_HIDE, Param(2), true));
  ASSERT_TRUE(WaitPack(2));
  ASSERT_TRUE(WaitUntil([&] { return !f().meter.PacketSums().empty(); }));
  EXPECT_EQ(f().meter.PacketSums(), (meter::MeterSelf::Series{{kSlot + 300000, 10}}));
}

TEST_F(LinkEndToEnd, APackThatCannotBeWrittenIsDroppedAndTheSessionStaysOpen) {
  Start();
  ASSERT_TRUE(link().StartNet());
  auto broken = Param(1);
  broken->Put("absent", nullptr);
  ASSERT_TRUE(link().Send(NET_SECURE_HIDE, std::move(broken), true));
  ASSERT_TRUE(link().Send(NET_SECURE_HIDE, Param(2), true));
  const auto p = WaitPack(2);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->value("conn", 0), 1);
  EXPECT_TRUE(log().Has("NC10901"));
  EXPECT_FALSE(log().Has("NC181"));
  EXPECT_EQ(Events("pack").size(), 1u);
}

TEST_F(LinkEndToEnd, ShutdownEndsEveryThreadWhileTheSessionIsOpen) {
  Start();
  ASSERT_TRUE(link().StartNet());
  ASSERT_TRUE(link().Send(NET_SECURE_HIDE, Param(1), true));
  ASSERT_TRUE(WaitPack(1));
  const auto at = std::chrono::steady_clock::now();
  f().cfg.Set("noctil.shutdown", "true");
  // The receiver was waiting for a frame: the stop ends its read too.
  EXPECT_TRUE(WaitUntil([&] {
    return log().Count("NC211-16") == 2 && log().Has("NC211-15") && log().Has("NC211-17");
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - at, 3s);
  EXPECT_FALSE(log().Has("NC183 Read Recover "));
}

TEST_F(LinkEndToEnd, EveryCipherLevelExchangesKeysAndCarriesHiddenAndEncipheredPacks) {
  struct Case {
    int level;
    int code;
    int field;
  };
  for (const Case& c : {Case{0, 253, 0}, Case{128, 255, 0}, Case{192, 253, 0x01180000},
                        Case{256, 253, 0x01200000}}) {
    SCOPED_TRACE(c.level);
    Start("noctil.cypher_level=" + std::to_string(c.level) + "\n");
    ASSERT_TRUE(link().StartNet());
    const auto k = WaitEvent("key_reset");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->value("code", 0), c.code);
    EXPECT_EQ(k->value("field", -1), c.field);
    EXPECT_EQ(k->value("level", -1), c.level);
    EXPECT_TRUE(k->value("ok", false)) << k->dump();
    for (uint8_t code : {NET_PLAIN, NET_SECURE_HIDE, NET_SECURE_CYPHER}) {
      SCOPED_TRACE(int{code});
      ASSERT_TRUE(link().Send(code, Param(100 + code, 37), true));
      const auto p = WaitPack(100 + code);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->value("code", -1), code);
      EXPECT_EQ(p->value("params", Json()).value("blob", ""), std::string(37, 'x'));
    }
    EXPECT_TRUE(Events("error").empty()) << Events("error").front().dump();
  }
}

// The injected agent clock decides whether a reply came back in time: at 499 ms it did.
TEST_F(LinkEndToEnd, ATimeReplyMovesTheOffsetOnlyWithinHalfASecond) {
  constexpr int64_t kSkew = 3600000;
  constexpr int64_t kRequestTime = 1767776102000;
  for (const auto& [took, moves] : {std::pair{499, true}, std::pair{500, false}}) {
    SCOPED_TRACE(took);
    tessel::dateutil::SetServerTime(tessel::dateutil::SystemNow(), 1);
    Start("noctil.debug_tcpread_enabled=true\n");
    server().Set("skew_ms", kSkew);
    server().Set("time_reply_delay_ms", 1000);
    f().fake_now = kRequestTime;
    ASSERT_TRUE(link().StartNet());
    ASSERT_TRUE(link().Send(NET_SECURE_HIDE, Param(1), true));
    const auto t = WaitEvent("time");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->value("agent_time", int64_t{0}), kRequestTime);
    f().fake_now = kRequestTime + took;  // before the reply leaves the server
    ASSERT_TRUE(WaitUntil([&] { return log().Contains("Tcp Receive 1, 254,"); }));
    EXPECT_NE(Command(), 0);  // read after the time reply, so that one was handled
    if (moves) {
      EXPECT_NEAR(static_cast<double>(tessel::dateutil::Delta()), kSkew, 60000);
    } else {
      EXPECT_LT(std::abs(tessel::dateutil::Delta()), 60000);
    }
  }
}

// With the real clock: a prompt reply moves the offset, one 800 ms late does not.
TEST_F(LinkEndToEnd, ASkewedServerMovesTheOffsetWhenItsReplyIsPrompt) {
  constexpr int64_t kSkew = 3600000;
  for (const auto& [delay, moves] : {std::pair{50, true}, std::pair{800, false}}) {
    SCOPED_TRACE(delay);
    tessel::dateutil::SetServerTime(tessel::dateutil::SystemNow(), 1);
    Start("noctil.debug_tcpread_enabled=true\n");
    server().Set("skew_ms", kSkew);
    server().Set("time_reply_delay_ms", delay);
    ASSERT_TRUE(link().StartNet());
    ASSERT_TRUE(link().Send(NET_SECURE_HIDE, Param(1), true));
    ASSERT_TRUE(WaitUntil([&] { return log().Contains("Tcp Receive 1, 254,"); }));
    EXPECT_NE(Command(), 0);
    if (moves) {
      EXPECT_NEAR(static_cast<double>(tessel::dateutil::Delta()), kSkew, 5000);
    } else {
      EXPECT_LT(std::abs(tessel::dateutil::Delta()), 5000);
    }
  }
}

TEST_F(LinkEndToEnd, CommandsNeedTheSessionsKeyAndAProtectedCodeWhileEnciphered) {
  Start();
  ASSERT_TRUE(link().StartNet());
  std::string err;
  // At level 128 a plain command and one with another transfer key are dropped; the good one that
  // follows is the first pack the link hands over.
  ASSERT_NE(server().SendCommand(9, Json::object(), {NET_PLAIN, 0}, &err), 0) << err;
  server().Set("wrong_transfer_key", 1);
  ASSERT_NE(server().SendCommand(9, Json::object(), {}, &err), 0) << err;
  server().Set("wrong_transfer_key", 0);
  const auto hidden = server().SendCommand(9, Json::object(), {NET_SECURE_HIDE, 0}, &err);
  auto got = link().GetRecvBuffer().Take(10'000);
  ASSERT_TRUE(got);
  EXPECT_EQ(static_cast<tessel::pack::ParamPack&>(**got).Request, hidden);
  EXPECT_EQ(static_cast<tessel::pack::ParamPack&>(**got).GetString("k"), "");
  const int64_t good = Command();
  EXPECT_GT(good, hidden);
  EXPECT_EQ(link().GetRecvBuffer().Size(), 0u);

  // At level 0 the payload is taken as it came.
  Start("noctil.cypher_level=0\n");
  ASSERT_TRUE(link().StartNet());
  EXPECT_NE(Command({NET_PLAIN, 0}), 0);
}

TEST_F(LinkEndToEnd, EachBrokenConnectionIsLoggedAndReopened) {
  struct Case {
    const char* name;
    std::string conf;
    std::function<void(LinkEndToEnd&)> fault;
    const char* code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"length 8,388,609", "", [](LinkEndToEnd& t) { t.server().SendOversizedFrame(); },
       "NC183 Read Recover ", "read byte is overflowed max:8388608 len: 8388609"},
      {"closed mid-frame", "", [](LinkEndToEnd& t) { t.server().CloseMidFrame(); },
       "NC183 Read Recover ", "err=EOF"},
      {"silence past tcp_so_timeout", "noctil.tcp_so_timeout=300\n",
       [](LinkEndToEnd& t) { t.server().Set("no_time_reply", 1); }, "NC183 Read Recover ",
       "i/o timeout"},
      // One sender: a second sender's first time frame is flushed, which would fail the flush
      // before the buffer fills.
      {"the server stops reading a flushed pack",
       "noctil.tcp_so_send_timeout=300\nnoctil.queue_tcp_sender_thread_count=1\n",
       [](LinkEndToEnd& t) { t.StopReadingWhileSending(true); }, "NC179-03", " Flush Error "},
      {"the server stops reading, the buffer fills",
       "noctil.tcp_so_send_timeout=300\nnoctil.queue_tcp_sender_thread_count=1\n",
       [](LinkEndToEnd& t) { t.StopReadingWhileSending(false); }, "NC179-0201",
       " Write Lock Error "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.conf);
    ASSERT_TRUE(link().StartNet());
    ASSERT_TRUE(WaitEvent("key_reset"));
    c.fault(*this);
    ASSERT_TRUE(WaitUntil([&] { return log().Has(c.code); })) << c.code;
    EXPECT_TRUE(log().Contains(c.text)) << log().WithCode(c.code).front();
    // The keeper opens the session again with a new key exchange.
    EXPECT_TRUE(Wait([](const Json& e) {
      return Is(e, "key_reset") && e.value("conn", 0) >= 2 && e.value("ok", false);
    }));
    EXPECT_TRUE(WaitUntil([&] { return link().GetTcpSession().isOpen(); }));
  }
}

TEST_F(LinkEndToEnd, AFailedOpeningIsLoggedAndRetried) {
  struct Case {
    const char* name;
    const char* fault;  // the server's switch
    const char* code;
    const char* text;
  };
  for (const Case& c : {
           Case{"connection refused", "refuse_connections", "NC173", "Connection error."},
           Case{"key reply for another project", "wrong_pcode", "NC172", "NC003-01 Read Error"},
           Case{"connection dropped", "drop_connections", "NC172", "invalid license key error."},
       }) {
    SCOPED_TRACE(c.name);
    Start();
    server().Set(c.fault, 1);
    link().GetTcpSession();  // starts the keeper
    ASSERT_TRUE(WaitUntil([&] { return log().Has(c.code); }));
    EXPECT_TRUE(log().Contains(c.text)) << log().WithCode(c.code).front();
    EXPECT_FALSE(link().GetTcpSession().isOpen());
    server().Set(c.fault, 0);
    EXPECT_TRUE(link().StartNet());
  }
}

TEST_F(LinkEndToEnd, ResetKeysAndTheTestKeyReopenTheSession) {
  struct Case {
    const char* name;
    std::string conf;
    const char* key;  // set to 1 while the session is open
    bool auto_name;   // the reopening asks the server for a name
  };
  for (const Case& c : {
           Case{"debug_close_tcp", "", "noctil.debug_close_tcp", false},
           Case{"noctil_name_reset", "", "noctil.noctil_name_reset", false},
           Case{"auto_oname_reset", "noctil.auto_oname_enabled=true\n", "noctil.auto_oname_reset",
                true},
       }) {
    SCOPED_TRACE(c.name);
    collector::Options opts;
    opts.auto_name = "named-by-server";
    Start(c.conf, opts);
    ASSERT_TRUE(link().StartNet());
    EXPECT_TRUE(Events("auto_name").empty());  // auto_oname_reset is still at its 0
    f().cfg.Set(c.key, "1");
    ASSERT_TRUE(Wait([](const Json& e) { return Is(e, "key_reset") && e.value("conn", 0) == 2; }));
    EXPECT_TRUE(log().Has("NC181"));
    if (!c.auto_name) continue;
    const auto named = WaitEvent("auto_name");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->value("conn", 0), 2);
    EXPECT_EQ(named->value("prefix", ""), "agent");
    EXPECT_EQ(named->value("field", -1), 0x01100000);
    EXPECT_EQ(platform::env::Get("noctil.oname"), "named-by-server");
    EXPECT_EQ(platform::env::Get("noctil.autoname"), "true");
    EXPECT_TRUE(log().Contains("AUTO ONAME : named-by-server"));
    // The opening that asked for the name goes on under it.
    const auto k =
        Wait([](const Json& e) { return Is(e, "key_reset") && e.value("conn", 0) == 2; });
    EXPECT_EQ(k->value("oname", ""), "named-by-server");
    EXPECT_EQ(f().master.Snapshot()->oname, "named-by-server");
  }
}

TEST_F(LinkEndToEnd, HostsAreTriedInTurnStartingWithTheSecond) {
  // Two servers on one port, at 127.0.0.2 (A) and 127.0.0.3 (B).
  collector::Options a_opts;
  a_opts.host = "127.0.0.2";
  Start("", a_opts);
  collector::Options b_opts;
  b_opts.host = "127.0.0.3";
  b_opts.port = server().Port();
  collector::Collector b(b_opts);
  std::string err;
  ASSERT_TRUE(b.Start(&err)) << err;
  f().cfg.Set("noctil.server.host", "127.0.0.2/127.0.0.3");

  auto connects = [](collector::Collector& s) {
    int n = 0;
    for (const Json& e : s.Events()) n += Is(e, "connect");
    return n;
  };
  ASSERT_TRUE(link().StartNet());
  EXPECT_EQ(connects(b), 1);
  EXPECT_EQ(connects(server()), 0);
  b.CloseConnections();
  ASSERT_TRUE(WaitUntil([&] { return connects(server()) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return link().GetTcpSession().isOpen(); }));
  server().CloseConnections();
  ASSERT_TRUE(WaitUntil([&] { return connects(b) == 2; }));
  EXPECT_EQ(connects(server()), 1);
  link_.reset();
}

TEST_F(LinkEndToEnd, QueueOneDrainsFirstAndAFullLevelDropsTheNewItem) {
  Start();
  server().Set("refuse_connections", 1);
  TcpQueue& q = link().GetTcpQueue();
  int accepted = 0;
  for (int i = 1; i <= 513; ++i) {
    accepted += q.Put1(TcpSend{NET_SECURE_HIDE, Param(i), false});
  }
  EXPECT_EQ(accepted, 512);  // the 513th was dropped
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(link().SendProfile(NET_SECURE_HIDE, Param(1000 + i), i == 10));
  }
  server().Set("refuse_connections", 0);
  ASSERT_TRUE(WaitPack(1010));
  std::vector<int> ids;
  for (const Json& e : Events("pack")) ids.push_back(e.value("id", -1));
  std::vector<int> expected;
  for (int i = 1; i <= 512; ++i) expected.push_back(i);
  for (int i = 1001; i <= 1010; ++i) expected.push_back(i);
  EXPECT_EQ(ids, expected);
  const auto full = log().WithCode("NC10901-04");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full.front(), "[NC10901-04] Tcp Queue1 Full 512");
}

TEST_F(LinkEndToEnd, ACipherLevelChangeClosesTheSessionOncePerSender) {
  Start();
  ASSERT_TRUE(link().StartNet());
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; !done; ++i) {
      link().Send(NET_SECURE_CYPHER, Param(i), true);
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(WaitPack(5));
  const size_t closes = log().Count("NC181");
  f().cfg.Set("noctil.cypher_level", "256");
  ASSERT_TRUE(Wait([](const Json& e) { return Is(e, "key_reset") && e.value("conn", 0) == 3; }));
  const size_t from = server().EventCount();
  ASSERT_TRUE(Wait([](const Json& e) { return Is(e, "pack"); }, from));
  std::this_thread::sleep_for(200ms);  // both senders have passed again at the new level
  done = true;
  producer.join();
  EXPECT_EQ(log().Count("NC181") - closes, 2u);
  std::vector<int> levels;
  for (const Json& e : Events("key_reset")) levels.push_back(e.value("level", -1));
  EXPECT_EQ(levels, (std::vector<int>{128, 256, 256}));
  EXPECT_TRUE(Events("error").empty());
}

TEST_F(LinkEndToEnd, APackAboveTheSendLimitIsSentAndThenReported) {
  Start();
  ASSERT_TRUE(link().StartNet());
  ASSERT_TRUE(link().Send(NET_SECURE_HIDE, Param(7, 6'000'000), false));
  const auto big = WaitPack(7);
  ASSERT_TRUE(big);
  const int64_t size = big->value("size", int64_t{0});
  EXPECT_GT(size, 6'000'000);
  const auto report =
      Wait([](const Json& e) { return Is(e, "pack") && e.value("type", 0) == 5898; });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->value("code", -1), NET_SECURE_CYPHER);
  EXPECT_EQ(report->value("category", ""), "#NoctilSys");
  EXPECT_EQ(report->value("content", ""), "Too big data: " + std::to_string(size));
  EXPECT_EQ(report->value("pcode", int64_t{0}), 5);
  const Json tags = report->value("tags", Json());
  EXPECT_EQ(tags.value("title", ""), "NEW_OVERFLOW");
  EXPECT_EQ(tags.value("level", 0), 30);
  EXPECT_EQ(tags.value("status", 0), 1);
}

TEST_F(LinkEndToEnd, AfterABreakTheNewestUnflushedPacksAreResentUnderTheNewKeys) {
  // One sender: a second one would flush its own first time frame among the 300.
  Start(
      "noctil.net_failover_retry_send_data_enabled=true\nnoctil.queue_tcp_sender_thread_count=1\n");
  ASSERT_TRUE(link().StartNet());
  for (int i = 1; i <= 300; ++i) ASSERT_TRUE(link().Send(NET_SECURE_HIDE, Param(i), false));
  ASSERT_TRUE(WaitUntil([&] { return link().GetTcpSession().RetryQueue().Size() == 256; }));
  EXPECT_TRUE(Events("pack").empty());  // nothing was flushed but the time frame
  const int32_t old_key = f().keys.Snapshot()->transfer_key;
  server().CloseConnections();
  ASSERT_TRUE(WaitPack(300));
  std::vector<int> ids;
  for (const Json& e : Events("pack", 2)) ids.push_back(e.value("id", -1));
  ASSERT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids.front(), 45);
  EXPECT_EQ(ids.back(), 300);
  const auto k2 = Events("key_reset", 2);
  ASSERT_EQ(k2.size(), 1u);
  EXPECT_NE(k2.front().value("transfer_key", 0), old_key);
  EXPECT_TRUE(Events("error").empty());
}

}  // namespace
}  // namespace noctild::net
