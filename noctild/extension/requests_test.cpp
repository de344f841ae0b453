// Requests back to extensions over real loopback sockets: the text, the peers, the queries, and
// the whole road of a fake extension registered by one datagram and answering.
#include "noctild/extension/requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "noctild/agent/active/udp/queries.h"
#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/trace/trace_testing.h"
#include "noctild/extension/control_handler.h"
#include "noctild/extension/intake.h"
#include "noctild/extension/intake_testing.h"
#include "tessel/lang/pack/active_stack_pack.h"

namespace noctild::extension {
namespace {

namespace udp = tessel::udp;

TEST(RequestTextTest, CodeArgumentAndNumbersEachFollowedByASpace) {
  struct Row {
    int32_t code;
    int64_t argument;
    std::vector<int64_t> numbers;
    std::string text;
  };
  // The comma after the argument is there even with no numbers, and the last number keeps its
  // space: {1234, -5} gives "1234 -5 ". INT64_MIN covers the longest value a number can have.
  const std::vector<Row> rows = {
      {40, 0, {}, "40,0,"},
      {41, 0, {}, "41,0,"},
      {0, 0, {1234, -5}, "0,0,1234 -5 "},
      {26, -9, {INT64_MIN}, "26,-9,-9223372036854775808 "},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RequestText(row.code, row.argument, row.numbers), row.text);
  }
}

// cfg is declared before session, so the free port is configured before the session opens and
// stays configured until the session is destroyed.
struct OpenSession {
  OpenSession()
      : cfg("noctil._log_interval=0\nnoctil.net_udp_port=" + std::to_string(testing::FreePort()) +
            "\n") {
    EXPECT_TRUE(session.open());
  }
  config::testing::ScopedConfig cfg;
  UdpSession session{testing::FastOpener()};
};

TEST(SendUdpSessionTest, EveryPeerInListOrderAndNoPeerLogged) {
  OpenSession s;
  EXPECT_EQ(SendUdpSession(s.session, 40, 0), 0);
  EXPECT_EQ(s.cfg.log().WithCode("NC637"),
            (std::vector<std::string>{"[NC637] session.ClientAddrList len: 0"}));
  testing::LoopbackSocket a, b;
  s.session.clients().Add(a.Address());
  s.session.clients().Add(b.Address());
  const int64_t numbers[] = {7, 77};
  EXPECT_EQ(SendUdpSession(s.session, 0, 0, numbers), 2);
  EXPECT_EQ(a.Recv(), "0,0,7 77 ");
  EXPECT_EQ(b.Recv(), "0,0,7 77 ");

  EXPECT_TRUE(s.session.Send(41, 258, std::vector<uint8_t>{'h', 'i'}));
  // The binary form is one byte of code, the argument in four big-endian bytes (258 is 0, 0, 1,
  // 2), the payload length in four more (2), then the payload.
  const std::string binary{41, 0, 0, 1, 2, 0, 0, 0, 2, 'h', 'i'};
  EXPECT_EQ(a.Recv(), binary);
  s.session.Close();
  EXPECT_FALSE(s.session.Send(41, 0, {})) << "no socket";
  // Both peers were added above, so this 0 comes from the closed socket, not from an empty list.
  EXPECT_EQ(SendUdpSession(s.session, 40, 0), 0);
}

TEST(QueriesTest, SentOnlyWithPeers) {
  OpenSession s;
  UdpRequests route(s.session);
  ActiveStatsChannel answers;
  const active::ActiveStatsQuery none = active::QueryActiveStats(route, answers);
  EXPECT_EQ(none.peers, 0);
  // Without a peer no answer can come, so the query hands back no channel to wait on.
  EXPECT_EQ(none.answers, nullptr);
  testing::LoopbackSocket fake;
  active::QueryDbConnPool(route);
  EXPECT_FALSE(fake.Recv(50)) << "nothing sent without peers";
  s.session.clients().Add(fake.Address());
  const active::ActiveStatsQuery one = active::QueryActiveStats(route, answers);
  EXPECT_EQ(one.peers, 1);
  EXPECT_EQ(one.answers, &answers);
  EXPECT_EQ(fake.Recv(), "40,0,");
  active::QueryDbConnPool(route);
  EXPECT_EQ(fake.Recv(), "41,0,");
}

// A fake extension registers with one empty datagram, is asked for its counts and for a live
// transaction's stack and answers both: the counts come out of the channel, the stack leaves as
// an active-stack pack.
TEST(QueriesTest, FakeExtensionAnswersThroughTheIntake) {
  trace::testing::TraceHarness h(
      "noctil._log_interval=0\nnoctil.active_stack_enabled=true\n"
      "noctil.net_udp_port=" +
      std::to_string(testing::FreePort()) + "\n");
  data::testing::RecordingPackSink sink;
  data::testing::ScopedProcessSink scope(sink);
  active::ActiveStacks stacks(*h.manager);
  ActiveStatsChannel answers;
  trace::LastCountsConnPoolMeter meter;
  trace::ConnPoolReports pools(meter, h.texts, h.times);
  ControlMessages control(ControlTargets{&stacks, &answers, &pools,
                                         [](const std::vector<std::string>&) { return true; }});
  testing::Journal journal;
  testing::RecordingTracing tracing(journal);
  testing::RecordingMissingBuffer missing(journal);
  UdpSession session(testing::FastOpener());
  // Declared after the session and the handlers it refers to, so it is destroyed before them.
  Intake intake(IntakeServices{&tracing, &missing, &control}, session);
  intake.Start();
  ASSERT_TRUE(testing::WaitOpen(session));
  testing::LoopbackSocket fake;
  ASSERT_TRUE(fake.SendTo(session.LocalPort(), {}));
  // The intake registers the sender on its own thread, so the test polls, for about two seconds at
  // least (2000 waits of 1 ms). If no peer appears, the assertion on peers below fails.
  for (int i = 0; i < 2000 && session.clients().Size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  UdpRequests route(session);
  ASSERT_EQ(active::QueryActiveStats(route, answers).peers, 1);
  EXPECT_EQ(fake.Recv(), "40,0,");
  tessel::io::DataOutputX body;
  body.WriteTextShortLength("1,2,3,4,5");
  ASSERT_TRUE(fake.SendTo(session.LocalPort(),
                          tessel::testutil::UdpMessage(udp::ACTIVE_STATS, 10110, body.View())));
  // The five numbers arrive in the order they were written; the wait is needed because the answer
  // is processed on the intake's threads.
  EXPECT_EQ(answers.TakeFor(std::chrono::seconds(10)), (ActiveStatsCounts{1, 2, 3, 4, 5}));

  // The active-stack pass asks for the stack of a live transaction on thread 7; the answer
  // becomes an active-stack pack.
  auto start = trace::testing::TraceHarness::Start(77, "shop", "/cart");
  // Thread 7 and the 77 given to Start are what the request below must carry: code 0, argument 0,
  // then the pair "7 77 ".
  start.ThreadId = 7;
  h.Put(start);
  stacks.AskForStacks([&](int32_t code, int64_t argument, std::span<const int64_t> numbers) {
    route.Send(code, argument, numbers);
  });
  EXPECT_EQ(fake.Recv(), "0,0,7 77 ");
  tessel::io::DataOutputX stack;
  // The second field repeats the 77 of the request; the two lines after it become the two entries
  // of CallStack checked below.
  stack.WriteTextShortLength("x, 77, a.php:10\nb.php:20");
  ASSERT_TRUE(fake.SendTo(session.LocalPort(),
                          tessel::testutil::UdpMessage(udp::ACTIVE_STACK, 10110, stack.View())));
  EXPECT_TRUE(sink.WaitForItems(1, std::chrono::seconds(10)));
  // Stopped only after the pack has arrived, since an earlier stop could leave the answer
  // unprocessed.
  intake.Stop();
  const tessel::pack::ActiveStackPack* pack = nullptr;
  // The copy keeps the packs alive while pack points into one of them; the cast skips packs of
  // other types.
  const auto items = sink.Items();
  for (const auto& item : items) {
    if (auto* p = dynamic_cast<const tessel::pack::ActiveStackPack*>(item.pack.get())) pack = p;
  }
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->CallStack, (std::vector<int32_t>{-423167228, 1130671908}));
}

}  // namespace
}  // namespace noctild::extension
