/*
 * Checks the datagram writer from outside: messages are appended at chosen clock values, then the
 * datagrams drained from a receiver are compared with the bytes still in the buffer. The fixture
 * opens the process-wide socket before each of its tests and closes it afterwards; tests without
 * the fixture open and close it themselves. Passing the time into each append lets the time rule
 * be tested without waiting. Failure paths are checked through the captured log lines as well as
 * the return value, since -1 alone does not tell which send failed.
 */
#include "php_noctil/core/udp_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "php_noctil/core/udp_test_receiver.h"

namespace php_noctil::core {
namespace {

using testing::LogCapture;
using testing::UdpTestReceiver;

// One udp_append call of a case. Only the length is given, because the test loop makes up the
// bytes.
struct Append {
  int32_t length;
  int32_t force;
  int64_t at_ms;  // wall clock of the append; the buffer was reset at 0
};

// One sequence of appends starting from an empty buffer. In a consistent case the datagram sizes
// plus offset_after add up to the sum of the appended lengths.
struct SendRuleCase {
  const char* name;
  int64_t count_limit;
  int64_t time_limit;
  std::vector<Append> appends;
  std::vector<size_t> datagram_sizes;  // what the receiver gets, in order
  uint32_t offset_after;               // bytes still kept in the buffer
  uint32_t flush_count_after;
};

class UdpWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = receiver_.settings();
    ASSERT_EQ(udp_open(settings_), 0);
    // A SendBuffer is more than 64 KiB, so it lives on the heap. The reset at 0 makes each
    // append's time equal to the milliseconds since the reset.
    buffer_ = std::make_unique<SendBuffer>();
    udp_reset_buffer(*buffer_, 0);
  }
  void TearDown() override { udp_close(); }

  // A message whose bytes tell its position in the sequence.
  static std::string message(size_t length, char fill) { return std::string(length, fill); }

  UdpTestReceiver receiver_;
  UdpSettings settings_{};
  std::unique_ptr<SendBuffer> buffer_;
};

TEST_F(UdpWriterTest, SendRules) {
  // The pre-send limit is exclusive: 40,000 + 10,000 = 50,000 exceeds 49,152, so the first message
  // leaves alone, while 40,000 + 9,152 = 49,152 keeps both. With count limit 3, the third 10-byte
  // message sends 30 bytes and two more leave 20 waiting. A count limit of -1 becomes a huge
  // unsigned number that three messages cannot reach.
  const std::vector<SendRuleCase> cases = {
      {"defaults: forced start and end are one datagram each",
       0,
       5000,
       {{79, 1, 0}, {103, 1, 10}},
       {79, 103},
       0,
       2},
      {"defaults: unforced steps ride with the forced end",
       0,
       5000,
       {{79, 1, 0}, {100, 0, 1}, {100, 0, 2}, {103, 1, 3}},
       {79, 303},
       0,
       2},
      {"count limit 1: every message alone",
       1,
       0,
       {{50, 0, 0}, {60, 0, 0}, {70, 0, 0}},
       {50, 60, 70},
       0,
       3},
      {"time limit 1: every message alone",
       0,
       1,
       {{50, 0, 0}, {60, 0, 0}, {70, 0, 0}},
       {50, 60, 70},
       0,
       3},
      {"count 3, time 0: third sends three, fourth and fifth wait",
       3,
       0,
       {{10, 0, 0}, {10, 0, 0}, {10, 0, 0}, {10, 0, 0}, {10, 0, 0}},
       {30},
       20,
       1},
      {"count 3, time 0: sixth sends four to six",
       3,
       0,
       {{10, 0, 0}, {10, 0, 0}, {10, 0, 0}, {10, 0, 0}, {10, 0, 0}, {10, 0, 0}},
       {30, 30},
       0,
       2},
      {"a negative count limit, compared unsigned, never sends",
       -1,
       0,
       {{10, 0, 0}, {10, 0, 0}, {10, 0, 0}},
       {},
       30,
       0},
      {"time 5000: 4,999 ms after the reset waits", 0, 5000, {{10, 0, 4999}}, {}, 10, 0},
      {"time 5000: 5,000 ms sends the kept message with the new one",
       0,
       5000,
       {{10, 0, 4999}, {20, 0, 5000}},
       {30},
       0,
       1},
      {"time 5000: a clock that stepped back keeps", 0, 5000, {{10, 0, -60000}}, {}, 10, 0},
      {"40,000 + 10,000 pre-sends the 40,000",
       0,
       0,
       {{40000, 0, 0}, {10000, 0, 0}},
       {40000},
       10000,
       1},
      {"40,000 + 9,152 is not more than 49,152: no pre-send",
       0,
       0,
       {{40000, 0, 0}, {9152, 0, 0}},
       {},
       49152,
       0},
      {"a large first message never sends an empty datagram", 0, 0, {{50000, 0, 0}}, {}, 50000, 0},
      {"a forced message after a large kept one: pre-send, then itself",
       0,
       0,
       {{50000, 0, 0}, {100, 1, 0}},
       {50000, 100},
       0,
       2},
  };
  for (const SendRuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    UdpSettings settings = receiver_.settings(c.count_limit, c.time_limit);
    // The cases share one buffer, socket and receiver, so each starts from a reset buffer and ends
    // by draining what it sent.
    udp_reset_buffer(*buffer_, 0);
    std::string expected_stream;
    char fill = 'a';
    for (const Append& a : c.appends) {
      // A different letter for each message makes a swapped, lost or repeated message show up in
      // the stream comparison, which sizes alone could miss.
      const std::string m = message(static_cast<size_t>(a.length), fill++);
      expected_stream += m;
      // A message that is merely kept also returns 0, so this proves that no send failed, not that
      // one took place.
      EXPECT_EQ(udp_append(*buffer_, settings, reinterpret_cast<const uint8_t*>(m.data()), a.length,
                           a.force, 1, a.at_ms),
                0);
    }
    const std::vector<std::string> got = receiver_.drain();
    std::vector<size_t> sizes;
    std::string received_stream;
    for (const std::string& d : got) {
      sizes.push_back(d.size());
      received_stream += d;
    }
    EXPECT_EQ(sizes, c.datagram_sizes);
    EXPECT_EQ(buffer_->send_offset, c.offset_after);
    EXPECT_EQ(buffer_->flush_count, c.flush_count_after);
    // Messages leave whole and in order; what is kept is the tail of the sequence.
    EXPECT_EQ(received_stream, expected_stream.substr(0, received_stream.size()));
    // With the prefix check above, this shows that sent and kept bytes together are exactly the
    // appended sequence.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer_->bytes), buffer_->send_offset),
              expected_stream.substr(received_stream.size()));
  }
}

TEST_F(UdpWriterTest, SendResetsCountsAndTime) {
  const std::string m = message(10, 'x');
  const auto* bytes = reinterpret_cast<const uint8_t*>(m.data());
  EXPECT_EQ(udp_append(*buffer_, settings_, bytes, 10, 0, 1, 100), 0);
  EXPECT_EQ(buffer_->send_count, 1u);
  // Keeping a message leaves the time of the last send alone; otherwise steady small messages
  // would keep postponing the time limit.
  EXPECT_EQ(buffer_->last_flush_ms, 0);
  EXPECT_EQ(udp_append(*buffer_, settings_, bytes, 10, 1, 1, 200), 0);
  EXPECT_EQ(buffer_->send_count, 0u);
  EXPECT_EQ(buffer_->send_offset, 0u);
  EXPECT_EQ(buffer_->last_flush_ms, 200);
  // The time limit now counts from the send: 5,000 ms after it, not after the reset.
  EXPECT_EQ(udp_append(*buffer_, settings_, bytes, 10, 0, 1, 5100), 0);
  // 5,100 - 200 = 4,900 ms is under the limit, so the message stays. Measured from the reset at 0
  // it would be 5,100 ms and would have been sent.
  EXPECT_EQ(buffer_->send_offset, 10u);
  // The forced send carried both earlier messages in one datagram.
  EXPECT_EQ(receiver_.drain().size(), 1u);
}

TEST_F(UdpWriterTest, OversizedMessageIsLoggedAndEmptiesBuffer) {
  LogCapture log;
  // Larger than the largest IPv4 UDP payload: the socket refuses it.
  const std::string m = message(65508, 'z');
  // 65,535 less 20 bytes of IP header and 8 of UDP header leaves 65,507, so this message is one
  // byte too long for a datagram yet still fits the 65,536-byte buffer. The failure therefore
  // comes from the send itself.
  EXPECT_EQ(
      udp_append(*buffer_, settings_, reinterpret_cast<const uint8_t*>(m.data()), 65508, 1, 42, 0),
      -1);
  EXPECT_EQ(buffer_->send_offset, 0u);
  EXPECT_EQ(buffer_->send_count, 0u);
  EXPECT_EQ(buffer_->flush_count, 1u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "NC208 iid=42, Error Force send fd=" + std::to_string(udp_socket_handle()) +
                ", offset=65508, send_size=-1, error=" + std::to_string(EMSGSIZE));
  EXPECT_TRUE(receiver_.drain().empty());
}

TEST_F(UdpWriterTest, MessageLargerThanBufferIsDroppedNotCopied) {
  LogCapture log;
  // One byte more than the buffer holds, so this message must be refused before any copy, unlike
  // the 65,508-byte one.
  std::vector<uint8_t> m(kSendBufferSize + 1, 'q');
  EXPECT_EQ(udp_append(*buffer_, settings_, m.data(), static_cast<int32_t>(m.size()), 1, 3, 0), -1);
  EXPECT_EQ(buffer_->send_offset, 0u);
  EXPECT_EQ(buffer_->flush_count, 1u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("NC208 iid=3, Error Force send", 0), 0u);
  // A negative length must neither move the offset backwards nor pass as a huge size.
  EXPECT_EQ(udp_append(*buffer_, settings_, m.data(), -5, 1, 3, 0), -1);
  EXPECT_EQ(buffer_->send_offset, 0u);
}

TEST_F(UdpWriterTest, FailedSendsAreLoggedAndCountAsFlushed) {
  LogCapture log;
  // With the handle at -1, each later send fails with EBADF, which gives a repeatable failure
  // without network tricks.
  udp_close();
  const std::string small = message(79, 's');
  const auto* bytes = reinterpret_cast<const uint8_t*>(small.data());
  EXPECT_EQ(udp_append(*buffer_, settings_, bytes, 79, 1, 7, 0), -1);
  EXPECT_EQ(buffer_->flush_count, 1u);
  EXPECT_EQ(buffer_->send_offset, 0u);

  // A failed pre-send drops the kept bytes; the new message is kept and the call reports -1.
  const std::string big = message(40000, 'b');
  EXPECT_EQ(
      udp_append(*buffer_, settings_, reinterpret_cast<const uint8_t*>(big.data()), 40000, 0, 7, 0),
      0);
  // The first 40,000 bytes were only kept, hence 0. The second would make 80,000, past 49,152, so
  // a pre-send is tried on the closed socket.
  EXPECT_EQ(
      udp_append(*buffer_, settings_, reinterpret_cast<const uint8_t*>(big.data()), 40000, 0, 7, 0),
      -1);
  EXPECT_EQ(buffer_->send_offset, 40000u);
  // One for the forced send and one for the failed pre-send; the kept message has not been
  // attempted yet.
  EXPECT_EQ(buffer_->flush_count, 2u);

  const std::string ebadf = std::to_string(EBADF);
  ASSERT_EQ(log.lines().size(), 2u);
  // The code tells which rule was sending: NC208 for the forced send, NC206 for the pre-send. The
  // offset is the number of bytes lost.
  EXPECT_EQ(log.lines()[0],
            "NC208 iid=7, Error Force send fd=-1, offset=79, send_size=-1, error=" + ebadf);
  EXPECT_EQ(log.lines()[1],
            "NC206 iid=7, Error Pre send fd=-1, offset=40000, send_size=-1, error=" + ebadf);
}

TEST_F(UdpWriterTest, LeftoverIsSentOnceThenBufferIsReset) {
  const std::string m = message(30, 'k');
  const auto* bytes = reinterpret_cast<const uint8_t*>(m.data());
  EXPECT_EQ(udp_append(*buffer_, settings_, bytes, 30, 0, 1, 1), 0);
  EXPECT_EQ(udp_append(*buffer_, settings_, bytes, 30, 0, 1, 2), 0);
  // Neither append sent anything, so a nonzero count is planted here; the zero expected below can
  // then only come from the reset.
  buffer_->flush_count = 4;
  EXPECT_EQ(udp_send_leftover(*buffer_, 1, 77), 0);
  EXPECT_EQ(buffer_->send_offset, 0u);
  EXPECT_EQ(buffer_->send_count, 0u);
  EXPECT_EQ(buffer_->flush_count, 0u);  // the next request counts only its own sends
  EXPECT_EQ(buffer_->last_flush_ms, 77);
  EXPECT_EQ(udp_send_leftover(*buffer_, 1, 78), 0);  // nothing left: no empty datagram
  const std::vector<std::string> got = receiver_.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], m + m);
}

TEST(UdpOpenTest, HostMustBeDottedIpv4) {
  struct HostCase {
    char* host;
    int32_t result;
  };
  // Writable arrays, because net_udp_host is a plain char* and a string literal does not convert
  // to that.
  static char localhost[] = "localhost";
  // inet_addr reports a bad text with the all-ones value, which is also this address, so the two
  // cannot be told apart.
  static char broadcast[] = "255.255.255.255";
  static char empty[] = "";
  static char loopback[] = "127.0.0.1";
  static char short_form[] = "127.1";  // inet_addr accepts the classic short forms
  const HostCase cases[] = {
      {localhost, -1}, {broadcast, -1}, {empty, -1}, {nullptr, -1}, {loopback, 0}, {short_form, 0},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.host == nullptr ? "(null)" : c.host);
    LogCapture log;
    UdpSettings settings = default_udp_settings();
    settings.net_udp_host = c.host;
    EXPECT_EQ(udp_open(settings), c.result);
    // The socket is open either way; only the destination is unusable.
    EXPECT_GE(udp_socket_handle(), 0);
    if (c.result == 0) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      ASSERT_EQ(log.lines().size(), 1u);
      // iid=0 is the default txid of udp_open, which this call leaves out.
      EXPECT_EQ(log.lines()[0], "NC203-001 iid=0, inet_aton/inet_addr failed");
    }
    EXPECT_EQ(udp_close(), 0);
    EXPECT_EQ(udp_socket_handle(), -1);
  }
}

TEST(UdpOpenTest, PortUsesLow16Bits) {
  UdpTestReceiver receiver;
  UdpSettings settings = receiver.settings(0, 0);
  // Multiples of 65,536 touch only the bits above the low 16: port 40000 would become 236608,
  // whose low 16 bits are 40000 again.
  settings.net_udp_port = receiver.port() + 65536 * 3;
  ASSERT_EQ(udp_open(settings), 0);
  auto buffer = std::make_unique<SendBuffer>();
  udp_reset_buffer(*buffer, 0);
  const uint8_t byte = 9;
  EXPECT_EQ(udp_append(*buffer, settings, &byte, 1, 1, 0, 0), 0);
  EXPECT_EQ(receiver.drain().size(), 1u);
  udp_close();
}

TEST(LogLineTest, CutAt254Characters) {
  LogCapture log;
  const std::string long_text(400, 'x');
  // The full line would be 6 + 400 = 406 characters; 254 of them and the terminating NUL fill the
  // 255-byte buffer.
  log_line("NC999 %s", long_text.c_str());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].size(), 254u);
}

}  // namespace
}  // namespace php_noctil::core
