/*
 * Pins the binary encoding byte by byte: values go through DataOutputX, the result is compared
 * with hex literals, and DataInputX or the stand-alone converters read it back. Other cases feed
 * handwritten bytes to the reader to fix what happens at the edges, such as odd tags, negative
 * counts, lengths beyond the data and exhausted input. The reader runs over two kinds of source,
 * which differ at the end of the data: a buffer may complete a cut value with zeros, while a
 * connection that closes early raises ReadError. Several failure texts are compared literally, so
 * rewording a message breaks these tests. Reads must follow the order of the writes, since the
 * stream holds no type information.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/io/io_error.h"
#include "tessel/io/tcp_socket.h"
#include "tessel/testutil/hex.h"

namespace tessel::io {
namespace {

using testutil::Hex;

// The tag is the number of value bytes that follow, and the writer picks the smallest width that
// keeps the sign.
TEST(DataStreamTest, DecimalForms) {
  // 127 fits one byte, but 128 takes two, because 80 alone would read as -128. 549755813888 is
  // 2^39, one past the five-byte range, and goes straight to eight bytes.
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

// Tags outside the written set are not refused: the reader takes the next eight bytes as a Long,
// here 0x0102.
TEST(DataStreamTest, DecimalOddTagsReadEightBytes) {
  for (const char* tag : {"06", "07", "FF", "09"}) {
    const Bytes b = Hex(std::string(tag) + " 00 00 00 00 00 00 01 02");
    DataInputX in(b);
    EXPECT_EQ(in.ReadDecimal(), 0x0102) << tag;
  }
}

// Lengths up to 253 are their own prefix. The byte values above that are markers: FF is followed
// by a two-byte length and FE by a four-byte one, so 254 is written as FF 00 FE.
TEST(DataStreamTest, BlobPrefixes) {
  const std::vector<std::pair<size_t, std::string>> cases = {
      {0, "00"}, {253, "FD"}, {254, "FF 00 FE"}, {65535, "FF FF FF"}, {65536, "FE 00 01 00 00"}};
  for (const auto& [n, prefix] : cases) {
    const Bytes data(n, 0x5A);
    DataOutputX out;
    out.WriteBlob(data);
    const Bytes p = Hex(prefix);
    const Bytes b = out.ToByteArray();
    // This has to stop the test on a mismatch, because std::equal below reads p.size() bytes from
    // b without checking its end.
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
  // The same text takes a Blob prefix of one byte in the first form and a fixed two-byte length in
  // the second; empty texts are 00 and 00 00.
  EXPECT_EQ(out.ToByteArray(), Hex("03 61 62 63 00 03 61 62 63 00 00 00"));
  const Bytes b = out.ToByteArray();
  DataInputX in(b);
  EXPECT_EQ(in.ReadText(), "abc");
  EXPECT_EQ(in.ReadTextShortLength(), "abc");
  EXPECT_EQ(in.ReadText(), "");
  EXPECT_EQ(in.ReadTextShortLength(), "");
}

// The in-place form reads what ReadTextShortLength reads, reuses the target's room, zero-fills a
// text the end cuts short, and fails at an exhausted buffer without touching the target.
TEST(DataStreamTest, TextShortLengthIntoReusesTheTarget) {
  // Three texts: abc, an empty one, and one that announces five bytes but has only 78 79 behind
  // it.
  const Bytes b = Hex("00 03 61 62 63 00 00 00 05 78 79");
  DataInputX in(b);
  // The string starts longer than any text read into it, so an unchanged data pointer shows that
  // its storage was reused.
  std::string out(100, 'q');
  const char* room = out.data();
  in.ReadTextShortLengthInto(out);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(out.data(), room);
  in.ReadTextShortLengthInto(out);
  EXPECT_EQ(out, "");
  in.ReadTextShortLengthInto(out);
  // The length is given explicitly, because a plain literal would end at the first zero byte.
  EXPECT_EQ(out, std::string("xy\0\0\0", 5));
  for (const char* tail : {"", "00 02"}) {  // no length left; a length with no byte after it
    const Bytes t = Hex(tail);
    DataInputX at_end(t);
    out = "kept";
    EXPECT_THROW(at_end.ReadTextShortLengthInto(out), ReadError) << tail;
    // The target must be changed only once the text is sure to be read, so a failed read leaves
    // the previous value.
    EXPECT_EQ(out, "kept") << tail;
  }
}

TEST(DataStreamTest, ArraysAndFixedWidths) {
  DataOutputX out;
  out.WriteIntArray({});
  const int32_t one[] = {1};
  out.WriteIntArray(one);
  EXPECT_EQ(out.ToByteArray(), Hex("00 00 00 01 00 00 00 01"));

  DataOutputX w;
  // One past INT3_MAX_VALUE is written without an error; its low three bytes are 80 00 00, which
  // read back as -8388608.
  w.WriteInt3(8388608);
  w.WriteLong5(-2);
  w.WriteBool(true).WriteByte(2);
  const Bytes b = w.ToByteArray();
  EXPECT_EQ(b, Hex("80 00 00 FF FF FF FF FE 01 02"));
  DataInputX in(b);
  EXPECT_EQ(in.ReadInt3(), -8388608);
  EXPECT_EQ(in.ReadLong5(), -2);
  EXPECT_TRUE(in.ReadBool());
  // The byte 2 reads as false, so a nonzero byte is not enough to make a Bool true.
  EXPECT_FALSE(in.ReadBool());
}

TEST(DataStreamTest, ShortReadZeroFillsThenFails) {
  const Bytes b = Hex("12 34");
  DataInputX in(b);
  // Two of four bytes are there; the missing low-order ones count as zero. The next read finds
  // nothing at all and fails.
  EXPECT_EQ(in.ReadInt(), 0x12340000);
  try {
    in.ReadByte();
    FAIL() << "expected a read failure";
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "NC003-01 Read Error size=1, err=EOF, ");
  }
  // A request for zero bytes succeeds even on an exhausted buffer.
  EXPECT_TRUE(in.ReadBytes(0).empty());

  const Bytes blob = Hex("05 41 42");
  DataInputX bin(blob);
  EXPECT_EQ(bin.ReadBlob(), Hex("41 42 00 00 00"));
  // Available goes below zero after a zero-filled read: 3 bytes in the buffer less 1 + 5 requested
  // gives -3.
  EXPECT_EQ(bin.Available(), -3);
}

TEST(DataStreamTest, HugeAnnouncedLengthFailsWithoutAllocating) {
  // The first length is 2147483647 with two bytes behind it, far more than zero fill may cover.
  // The second, FF FF FF FF, is a signed Int and reads as -1.
  const Bytes b = Hex("FE 7F FF FF FF 01 02");
  DataInputX in(b);
  EXPECT_THROW(in.ReadBlob(), ReadError);
  const Bytes neg = Hex("FE FF FF FF FF");
  DataInputX nin(neg);
  EXPECT_THROW(nin.ReadBlob(), ReadError);
}

TEST(DataStreamTest, IntBytesLimit) {
  // Each input holds just the length. The failure names the limit instead of the end of the data,
  // so the length is checked before the body is read; 00 00 04 01 is 1025, one over the limit.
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

// Each call is one step past its bound: 65536 bytes against 65535, 32768 elements against 32767,
// and a part from 2 to 4 of a three-byte span.
TEST(DataStreamTest, WritersRefuseLengthsBeyondTheirPrefix) {
  DataOutputX out;
  EXPECT_THROW(out.WriteTextShortLength(std::string(65536, 'x')), WriteError);
  const std::vector<int32_t> big(32768, 0);
  EXPECT_THROW(out.WriteIntArray(big), WriteError);
  const Bytes three(3, 0);
  EXPECT_THROW(out.Write(three, 2, 2), WriteError);
  // The refusals come before the first byte is appended, so the writer is still empty.
  EXPECT_EQ(out.Size(), 0);
}

TEST(DataStreamTest, HeaderWrapsContent) {
  DataOutputX out;
  out.WriteByte(0xAB);
  out.WriteHeader(1, 2, 3, 4);
  // The header precedes content that was written earlier: two Bytes, two Longs, the Int length 1,
  // then AB.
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
    // The 11 bytes are written and the peer closed before the first read, so a single thread is
    // enough.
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
    // The Int and the text use up 10 of the 11 bytes, so the last read gets 1 of 4. The elapsed
    // figure counts bytes received, not time, and nothing is zero-filled.
    EXPECT_STREQ(e.what(), "NC003 Read Error size=4, left=3, elapsed=1, err=EOF,");
  }
}

TEST(DataStreamTest, Int3AndLong5SignExtend) {
  struct Case {
    int64_t written;
    std::string hex;
    int64_t read;
  };
  // Values outside the range keep just their low 24 bits: 0x1234567 loses its top digit, and
  // -8388609 ends in 7F FF FF and so turns into the largest positive value.
  const std::vector<Case> int3 = {
      {0, "00 00 00", 0},
      {1, "00 00 01", 1},
      {-1, "FF FF FF", -1},
      {INT3_MAX_VALUE, "7F FF FF", INT3_MAX_VALUE},
      {INT3_MIN_VALUE, "80 00 00", INT3_MIN_VALUE},
      {0x800000, "80 00 00", INT3_MIN_VALUE},  // high bits lost, bit 23 is the sign
      {0x1234567, "23 45 67", 0x234567},
      {-8388609, "7F FF FF", INT3_MAX_VALUE},
  };
  for (const auto& c : int3) {
    DataOutputX out;
    out.WriteInt3(static_cast<int32_t>(c.written));
    const Bytes b = out.ToByteArray();
    EXPECT_EQ(b, Hex(c.hex)) << c.written;
    DataInputX in(b);
    EXPECT_EQ(in.ReadInt3(), c.read) << c.written;
    // The converters must agree with the stream forms byte for byte, so each case goes through
    // both.
    EXPECT_EQ(ToInt3(b, 0), c.read) << c.written;
    EXPECT_EQ(ToBytesInt3(static_cast<int32_t>(c.written)), b);
  }
  // The same rule with 40 bits: 2^39 has only the sign bit set and reads as the minimum, while the
  // low 40 bits of INT64_MIN are all zero.
  const std::vector<Case> long5 = {
      {0, "00 00 00 00 00", 0},
      {-2, "FF FF FF FF FE", -2},
      {LONG5_MAX_VALUE, "7F FF FF FF FF", LONG5_MAX_VALUE},
      {LONG5_MIN_VALUE, "80 00 00 00 00", LONG5_MIN_VALUE},
      {549755813888LL, "80 00 00 00 00", LONG5_MIN_VALUE},
      {0x0102030405LL, "01 02 03 04 05", 0x0102030405LL},
      {INT64_MIN, "00 00 00 00 00", 0},
  };
  for (const auto& c : long5) {
    DataOutputX out;
    out.WriteLong5(c.written);
    const Bytes b = out.ToByteArray();
    EXPECT_EQ(b, Hex(c.hex)) << c.written;
    DataInputX in(b);
    EXPECT_EQ(in.ReadLong5(), c.read) << c.written;
    EXPECT_EQ(ToLong5(b, 0), c.read) << c.written;
    EXPECT_EQ(ToBytesLong5(c.written), b);
  }
}

TEST(DataStreamTest, FixedWidthForms) {
  DataOutputX out;
  out.WriteShort(-2).WriteUShort(65535).WriteInt(INT32_MIN).WriteLong(-1).WriteFloat(1.5f);
  out.WriteDouble(1.5).WriteBool(false);
  const Bytes b = out.ToByteArray();
  EXPECT_EQ(b, Hex("FF FE FF FF 80 00 00 00 FF FF FF FF FF FF FF FF 3F C0 00 00 "
                   "3F F8 00 00 00 00 00 00 00"));
  DataInputX in(b);
  EXPECT_EQ(in.ReadShort(), -2);
  EXPECT_EQ(in.ReadUnsignedShort(), 65535);
  // Written as INT32_MIN and read unsigned: the bytes are the same, and only the reader decides
  // how the top bit counts.
  EXPECT_EQ(in.ReadUnsignedInt(), 0x80000000u);
  EXPECT_EQ(in.ReadLong(), -1);
  EXPECT_EQ(in.ReadFloat(), 1.5f);
  EXPECT_EQ(in.ReadDouble(), 1.5);
  EXPECT_FALSE(in.ReadBool());
  EXPECT_EQ(in.Available(), 0);

  // NaN payloads travel as bit patterns, not as values.
  const uint32_t nan_bits = 0x7FC01234u;
  DataOutputX nan_out;
  nan_out.WriteFloat(std::bit_cast<float>(nan_bits));
  const Bytes nb = nan_out.ToByteArray();
  DataInputX nin(nb);
  // Compared as bits, because a NaN is not equal even to itself.
  EXPECT_EQ(std::bit_cast<uint32_t>(nin.ReadFloat()), nan_bits);
}

TEST(DataStreamTest, ArraysRoundTrip) {
  const std::vector<int16_t> shorts = {-32768, 0, 32767};
  const std::vector<int32_t> ints = {INT32_MIN, -1, INT32_MAX};
  const std::vector<int64_t> longs = {INT64_MIN, 0, INT64_MAX};
  const std::vector<float> floats = {-0.5f, 3.25f};
  const std::vector<double> doubles = {1e300, -2.0};
  // The 300-character text needs the longer Blob prefix, so the array mixes prefix widths.
  const std::vector<std::string> texts = {"", "ab", std::string(300, 'x')};
  DataOutputX out;
  out.WriteShortArray(shorts);
  out.WriteIntArray(ints);
  out.WriteLongArray(longs);
  out.WriteFloatArray(floats);
  out.WriteDoubleArray(doubles);
  out.WriteTextArray(texts);
  // The empty array comes last, so its two count bytes must be consumed for Available to end at 0.
  out.WriteShortArray({});
  const Bytes b = out.ToByteArray();
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), Hex("00 03 80 00 00 00 7F FF"));
  DataInputX in(b);
  EXPECT_EQ(in.ReadShortArray(), shorts);
  EXPECT_EQ(in.ReadIntArray(), ints);
  EXPECT_EQ(in.ReadLongArray(), longs);
  EXPECT_EQ(in.ReadFloatArray(), floats);
  EXPECT_EQ(in.ReadDoubleArray(), doubles);
  EXPECT_EQ(in.ReadTextArray(), texts);
  EXPECT_TRUE(in.ReadShortArray().empty());
  EXPECT_EQ(in.Available(), 0);

  // The largest count the Short prefix holds is written; one more is refused before any byte.
  const std::vector<int16_t> full(32767, 7);
  DataOutputX big;
  big.WriteShortArray(full);
  EXPECT_EQ(big.Size(), 2 + 2 * 32767);
  const std::vector<int16_t> over(32768, 7);
  EXPECT_THROW(big.WriteShortArray(over), WriteError);
  // The refused array leaves the 65536 bytes written before it untouched.
  EXPECT_EQ(big.Size(), 2 + 2 * 32767);
}

TEST(DataStreamTest, ArrayCountsReadBack) {
  struct Case {
    const char* hex;
    bool fails;
  };
  // Negative counts fail; a Short count of 0x8000 is negative, not 32768.
  const std::vector<Case> cases = {
      {"80 00", true}, {"FF FF 00 00", true}, {"00 00", false}, {"00 01 00 07", false}};
  for (const auto& c : cases) {
    const Bytes b = Hex(c.hex);
    DataInputX in(b);
    if (c.fails) {
      // FF FF 00 00 is a count of -1 with data behind it, so it fails for its sign and not for
      // lack of bytes.
      EXPECT_THROW(in.ReadShortArray(), ReadError) << c.hex;
    } else {
      EXPECT_NO_THROW(in.ReadShortArray()) << c.hex;
    }
  }

  // Count 3 as a Decimal, then -1 in one byte, 0x0100000002 in five and INT64_MAX in eight.
  const Bytes dec = Hex("01 03 01 FF 05 01 00 00 00 02 08 7F FF FF FF FF FF FF FF");
  DataInputX d64(dec);
  EXPECT_EQ(d64.ReadDecimalArray(), (std::vector<int64_t>{-1, 0x0100000002LL, INT64_MAX}));
  DataInputX d32(dec);
  // The Int variant keeps the low 32 bits: 0x0100000002 becomes 2, and INT64_MAX becomes -1.
  EXPECT_EQ(d32.ReadDecimalArrayInt(), (std::vector<int32_t>{-1, 2, -1}));
  // The Decimal 01 FE is a count of -2.
  const Bytes neg = Hex("01 FE 00");
  DataInputX dn(neg);
  EXPECT_THROW(dn.ReadDecimalArray(), ReadError);
  // A huge count over a short buffer stops at the end of the data.
  const Bytes huge = Hex("08 7F FF FF FF FF FF FF FF 00 00 00");
  DataInputX dh(huge);
  // The three zero bytes are three valid elements; the fourth finds the buffer exhausted.
  EXPECT_THROW(dh.ReadDecimalArray(), ReadError);
}

TEST(DataStreamTest, LengthPrefixedBytes) {
  DataOutputX out;
  const Bytes three = Hex("0A 0B 0C");
  out.WriteIntBytes(three).WriteShortBytes(three).WriteIntBytes({}).WriteShortBytes({});
  out.Write(three, 1, 2).WriteBytes(three);
  const Bytes b = out.ToByteArray();
  EXPECT_EQ(b, Hex("00 00 00 03 0A 0B 0C 00 03 0A 0B 0C 00 00 00 00 00 00 0B 0C 0A 0B 0C"));
  DataInputX in(b);
  EXPECT_EQ(in.ReadIntBytes(), three);
  EXPECT_EQ(in.ReadShortBytes(), three);
  EXPECT_TRUE(in.ReadIntBytes().empty());
  EXPECT_TRUE(in.ReadShortBytes().empty());
  // Write and WriteBytes add no prefix, so the reader must know the counts 2 and 3 from elsewhere.
  EXPECT_EQ(in.ReadBytes(2), Hex("0B 0C"));
  EXPECT_EQ(in.ReadBytes(3), three);

  // The ShortBytes count is unsigned: FF FF announces 65535 bytes.
  Bytes wide = Hex("FF FF");
  // Two prefix bytes and exactly the announced 65535, so the read ends at the buffer's end with no
  // zero fill.
  wide.resize(2 + 65535, 0x11);
  DataInputX win(wide);
  EXPECT_EQ(win.ReadShortBytes().size(), 65535u);
  EXPECT_EQ(win.Available(), 0);
  EXPECT_THROW(DataOutputX().WriteShortBytes(Bytes(65536, 0)), WriteError);
}

TEST(DataStreamTest, LittleEndianReaders) {
  const Bytes b = Hex("FE FF 78 56 34 12 FF FF FF FF 01 80");
  DataInputX in(b);
  EXPECT_EQ(in.ReadShortLittle(), -2);
  EXPECT_EQ(in.ReadIntLittle(), 0x12345678);
  EXPECT_EQ(in.ReadUintLittle(), 0xFFFFFFFFu);
  EXPECT_EQ(in.ReadUnsignedShortLittle(), 0x8001);
  EXPECT_EQ(ToShortLittle(b, 0), -2);
  EXPECT_EQ(ToIntLittle(b, 2), 0x12345678);
  EXPECT_EQ(ToUintLittle(b, 6), 0xFFFFFFFFu);
  // The same four bytes as the line before, now read signed.
  EXPECT_EQ(ToIntLittle(b, 6), -1);
}

TEST(DataStreamTest, ConvertersDecodeAndRefuseShortBuffers) {
  const Bytes b = Hex("01 02 03 04 05 06 07 08");
  // Offset 6 is the last one where two bytes still fit into eight.
  EXPECT_EQ(ToShort(b, 6), 0x0708);
  EXPECT_EQ(ToUShort(Hex("FF FE"), 0), 0xFFFE);
  EXPECT_EQ(ToInt(b, 4), 0x05060708);
  EXPECT_EQ(ToUint(Hex("FF FF FF FE"), 0), 0xFFFFFFFEu);
  EXPECT_EQ(ToLong(b, 0), 0x0102030405060708LL);
  EXPECT_EQ(ToFloat(ToBytesFloat(-2.5f), 0), -2.5f);
  EXPECT_EQ(ToDouble(ToBytesDouble(1e-300), 0), 1e-300);

  using Conv = std::function<void(std::span<const uint8_t>, size_t)>;
  // Each converter is paired with the number of bytes it needs, so one loop can try them all at
  // the edges of a buffer.
  const std::vector<std::pair<int, Conv>> convs = {
      {2, [](auto s, size_t p) { ToShort(s, p); }},
      {2, [](auto s, size_t p) { ToUShort(s, p); }},
      {3, [](auto s, size_t p) { ToInt3(s, p); }},
      {4, [](auto s, size_t p) { ToInt(s, p); }},
      {4, [](auto s, size_t p) { ToUint(s, p); }},
      {5, [](auto s, size_t p) { ToLong5(s, p); }},
      {8, [](auto s, size_t p) { ToLong(s, p); }},
      {4, [](auto s, size_t p) { ToFloat(s, p); }},
      {8, [](auto s, size_t p) { ToDouble(s, p); }},
      {2, [](auto s, size_t p) { ToShortLittle(s, p); }},
      {4, [](auto s, size_t p) { ToIntLittle(s, p); }},
      {4, [](auto s, size_t p) { ToUintLittle(s, p); }},
  };
  for (size_t i = 0; i < convs.size(); ++i) {
    const auto& [width, conv] = convs[i];
    const Bytes exact(static_cast<size_t>(width), 0);
    EXPECT_NO_THROW(conv(exact, 0)) << i;
    EXPECT_THROW(conv(Bytes(static_cast<size_t>(width) - 1, 0), 0), ReadError) << i;
    EXPECT_THROW(conv(exact, 1), ReadError) << i;
    // A check that adds the width to the offset would wrap around here: SIZE_MAX + 2 is 1, which
    // looks as if it fitted.
    EXPECT_THROW(conv(exact, SIZE_MAX), ReadError) << i;
    EXPECT_THROW(conv({}, 0), ReadError) << i;
  }
}

TEST(DataStreamTest, SetBytesWritesInPlace) {
  // The four values take 2, 3, 5 and 4 bytes and fill the 14 exactly, so a value of the wrong
  // width or offset would show in its neighbour.
  Bytes buf(14, 0);
  SetBytesShort(buf, 0, -2);
  SetBytesInt3(buf, 2, -1);
  SetBytesLong5(buf, 5, 0x0102030405LL);
  SetBytesInt(buf, 10, 0x0A0B0C0D);
  EXPECT_EQ(buf, Hex("FF FE FF FF FF 01 02 03 04 05 0A 0B 0C 0D"));
  // Eight bytes from offset 7 would end at 15, one past the buffer. The comparison below shows
  // that a refused write changes nothing.
  EXPECT_THROW(SetBytesLong(buf, 7, 1), WriteError);
  EXPECT_THROW(SetBytesInt(buf, SIZE_MAX, 1), WriteError);
  EXPECT_EQ(buf, Hex("FF FE FF FF FF 01 02 03 04 05 0A 0B 0C 0D"));
  const Bytes src = Hex("AA BB");
  // The returned span is the whole destination, not the copied part, so index 13 finds the second
  // source byte.
  EXPECT_EQ(SetBytes(buf, 12, src)[13], 0xBB);
  EXPECT_THROW(SetBytes(buf, 13, src), WriteError);
  EXPECT_EQ(ToBytesBool(true), Hex("01"));
  EXPECT_EQ(ToBytesShort(-2), Hex("FF FE"));
  EXPECT_EQ(ToBytesUShort(65535), Hex("FF FF"));
  EXPECT_EQ(ToBytesInt(-2), Hex("FF FF FF FE"));
  EXPECT_EQ(ToBytesLong(1), Hex("00 00 00 00 00 00 00 01"));
}

TEST(DataStreamTest, SecureHeaderWrapsContent) {
  DataOutputX out;
  out.WriteText("ab");
  out.WriteSecureHeader(7, 0xFE, -1, 0x01020304, -2);
  // 18 header bytes, the Int length 3, then the text with its own Blob prefix 02.
  EXPECT_EQ(out.ToByteArray(), Hex("07 FE FF FF FF FF FF FF FF FF 01 02 03 04 FF FF FF FE "
                                   "00 00 00 03 02 61 62"));
  // The frame reads back field by field, the body as IntBytes.
  const Bytes b = out.ToByteArray();
  DataInputX in(b);
  EXPECT_EQ(in.ReadByte(), 7);
  EXPECT_EQ(in.ReadByte(), 0xFE);
  EXPECT_EQ(in.ReadLong(), -1);
  EXPECT_EQ(in.ReadInt(), 0x01020304);
  EXPECT_EQ(in.ReadInt(), -2);
  EXPECT_EQ(in.ReadIntBytesLimit(8388608), Hex("02 61 62"));

  DataOutputX empty;
  empty.WriteOneWayHeader(1, 2, 3, 4);
  // With no content the frame is 18 header bytes and a four-byte length of 0.
  EXPECT_EQ(empty.Size(), 22);
  EXPECT_EQ(empty.ToByteArray().back(), 0);
}

TEST(DataStreamTest, ZeroFillIsBoundedBySlack) {
  // A read may announce up to the slack beyond what remains and still zero-fill; one byte more
  // fails as exhausted.
  struct Case {
    int64_t n;
    bool ok;
  };
  // With three bytes left, the slack is counted from those three: 3 + kZeroFillSlack passes and 4
  // + kZeroFillSlack does not.
  const std::vector<Case> cases = {
      {3, true}, {3 + kZeroFillSlack, true}, {4 + kZeroFillSlack, false}, {INT64_MAX, false}};
  for (const auto& c : cases) {
    const Bytes b = Hex("01 02 03");
    DataInputX in(b);
    if (c.ok) {
      const Bytes got = in.ReadBytes(c.n);
      EXPECT_EQ(static_cast<int64_t>(got.size()), c.n);
      // The real bytes come first; zero fill only extends them.
      EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), b);
    } else {
      try {
        in.ReadBytes(c.n);
        FAIL() << c.n;
      } catch (const ReadError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "NC003-01 Read Error size=" + std::to_string(c.n) + ", err=EOF, ");
      }
    }
    // Either way the buffer is used up.
    EXPECT_THROW(in.ReadByte(), ReadError) << c.n;
  }
  // Requested-byte counting never overflows, however large the requests.
  const Bytes b = Hex("01");
  DataInputX in(b);
  EXPECT_THROW(in.ReadBytes(INT64_MAX), ReadError);
  EXPECT_THROW(in.ReadBytes(INT64_MAX), ReadError);
  // Failed requests count as well. The sum of the two would overflow an int64, so the offset stops
  // at INT64_MAX.
  EXPECT_EQ(in.Offset(), INT64_MAX);
  EXPECT_THROW(in.ReadBytes(-1), ReadError);
}

// A connection that hands out its bytes in small pieces, then reports the peer's close.
class ChunkedConnection : public Connection {
 public:
  // The chunk must be at least 1, otherwise ReadSome would return 0 and make no progress.
  ChunkedConnection(Bytes data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  int64_t ReadSome(uint8_t* buf, size_t n, std::string* err) override {
    if (pos_ >= data_.size()) {
      *err = "EOF";
      return -1;
    }
    const size_t take = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return static_cast<int64_t>(take);
  }

 private:
  Bytes data_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(DataStreamTest, ConnectionReaderAssemblesPiecesAndBoundsBogusLengths) {
  DataOutputX out;
  out.WriteDecimal(-123456789).WriteText(std::string(1000, 'q')).WriteLong(42);
  // Pieces of three bytes split the five-byte Decimal, the text and its prefix, so the reader has
  // to join several pieces for one value.
  ChunkedConnection conn(out.ToByteArray(), 3);
  DataInputX in(&conn);
  EXPECT_EQ(in.ReadDecimal(), -123456789);
  EXPECT_EQ(in.ReadText(), std::string(1000, 'q'));
  EXPECT_EQ(in.ReadLong(), 42);
  EXPECT_EQ(in.Available(), 0);

  // A length of 2 GiB with 10 bytes behind it fails at the close, having received those bytes.
  Bytes bogus = Hex("7F FF FF FF");
  bogus.resize(14, 0x33);
  ChunkedConnection bc(bogus, 4);
  DataInputX bin(&bc);
  try {
    bin.ReadIntBytes();
    FAIL();
  } catch (const ReadError& e) {
    // The announced 2147483647 less the 10 bytes received leaves 2147483637.
    EXPECT_STREQ(e.what(),
                 "NC003 Read Error size=2147483647, left=2147483637, elapsed=10, "
                 "err=EOF,");
  }
}

TEST(DataStreamTest, BoundedBlobRefusesLengthsPastTheBuffer) {
  // Where ReadBlob would zero-fill, the bounded reads refuse a length beyond the bytes left; a
  // length read from a cut-short prefix reports no bytes left rather than a negative count.
  struct Case {
    const char* hex;
    const char* text;   // what a read that succeeds returns
    const char* error;  // or the failure text
  };
  // Prefixes longer than needed are accepted. In FE FF FF the four-byte length is cut after two
  // bytes and zero-filled to FF FF 00 00, which is -65536. The x is the label the caller passes
  // in.
  const std::vector<Case> cases = {
      {"00", "", nullptr},
      {"02 61 62", "ab", nullptr},
      {"FF 00 02 61 62", "ab", nullptr},
      {"FE 00 00 00 02 61 62", "ab", nullptr},
      {"03 61 62", nullptr, "x blob length 3 exceeds the 2 bytes left"},
      {"FF 00 03 61 62", nullptr, "x blob length 3 exceeds the 2 bytes left"},
      {"FE FF FF FF FF", nullptr, "x blob length -1 exceeds the 0 bytes left"},
      {"FE FF FF", nullptr, "x blob length -65536 exceeds the 0 bytes left"},
  };
  for (const auto& c : cases) {
    const Bytes b = Hex(c.hex);
    for (const bool text : {false, true}) {
      DataInputX in(b);
      try {
        const std::string got = text ? in.ReadTextBounded("x") : [&] {
          const Bytes blob = in.ReadBlobBounded("x");
          return std::string(blob.begin(), blob.end());
        }();
        // Exactly one of text and error is set in each case. A read that should have failed must
        // stop here, before got is compared with a null pointer.
        ASSERT_NE(c.text, nullptr) << c.hex << " read " << got;
        EXPECT_EQ(got, c.text) << c.hex;
        EXPECT_EQ(in.Available(), 0) << c.hex;
      } catch (const ReadError& e) {
        ASSERT_NE(c.error, nullptr) << c.hex << ": " << e.what();
        EXPECT_STREQ(e.what(), c.error) << c.hex;
      }
    }
  }
  // A connection reader has no bytes-left figure: it takes the bytes as they arrive.
  ChunkedConnection conn(Hex("03 61 62 63 02 64 65"), 1);
  DataInputX in(&conn);
  EXPECT_EQ(in.ReadBlobBounded("x"), Hex("61 62 63"));
  EXPECT_EQ(in.ReadTextBounded("x"), "de");
}

}  // namespace
}  // namespace tessel::io
