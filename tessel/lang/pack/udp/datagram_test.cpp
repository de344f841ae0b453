/*
 * Tests the splitter alone on hand-built datagrams, then together with ToPack. Steps turns a whole
 * split into one short string, so that a table row can state the order, type and offset of
 * everything found. The other tests look at the fields of single messages and at how a body that
 * fails to decode leaves the split unharmed.
 */
#include "tessel/lang/pack/udp/datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/testutil/hex.h"
#include "tessel/testutil/udp_message.h"

namespace tessel::udp {
namespace {

using testutil::Concat;
using testutil::Hex;
using testutil::UdpBody;
using testutil::UdpMessage;

// What a split saw, as "<type>@<offset>" per message, "bad@<offset>" per bad length, and
// "tail@<offset>" for a short tail.
std::string Steps(const io::Bytes& datagram) {
  DatagramSplitter split(datagram);
  std::string out;
  UdpData m;
  for (;;) {
    // Taken before Next, which moves the offset past what it has read.
    const size_t at = split.Offset();
    const DatagramSplitter::Step step = split.Next(m);
    if (step == DatagramSplitter::Step::kEnd) break;
    if (!out.empty()) out += ' ';
    if (step == DatagramSplitter::Step::kShortTail) {
      out += "tail@" + std::to_string(at);
      EXPECT_EQ(split.Offset(), at);
      // Asking again must repeat the answer, since a tail is never consumed.
      EXPECT_EQ(split.Next(m), DatagramSplitter::Step::kShortTail) << "a tail ends the split";
      break;
    }
    out += (step == DatagramSplitter::Step::kMessage ? std::to_string(m.Type) : "bad") + "@" +
           std::to_string(at);
  }
  return out;
}

// A 9-byte header with any length field.
io::Bytes Header(uint8_t type, uint32_t len) {
  io::DataOutputX out;
  // The length is written as given, with no relation to what follows. The cast keeps the bits, so
  // 0xFFFFFFFF is read back as -1.
  out.WriteByte(type).WriteInt(10110).WriteInt(static_cast<int32_t>(len));
  return out.Release();
}

// A header and the 8 body bytes read as the transaction id.
io::Bytes Message8(uint8_t type, uint32_t len) {
  // Exactly 17 bytes, the least that Next accepts as a message. With len 8 the message is whole;
  // other values make the length disagree with the bytes that are there.
  return Concat({Header(type, len), Hex("11 22 33 44 55 66 77 88")});
}

TEST(DatagramTest, SplitRules) {
  const io::Bytes start =
      UdpMessage(TX_START, 10110, UdpBody(10110, {"h", "/u", "", "", "", "", "GET"}));
  const io::Bytes step = UdpMessage(TX_MSG, 10110, UdpBody(10110, {"t", "", "d"}));
  // The offset of whatever follows the start message, which the expected strings below need.
  const std::string s = std::to_string(start.size());
  struct Row {
    const char* name;
    io::Bytes datagram;
    std::string steps;
  };
  // The offsets can be followed by hand. In the last row 17 bytes leave 8 after the header; length
  // 9 is more than 8, so the message at 0 is bad, the split resumes at 9, and the 8 bytes left are
  // fewer than 17, giving "tail@9". With length 8 the same bytes are one message. An empty message
  // of 9 bytes at the end is likewise a tail, because the minimum counts the transaction id even
  // when the body has none.
  const Row rows[] = {
      {"empty datagram", {}, ""},
      {"17 bytes: a header and 8 body bytes", Message8(7, 8), "7@0"},
      {"16 bytes", io::Bytes(16, 0), "tail@0"},
      {"start then step, in order", Concat({start, step}), "1@0 11@" + s},
      {"second message cut short", Concat({start, io::Bytes(step.begin(), step.begin() + 16)}),
       "1@0 tail@" + s},
      // A message shorter than 17 bytes is read only when more bytes follow it.
      {"empty message with more after it", Concat({Header(30, 0), start}), "30@0 1@9"},
      {"empty message last", Concat({start, Header(30, 0)}), "1@0 tail@" + s},
      // A bad length fails its message; the split resumes 9 bytes after its start.
      {"length past the end", Concat({Header(1, 1000), step}), "bad@0 11@9"},
      {"negative length", Concat({Header(1, 0x80000000u), step}), "bad@0 11@9"},
      {"length -1", Concat({Header(1, 0xFFFFFFFFu), step}), "bad@0 11@9"},
      {"length INT32_MAX", Concat({Header(4, 0x7FFFFFFFu), step}), "bad@0 11@9"},
      {"length exactly the rest", Message8(4, 8), "4@0"},
      {"length one past the rest", Message8(4, 9), "bad@0 tail@9"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Steps(r.datagram), r.steps) << r.name;
  }
}

TEST(DatagramTest, MessageFieldsAreViewsIntoTheDatagram) {
  const io::Bytes body = UdpBody(10110, {"E", "boom"});
  const io::Bytes datagram = Concat({UdpMessage(TX_ERROR, 10110, body), Message8(0xFF, 8)});
  DatagramSplitter split(datagram);
  UdpData m;
  ASSERT_EQ(split.Next(m), DatagramSplitter::Step::kMessage);
  EXPECT_EQ(m.Type, TX_ERROR);
  EXPECT_EQ(m.Ver, 10110);
  EXPECT_EQ(m.Len, static_cast<int32_t>(body.size()));
  EXPECT_EQ(m.Txid, 1) << "the prefix's Txid";
  // Equal addresses prove that Data is a view and not a copy; the body begins right after the
  // 9-byte header.
  EXPECT_EQ(m.Data.data(), datagram.data() + 9);
  EXPECT_EQ(io::Bytes(m.Data.begin(), m.Data.end()), body);
  ASSERT_EQ(split.Next(m), DatagramSplitter::Step::kMessage);
  EXPECT_EQ(m.Type, 0xFF);
  // The 8 bytes of Message8 read in big-endian order.
  EXPECT_EQ(m.Txid, 0x1122334455667788);
  EXPECT_EQ(split.Next(m), DatagramSplitter::Step::kEnd);
  EXPECT_EQ(split.Offset(), datagram.size());

  // As a signed number 0xFFFFFFF0 is -16. The datagram has 17 bytes, so 8 remain after the header,
  // which is the upper bound in the text.
  const io::Bytes bad = Message8(2, 0xFFFFFFF0u);
  DatagramSplitter bad_split(bad);
  ASSERT_EQ(bad_split.Next(m), DatagramSplitter::Step::kBadLength);
  EXPECT_EQ(m.Len, -16);
  // m still held the view of an earlier message before this call, so Next has to clear it.
  EXPECT_TRUE(m.Data.empty());
  EXPECT_EQ(bad_split.BadLengthText(), "message length -16 outside 0..8");
}

// A message whose body ends before a text its version requires fails alone: the messages around
// it in the same datagram decode.
TEST(DatagramTest, ShortBodyFailsOnlyItsMessage) {
  const io::Bytes error_body = UdpBody(10110, {"E"});  // ErrorMessage missing
  const io::Bytes datagram =
      Concat({UdpMessage(TX_START, 10110, UdpBody(10110, {"h", "/u", "", "", "", "", "GET"})),
              UdpMessage(TX_ERROR, 10110, error_body),
              UdpMessage(TX_MSG, 10110, UdpBody(10110, {"t", "", "d"}))});
  DatagramSplitter split(datagram);
  UdpData m;
  std::vector<std::string> decoded;
  // The length of the middle message is correct for its short body, so the splitter reports all
  // three as kMessage and the loop goes on. The failure appears only in ToPack.
  while (split.Next(m) == DatagramSplitter::Step::kMessage) {
    try {
      UdpPackPtr pack = ToPack(m.Type, m.Ver, m.Data);
      decoded.push_back(std::to_string(pack->GetPackType()));
    } catch (const io::ReadError&) {
      decoded.push_back("failed");
    }
  }
  EXPECT_EQ(decoded, (std::vector<std::string>{"1", "failed", "11"}));
  // Each decoded pack goes out of scope within its try block, and the failed one must have been
  // given back by ToPack.
  EXPECT_EQ(LivePacks(), 0);
}

}  // namespace
}  // namespace tessel::udp
