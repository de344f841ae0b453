/*
 * Opens a session over loopback against a server thread that answers one key-reset request with a
 * reply of a chosen size, to find where the size limit lies. The server listens from its
 * constructor on, so its port is known when the session's configuration is built. A 1024-byte
 * reply must open the session; 1040 bytes must fail and log the overflow.
 */
#include "noctild/net/tcp_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "noctild/net/link_testing.h"

namespace noctild::net {
namespace {

using testing::LinkFixture;

// A server for one opening: it answers the key-reset request with the fixture's fixed keys,
// zero-padded to reply_length bytes.
class OneReplyServer {
 public:
  explicit OneReplyServer(size_t reply_length) : reply_length_(reply_length) {
    fd_ = testing::ListenLoopback(&port_);
    thread_ = std::thread([this] {
      conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn_ >= 0) testing::AnswerKeyReset(conn_, reply_length_);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept4 when no client came, so the join
  // can return. conn_ is read only after the join, when the thread can no longer write it.
  ~OneReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    if (conn_ >= 0) ::close(conn_);
  }
  int port() const { return port_; }

 private:
  size_t reply_length_;
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(TcpSessionTest, AKeyResetReplyMayCarryUpTo1024Bytes) {
  for (const auto& [length, opens] : {std::pair<size_t, bool>{1024, true}, {1040, false}}) {
    SCOPED_TRACE(length);
    OneReplyServer server(length);
    LinkFixture f(
        "noctil.server.host=127.0.0.1\nnoctil.server.port=" + std::to_string(server.port()) + "\n");
    std::stop_source stop;
    auto session = TcpSession::Make(f.Env(), stop.get_token());
    EXPECT_EQ(session->open(), opens);
    if (opens) {
      EXPECT_EQ(session->Connected()->keys->transfer_key, 77);
    } else {
      EXPECT_TRUE(f.cfg.log().Contains(
          "invalid license key error. read byte is overflowed max:1024 len: 1040"));
    }
    session->Close();
  }
}

}  // namespace
}  // namespace noctild::net
