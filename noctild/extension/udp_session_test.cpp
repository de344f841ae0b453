// The listener and its readers on real loopback sockets: opening and its lines, the port in use,
// Close while readers are blocked, peers, whole datagrams and the full checks.
#include "noctild/extension/udp_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/extension/intake.h"
#include "noctild/extension/intake_testing.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/testutil/udp_message.h"

namespace noctild::extension {
namespace {

namespace udp = tessel::udp;
using testing::Lines;
using Bytes = std::vector<uint8_t>;
using testing::FastOpener;
using testing::FreePort;
using testing::Message;
using testing::WaitOpen;
using Socket = testing::LoopbackSocket;

// A configuration of its own on a free port.
struct Configured {
  // The port is declared before cfg, so it is already chosen when the configuration text is built
  // from it. The extra conf lines come after the port line.
  explicit Configured(const std::string& conf = "")
      : port(FreePort()),
        cfg("noctil._log_interval=0\nnoctil.net_udp_port=" + std::to_string(port) + "\n" + conf) {}
  const uint16_t port;
  config::testing::ScopedConfig cfg;
};

// An intake started on a free port with recording services.
struct LiveIntake : Configured {
  // EXPECT is used because gtest's fatal ASSERT macros cannot be used in a constructor; a listener
  // that never opens is reported and the test body still runs.
  explicit LiveIntake(const std::string& conf = "") : Configured(conf) {
    intake.Start();
    EXPECT_TRUE(WaitOpen(session));
  }
  ~LiveIntake() { intake.Stop(); }

  // Members are destroyed in reverse order: the intake is declared last because it uses both the
  // services and the session, and the configuration in the base outlives them all.
  testing::RecordingServices rec;
  testing::Journal& journal = rec.journal;
  UdpSession session{FastOpener()};
  Intake intake{rec.services(), session};
};

TEST(UdpSessionTest, OpenLogsTheAttemptThenTheListenerWithTheGrantedBuffer) {
  Configured c("noctil.net_udp_read_bytes=300000\n");
  UdpSession session(FastOpener());
  EXPECT_FALSE(session.isOpen());
  ASSERT_TRUE(session.open());
  EXPECT_TRUE(session.isOpen());
  EXPECT_TRUE(session.open()) << "already open";
  // The second open() keeps the same socket, and the exact one-line log checks below also show
  // that it logs nothing.
  EXPECT_EQ(session.LocalPort(), c.port);

  int kernel = 0;
  socklen_t len = sizeof(kernel);
  // Linux reports twice the size that was set, because it doubles the value for its own
  // bookkeeping: 300000 is read back as 600000, and half of that is what ReadBuffer() must answer.
  ASSERT_EQ(getsockopt(session.Socket()->fd(), SOL_SOCKET, SO_RCVBUF, &kernel, &len), 0);
  EXPECT_EQ(session.ReadBuffer(), kernel / 2);
  // The exact size is checked for root only, since an unprivileged process is capped at rmem_max,
  // which differs between machines.
  if (geteuid() == 0) {
    EXPECT_EQ(session.ReadBuffer(), 300000) << "SO_RCVBUFFORCE passes rmem_max";
  }

  const std::string port = std::to_string(c.port);
  EXPECT_EQ(c.cfg.log().WithCode("NC632"),
            (std::vector<std::string>{"[NC632] Net UDP: Try to.... localhost:" + port}));
  EXPECT_EQ(c.cfg.log().WithCode("NC635"),
            (std::vector<std::string>{"[NC635] Net UDP: Listener localhost:" + port +
                                      ",ReadBuffer=" + std::to_string(session.ReadBuffer())}));
  const std::vector<std::string> lines = c.cfg.log().Lines();
  // Gives the index of the first line with the code, or lines.size() when there is none, so a
  // missing NC632 fails the comparison below instead of passing as index 0.
  const auto at = [&](const std::string& code) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with("[" + code + "]")) return i;
    }
    return lines.size();
  };
  EXPECT_LT(at("NC632"), at("NC635"));
}

TEST(UdpSessionTest, PortInUseSetsShutdownAndEndsWithStatusOne) {
  // The holder keeps its port bound until the test ends, so the bind in open() must fail with
  // address in use.
  Socket holder;
  config::testing::ScopedConfig cfg(
      "noctil._log_interval=0\nnoctil.net_udp_port=" + std::to_string(holder.port()) + "\n");
  std::vector<int> exits;
  UdpSessionOptions options;
  // Recording the status instead of ending the process lets open() return, so the lines and flags
  // it leaves can be checked.
  options.exit = [&](int status) { exits.push_back(status); };
  UdpSession session(options);
  EXPECT_FALSE(session.open());
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_TRUE(config::GetConfig().Shutdown);
  const std::string text =
      "listen udp 127.0.0.1:" + std::to_string(holder.port()) + ": bind: Address already in use";
  EXPECT_EQ(cfg.log().WithCode("NC634"),
            (std::vector<std::string>{"[NC634] Exit. UDP Bind Listener Error: " + text}));
  EXPECT_EQ(session.Err(), text);
  EXPECT_FALSE(cfg.log().Has("NC635"));
}

// Other failures are tried again later and end nothing.
TEST(UdpSessionTest, OtherOpenFailuresAreRetried) {
  struct Row {
    std::string conf;
    const char* code;  // the failure's line, or null for none
    std::string err;
  };
  const std::vector<Row> rows = {
      {"noctil.net_udp_port=70000\n", "NC633", "address 127.0.0.1:70000: invalid port"},
      {"noctil.net_udp_host=192.0.2.1\nnoctil.net_udp_port=9\n", nullptr,
       "listen udp 192.0.2.1:9: bind: Cannot assign requested address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.conf);
    config::testing::ScopedConfig cfg("noctil._log_interval=0\n" + row.conf);
    UdpSessionOptions options;
    // Only a port in use may end the process, so a call here fails the test.
    options.exit = [](int) { ADD_FAILURE() << "exit"; };
    UdpSession session(options);
    EXPECT_FALSE(session.open());
    // The second call shows that a failure leaves the session able to try again: each call logs
    // its own NC632, hence the count of two.
    EXPECT_FALSE(session.open());
    EXPECT_EQ(session.Err(), row.err);
    EXPECT_EQ(cfg.log().Count("NC632"), 2u);
    if (row.code != nullptr) {
      EXPECT_EQ(cfg.log().WithCode(row.code),
                (std::vector<std::string>(2, "[NC633] Create UDP Error: " + row.err)));
    }
    EXPECT_FALSE(cfg.log().Has("NC634"));
    EXPECT_FALSE(config::GetConfig().Shutdown);
  }
}

// Close wakes the reader blocked on the socket; the opener binds the port again only once that
// reader has let go of the old descriptor, and the readers receive on the new socket.
TEST(UdpSessionTest, CloseDuringBlockedReadsReopensAndReadersReceiveAgain) {
  LiveIntake live;
  Socket sender;
  for (int64_t round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(sender.SendTo(live.port, Message(udp::TX_START, round)));
    // Waiting for the round's line before Close matters: a datagram still unread in the old socket
    // would be lost with it, and the list of four lines would not match.
    ASSERT_TRUE(live.journal.WaitForLines(static_cast<size_t>(round)));
    live.session.Close();
    ASSERT_TRUE(WaitOpen(live.session));
    EXPECT_EQ(live.session.LocalPort(), live.port);
  }
  Lines want;
  for (int64_t round = 1; round <= 4; ++round) want.push_back("TxPut 1 " + std::to_string(round));
  EXPECT_EQ(live.journal.Lines(), want);
  // One listener line comes from the start and one from each of the four reopenings.
  EXPECT_GE(live.cfg.log().Count("NC635"), 5u);
}

TEST(UdpSessionTest, PeersAreRememberedOncePerSourcePortAndEmptyDatagramsOnlyRegister) {
  LiveIntake live;
  Socket empty;
  Socket first;
  // The same port on another loopback address: its datagram is handled, yet it adds no peer,
  // because peers are told apart by port alone. Four sockets send and three peers are expected.
  Socket same_port("127.0.0.2", first.port());
  ASSERT_TRUE(same_port.bound());
  Socket last;
  // The empty datagram adds its sender to the peers but gives no journal line, so the wait below
  // is for three lines, not four.
  ASSERT_TRUE(empty.SendTo(live.port, {}));
  ASSERT_TRUE(first.SendTo(live.port, Message(udp::TX_START, 1)));
  ASSERT_TRUE(same_port.SendTo(live.port, Message(udp::TX_START, 2)));
  ASSERT_TRUE(last.SendTo(live.port, Message(udp::TX_START, 3)));
  ASSERT_TRUE(live.journal.WaitForLines(3));
  EXPECT_EQ(live.journal.Lines(), (Lines{"TxPut 1 1", "TxPut 1 2", "TxPut 1 3"}));

  std::vector<std::string> peers;
  for (const PeerAddress& p : live.session.clients().Copy()) peers.push_back(p.ToString());
  const auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  EXPECT_EQ(peers, (std::vector<std::string>{at(empty.port()), at(first.port()), at(last.port())}));
  // The address kept for replies is the latest sender's, not the first one's.
  EXPECT_EQ(live.session.ClientAddr().ToString(), at(last.port()));
}

TEST(UdpSessionTest, DatagramsArriveWholeAndInOrder) {
  LiveIntake live;
  Socket sender;
  // 65507 bytes is the most one UDP datagram over IPv4 can carry: 65535 less 20 bytes of IP header
  // and 8 of UDP header.
  const Bytes largest = tessel::testutil::UdpMessage(
      udp::ACTIVE_STATS, 10110, Bytes(udp::UDP_DATAGRAM_MAX_SIZE - udp::UDP_PACKET_HEADER_SIZE, 7));
  ASSERT_EQ(largest.size(), 65507u);
  ASSERT_TRUE(sender.SendTo(live.port, largest));
  Lines want{"Control 41 65498"};
  for (int64_t txid = 1; txid <= 200; ++txid) {
    ASSERT_TRUE(sender.SendTo(live.port, Message(udp::TX_START, txid)));
    want.push_back("TxPut 1 " + std::to_string(txid));
  }
  // Waits for 201 lines, the large message and 200 small ones; comparing the whole list then
  // catches a lost, repeated or reordered datagram.
  ASSERT_TRUE(live.journal.WaitForLines(want.size()));
  EXPECT_EQ(live.journal.Lines(), want);
}

// A full queue: the reader's check logs once per loop and yields; in channel mode the reader then
// waits with what it read instead of dropping it.
TEST(UdpSessionTest, FullQueueCheckAndNoDatagramDroppedWhileTheChannelIsFull) {
  struct Row {
    std::string conf;
    const char* code;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"", "NC620-00", "[NC620-00] Yield - Udp Channel Full size=1"},
      {"noctil.queue_udp_enabled=true\n", "NC612-04", "[NC612-04] Yield - Udp Queue Full size=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.conf);
    // With room for one message a single Put fills the queue, and with one reader the order of
    // arrival is fixed.
    Configured c(row.conf + "noctil.queue_udp_size=1\nnoctil.queue_udp_read_thread_count=1\n");
    testing::RecordingServices rec;
    testing::Journal& journal = rec.journal;
    // The parts are built by hand instead of through an Intake, so nothing takes messages out
    // except the process() calls made here, and the queue stays full for as long as the test
    // needs.
    MessageDispatcher dispatcher(rec.services());
    UdpManager manager(dispatcher, ManagerSettings::FromConfig());
    UdpSession session(FastOpener());
    ASSERT_TRUE(session.open());
    UdpReceiver receiver(session, manager);
    // The queue is still empty, so this call must log nothing; the check for exactly one line
    // after the next call covers both.
    receiver.FullCheck();
    ASSERT_TRUE(manager.Put(Message(udp::TX_START, 1)));
    receiver.FullCheck();
    EXPECT_EQ(c.cfg.log().WithCode(row.code), std::vector<std::string>{row.line});
    // Takes out message 1, which leaves the queue empty before the reader starts and gives the
    // first journal line, "TxPut 1 1".
    ASSERT_TRUE(manager.process());

    if (!manager.queue_mode()) {
      receiver.Start();
      Socket sender;
      // Five datagrams meet a queue of one. Each process() below frees one place, so 2 to 6 must
      // all come out, in order.
      for (int64_t txid = 2; txid <= 6; ++txid) {
        ASSERT_TRUE(sender.SendTo(c.port, Message(udp::TX_START, txid)));
      }
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(manager.process());
      EXPECT_EQ(journal.Lines(), (Lines{"TxPut 1 1", "TxPut 1 2", "TxPut 1 3", "TxPut 1 4",
                                        "TxPut 1 5", "TxPut 1 6"}));
    }
    // Join comes last because the reader may be blocked in a read, which Close ends, or waiting
    // for room in the queue. In queue mode it was never started, and Join must cope with that as
    // well.
    receiver.RequestStop();
    session.Close();
    manager.Stop();
    receiver.Join();
  }
}

// The process's intake: the session is the observer "UdpSession", opens nothing before StartUdp,
// and a second StartUdp changes nothing.
TEST(UdpSessionTest, StartUdpStartsTheProcessIntakeOnce) {
  Configured c;
  UdpSession& session = GetUdpSession();
  // Each call must give the same object, since StartUdp and StopUdp act on the session that is
  // checked here.
  EXPECT_EQ(&session, &GetUdpSession());
  const std::vector<std::string> names = conf::ConfObserverNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "UdpSession"), names.end());
  EXPECT_FALSE(session.isOpen());
  StartUdp();
  StartUdp();
  ASSERT_TRUE(WaitOpen(session));
  EXPECT_EQ(session.LocalPort(), c.port);
  // A single listener line shows that the second StartUdp opened nothing more.
  EXPECT_EQ(c.cfg.log().Count("NC635"), 1u);
  // The session belongs to the process and outlives this test, so it is closed here while this
  // test's configuration is still in place.
  StopUdp();
  EXPECT_FALSE(session.isOpen());
}

}  // namespace
}  // namespace noctild::extension
