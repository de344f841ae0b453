// The local datagram transport over real socket files in a temporary home.
#include "noctild/extension/unix_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "noctild/agent/config/config.h"
#include "noctild/agent/config/config_testing.h"
#include "noctild/extension/intake.h"
#include "noctild/extension/intake_testing.h"
#include "noctild/extension/requests.h"

namespace noctild::extension {
namespace {

namespace udp = tessel::udp;

UnixSessionOptions Fast(std::string path = "") {
  UnixSessionOptions o;
  o.retry_ms = 5;
  o.recheck_ms = 5;
  o.wait_poll_ms = 5;
  o.path = std::move(path);
  return o;
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A local datagram socket of the test, bound to its own path (a fake extension).
class LocalPeer {
 public:
  explicit LocalPeer(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ::unlink(path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~LocalPeer() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  bool SendTo(const std::string& to, const std::vector<uint8_t>& bytes) const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, to.c_str(), sizeof(a.sun_path) - 1);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a),
                    sizeof(a)) == static_cast<ssize_t>(bytes.size());
  }
  std::optional<std::string> Recv(int timeout_ms = 5000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class UnixSessionTest : public ::testing::Test {
 protected:
  UnixSessionTest() : cfg_("noctil._log_interval=0\nnoctil.unix_socket_enabled=true\n") {}
  std::string Home() const { return config::GetNoctilHome(); }
  std::string SocketPath() const { return Home() + "/noctil.sock"; }
  std::vector<std::string> Log(std::string_view code) { return cfg_.log().WithCode(code); }

  config::testing::ScopedConfig cfg_;
};

TEST_F(UnixSessionTest, ListensAtTheHomeAndReplacesOnlyAStaleSocket) {
  {
    UnixSession first(Fast());
    ASSERT_TRUE(first.open());
    EXPECT_TRUE(IsSocket(SocketPath()));
    EXPECT_EQ(Log("NC885").size(), 1u);
    EXPECT_TRUE(Log("NC885")[0].starts_with("[NC885] Net UNIX: Listener localhost:" + SocketPath() +
                                            ",ReadBuffer="));

    UnixSession second(Fast());  // a live agent's socket is left in place
    EXPECT_FALSE(second.open());
    EXPECT_EQ(Log("NC884").size(), 1u);
    EXPECT_TRUE(IsSocket(SocketPath()));
    first.Close();
  }
  // The socket file of a run that ended is stale: replaced.
  ASSERT_TRUE(IsSocket(SocketPath()));
  UnixSession again(Fast());
  EXPECT_TRUE(again.open());
  again.Close();

  // A regular file at the path stays, and listening fails (logged each try).
  ::unlink(SocketPath().c_str());
  std::ofstream(SocketPath()) << "keep me";
  UnixSession blocked(Fast());
  EXPECT_FALSE(blocked.open());
  EXPECT_FALSE(blocked.open());
  std::ifstream in(SocketPath());
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_GE(Log("NC884").size(), 3u);
}

TEST_F(UnixSessionTest, TooLongAPathIsLoggedAtEveryTry) {
  UnixSession session(Fast("/tmp/" + std::string(200, 'x') + "/noctil.sock"));
  EXPECT_FALSE(session.open());
  EXPECT_FALSE(session.open());
  const std::vector<std::string> lines = Log("NC884");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("does not fit a socket address"), std::string::npos) << lines[0];

  // The opener tries once, then waits its retry interval (it does not spin on the failure).
  UnixSessionOptions slow = Fast("/tmp/" + std::string(200, 'y') + "/noctil.sock");
  slow.retry_ms = 60000;
  UnixSession waiting(slow);
  waiting.Start();
  for (int i = 0; i < 5000 && Log("NC884").size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Log("NC884").size(), 3u);
  waiting.Stop();  // at once, although the retry interval is a minute
}

// StartLocal: datagrams of a bound fake reach the intake, requests reach the fake, no UDP port.
TEST_F(UnixSessionTest, FakeExtensionOverTheLocalSocket) {
  testing::RecordingServices rec;
  UdpSession udp_session(testing::FastOpener());
  UnixSession local(Fast());
  Intake intake(rec.services(), udp_session);
  intake.StartLocal(local);
  std::stop_source never;
  ASSERT_TRUE(local.WaitForConnection(never.get_token()));
  EXPECT_FALSE(udp_session.isOpen()) << "no UDP port in this mode";
  EXPECT_TRUE(Log("NC632").empty());

  LocalPeer fake(Home() + "/fake.sock");
  ASSERT_TRUE(fake.bound());
  ASSERT_TRUE(fake.SendTo(SocketPath(), testing::Message(udp::TX_START, 7)));
  for (int i = 0; i < 5000 && rec.journal.Lines().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(rec.journal.Lines(), (testing::Lines{"TxPut 1 7"}));
  ASSERT_EQ(local.Peers()->size(), 1u);
  EXPECT_EQ(SendUnixSession(local, 41, 0), 1);
  EXPECT_EQ(fake.Recv(), "41,0,");

  // A read error is simulated by a close: the opener listens again and the fake still reaches it.
  local.Close();
  ASSERT_TRUE(local.WaitForConnection(never.get_token()));
  ASSERT_TRUE(fake.SendTo(SocketPath(), testing::Message(udp::TX_END, 7)));
  for (int i = 0; i < 5000 && rec.journal.Lines().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(rec.journal.Lines().size(), 2u);
  intake.Stop();
}

TEST_F(UnixSessionTest, NoPeersNoSessionAndUnnamedSenders) {
  EXPECT_EQ(SendUnixSession(40, 0), 0) << "no process session: nothing";
  UnixSession session(Fast());
  ASSERT_TRUE(session.open());
  EXPECT_EQ(SendUnixSession(session, 40, 0), 0);
  EXPECT_EQ(Log("NC887"), (std::vector<std::string>{"[NC887] unixSession.ClientAddrMap len: 0"}));
  sockaddr_un unnamed{};
  unnamed.sun_family = AF_UNIX;
  session.AddPeer(unnamed, sizeof(sa_family_t));
  EXPECT_TRUE(session.Peers()->empty());
}

}  // namespace
}  // namespace noctild::extension
