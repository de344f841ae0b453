#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/io/io_error.h"
#include "tessel/io/tcp_socket.h"

namespace tessel::io {
namespace {

Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(DataStreamTest, DecimalForms) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "00"},
      {1, "01 01"},
      {-1, "01 FF"},
      {127, "01 7F"},
      {128, "02 00 80"},
      {255, "02 00 FF"},
      {-129, "02 FF 7F"},
      {32768, "03 00 80 00"},
      {8388608, "04 00 80 00 00"},
      {2147483648LL, "05 00 80 00 00 00"},
      {-2147483649LL, "05 FF 7F FF FF FF"},
      {549755813888LL, "08 00 00 00 80 00 00 00 00"},
      {INT64_MIN, "08 80 00 00 00 00 00 00 00"},
  };
  for (const auto& [v, hex] : cases) {
    DataOutputX out;
    out.WriteDecimal(v);
    EXPECT_EQ(out.ToByteArray(), Hex(hex)) << v;
    const Bytes b = out.ToByteArray();
    DataInputX in(b);
    EXPECT_EQ(in.ReadDecimal(), v);
  }
}

TEST(DataStreamTest, DecimalOddTagsReadEightBytes) {
  for (const char* tag : {"06", "07", "FF", "09"}) {
    const Bytes b = Hex(std::string(tag) + " 00 00 00 00 00 00 01 02");
    DataInputX in(b);
    EXPECT_EQ(in.ReadDecimal(), 0x0102) << tag;
  }
}

TEST(DataStreamTest, BlobPrefixes) {
  const std::vector<std::pair<size_t, std::string>> cases = {
      {0, "00"}, {253, "FD"}, {254, "FF 00 FE"}, {65535, "FF FF FF"}, {65536, "FE 00 01 00 00"}};
  for (const auto& [n, prefix] : cases) {
    const Bytes data(n, 0x5A);
    DataOutputX out;
    out.WriteBlob(data);
    const Bytes p = Hex(prefix);
    const Bytes b = out.ToByteArray();
    ASSERT_EQ(b.size(), p.size() + n) << n;
    EXPECT_TRUE(std::equal(p.begin(), p.end(), b.begin())) << n;
    DataInputX in(b);
    EXPECT_EQ(in.ReadBlob(), data);
    EXPECT_EQ(in.Available(), 0);
  }
}

TEST(DataStreamTest, TextForms) {
  DataOutputX out;
  out.WriteText("abc");
  out.WriteTextShortLength("abc");
  out.WriteText("");
  out.WriteTextShortLength("");
  EXPECT_EQ(out.ToByteArray(), Hex("03 61 62 63 00 03 61 62 63 00 00 00"));
  const Bytes b = out.ToByteArray();
  DataInputX in(b);
  EXPECT_EQ(in.ReadText(), "abc");
  EXPECT_EQ(in.ReadTextShortLength(), "abc");
  EXPECT_EQ(in.ReadText(), "");
  EXPECT_EQ(in.ReadTextShortLength(), "");
}

TEST(DataStreamTest, ArraysAndFixedWidths) {
  DataOutputX out;
  out.WriteIntArray({});
  const int32_t one[] = {1};
  out.WriteIntArray(one);
  EXPECT_EQ(out.ToByteArray(), Hex("00 00 00 01 00 00 00 01"));

  DataOutputX w;
  w.WriteInt3(8388608);
  w.WriteLong5(-2);
  w.WriteBool(true).WriteByte(2);
  const Bytes b = w.ToByteArray();
  EXPECT_EQ(b, Hex("80 00 00 FF FF FF FF FE 01 02"));
  DataInputX in(b);
  EXPECT_EQ(in.ReadInt3(), -8388608);
  EXPECT_EQ(in.ReadLong5(), -2);
  EXPECT_TRUE(in.ReadBool());
  EXPECT_FALSE(in.ReadBool());
}

TEST(DataStreamTest, ShortReadZeroFillsThenFails) {
  const Bytes b = Hex("12 34");
  DataInputX in(b);
  EXPECT_EQ(in.ReadInt(), 0x12340000);
  try {
    in.ReadByte();
    FAIL() << "expected a read failure";
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "NC003-01 Read Error size=1, err=EOF, ");
  }
  EXPECT_TRUE(in.ReadBytes(0).empty());

  const Bytes blob = Hex("05 41 42");
  DataInputX bin(blob);
  EXPECT_EQ(bin.ReadBlob(), Hex("41 42 00 00 00"));
  EXPECT_EQ(bin.Available(), -3);
}

TEST(DataStreamTest, HugeAnnouncedLengthFailsWithoutAllocating) {
  const Bytes b = Hex("FE 7F FF FF FF 01 02");
  DataInputX in(b);
  EXPECT_THROW(in.ReadBlob(), ReadError);
  const Bytes neg = Hex("FE FF FF FF FF");
  DataInputX nin(neg);
  EXPECT_THROW(nin.ReadBlob(), ReadError);
}

TEST(DataStreamTest, IntBytesLimit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"00 00 04 01", "read byte is overflowed max:1024 len: 1025"},
      {"FF FF FF FF", "read byte is overflowed max:1024 len: -1"},
  };
  for (const auto& [hex, text] : cases) {
    const Bytes b = Hex(hex);
    DataInputX in(b);
    try {
      in.ReadIntBytesLimit(1024);
      FAIL() << hex;
    } catch (const ReadError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

TEST(DataStreamTest, AvailableCountsRequestedBytes) {
  const Bytes b(10, 0);
  DataInputX in(b);
  EXPECT_EQ(in.Available(), 10);
  in.ReadInt();
  EXPECT_EQ(in.Available(), 6);
}

TEST(DataStreamTest, WritersRefuseLengthsBeyondTheirPrefix) {
  DataOutputX out;
  EXPECT_THROW(out.WriteTextShortLength(std::string(65536, 'x')), WriteError);
  const std::vector<int32_t> big(32768, 0);
  EXPECT_THROW(out.WriteIntArray(big), WriteError);
  const Bytes three(3, 0);
  EXPECT_THROW(out.Write(three, 2, 2), WriteError);
  EXPECT_EQ(out.Size(), 0);
}

TEST(DataStreamTest, HeaderWrapsContent) {
  DataOutputX out;
  out.WriteByte(0xAB);
  out.WriteHeader(1, 2, 3, 4);
  EXPECT_EQ(out.ToByteArray(),
            Hex("01 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 04 00 00 00 01 AB"));
}

TEST(DataStreamTest, ConnectionReaderReportsBrokenConnection) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  TcpSocket reader(sv[0]);
  {
    DataOutputX out;
    out.WriteInt(7).WriteText("hello").WriteByte(1);
    const Bytes b = out.ToByteArray();
    ASSERT_EQ(write(sv[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
    close(sv[1]);
  }
  DataInputX in(&reader);
  EXPECT_EQ(in.ReadInt(), 7);
  EXPECT_EQ(in.ReadText(), "hello");
  try {
    in.ReadInt();
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "NC003 Read Error size=4, left=3, elapsed=1, err=EOF,");
  }
}

}  // namespace
}  // namespace tessel::io
