#include "noctild/net/link_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "noctild/net/buffered_writer.h"

namespace noctild::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Two connected ends: ours as a LinkSocket, the peer as a plain descriptor.
struct Pair {
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours = std::make_unique<LinkSocket>(sv[0]);
    peer = sv[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  // What the peer can read now without waiting.
  std::string Drain() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0) out.append(buf, n);
    return out;
  }
  std::unique_ptr<LinkSocket> ours;
  int peer = -1;
};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(LinkSocketTest, ReadEndsOnDeadlineEndOfStreamOrShutdown) {
  uint8_t buf[4];
  std::string err;
  {
    Pair p;
    p.ours->SetReadDeadline(50);
    const auto start = Clock::now();
    EXPECT_FALSE(p.ours->ReadFull(buf, 4, &err));
    EXPECT_EQ(err, "i/o timeout");
    EXPECT_GE(Clock::now() - start, milliseconds(45));
  }
  {
    Pair p;
    ASSERT_EQ(::write(p.peer, "ab", 2), 2);
    ::close(p.peer);
    p.peer = -1;
    EXPECT_FALSE(p.ours->ReadFull(buf, 4, &err));  // two bytes, then the end
    EXPECT_EQ(err, "EOF");
  }
  {
    // A reader blocked without deadline wakes as soon as another thread shuts the socket down.
    Pair p;
    std::thread reader([&] { EXPECT_FALSE(p.ours->ReadFull(buf, 4, &err)); });
    std::this_thread::sleep_for(milliseconds(20));
    const auto start = Clock::now();
    EXPECT_TRUE(p.ours->Shutdown());
    reader.join();
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    EXPECT_EQ(err, "use of closed network connection");
    EXPECT_FALSE(p.ours->SetReadDeadline(10));
    EXPECT_FALSE(p.ours->WriteAll(buf, 1, &err));
  }
}

TEST(LinkSocketTest, WriteEndsOnDeadlineWhenThePeerStopsReading) {
  Pair p;
  p.ours->SetWriteDeadline(100);
  const std::string block(1 << 20, 'x');
  std::string err;
  bool ok = true;
  for (int i = 0; i < 64 && ok; ++i) ok = p.ours->WriteAll(Bytes(block).data(), block.size(), &err);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "i/o timeout");
}

TEST(BufferedWriterTest, BytesWaitForFlushOrAFullBuffer) {
  Pair p;
  BufferedWriter w(p.ours.get(), 8);
  std::string err;
  int64_t flushed = -1;
  ASSERT_TRUE(w.Write(Bytes("abc"), &err));
  ASSERT_TRUE(w.Write(Bytes("de"), &err));
  EXPECT_EQ(p.Drain(), "");
  EXPECT_EQ(w.Buffered(), 5u);
  ASSERT_TRUE(w.Flush(&flushed, &err));
  EXPECT_EQ(flushed, 5);
  EXPECT_EQ(p.Drain(), "abcde");

  // Filling the buffer writes it out; the rest waits. The flush counts both.
  ASSERT_TRUE(w.Write(Bytes("xy"), &err));
  ASSERT_TRUE(w.Write(Bytes("0123456789"), &err));
  EXPECT_EQ(p.Drain(), "xy012345");
  ASSERT_TRUE(w.Flush(&flushed, &err));
  EXPECT_EQ(flushed, 12);
  EXPECT_EQ(p.Drain(), "6789");

  // A block larger than the buffer goes out at once when nothing waits before it.
  ASSERT_TRUE(w.Write(Bytes("ABCDEFGHIJKL"), &err));
  EXPECT_EQ(p.Drain(), "ABCDEFGHIJKL");
  EXPECT_EQ(w.Buffered(), 0u);
  ASSERT_TRUE(w.Flush(&flushed, &err));
  EXPECT_EQ(flushed, 12);
}

TEST(BufferedWriterTest, AFailedWriteIsKeptUntilReset) {
  Pair p;
  BufferedWriter w(p.ours.get(), 0);  // below 1: 4096
  EXPECT_EQ(w.Capacity(), 4096u);
  std::string err;
  int64_t flushed = 0;
  ASSERT_TRUE(w.Write(Bytes("abc"), &err));
  p.ours->Shutdown();
  EXPECT_FALSE(w.Flush(&flushed, &err));
  err.clear();
  EXPECT_FALSE(w.Write(Bytes("d"), &err));
  EXPECT_EQ(err, "use of closed network connection");
  w.Reset();
  EXPECT_EQ(w.Buffered(), 0u);
  EXPECT_TRUE(w.Write(Bytes("e"), &err));  // the socket is still shut: the next flush fails anew
  EXPECT_FALSE(w.Flush(&flushed, &err));
}

}  // namespace
}  // namespace noctild::net
