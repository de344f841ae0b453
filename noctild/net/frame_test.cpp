/*
 * Pins the frame's byte layout, the round trip of extreme field values, and the request code and
 * fields at several cipher levels.
 */
#include "noctild/net/frame.h"

#include <gtest/gtest.h>

#include "tessel/testutil/hex.h"

namespace noctild::net {
namespace {

using tessel::testutil::Hex;

TEST(FrameTest, HeaderFieldsAreBigEndianBeforeThePayload) {
  EXPECT_EQ(EncodeFrame(0, 5, 7, 0x11223344, Hex("61 62 63")),
            Hex("01 00 0000000000000005 00000007 11223344 00000003 616263"));
  // An empty payload is a length of 0 and no bytes.
  EXPECT_EQ(EncodeFrame(NET_TIME_SYNC, -2, -1, 0, {}),
            Hex("01 FE FFFFFFFFFFFFFFFE FFFFFFFF 00000000 00000000"));
}

TEST(FrameTest, DecodeReadsBackEveryField) {
  // The negative values show that numbers written as unsigned bytes come back with their sign, and
  // 253 that the code is not read as a signed byte.
  const tessel::io::Bytes f = EncodeFrame(253, INT64_MIN, INT32_MIN, -7, Hex("00 01"));
  const FrameHeader h = DecodeFrameHeader(f.data());
  EXPECT_EQ(h.mark, kFrameMark);
  EXPECT_EQ(h.code, 253);
  EXPECT_EQ(h.pcode, INT64_MIN);
  EXPECT_EQ(h.oid, INT32_MIN);
  EXPECT_EQ(h.transfer_key, -7);
  EXPECT_EQ(h.length, 2);
}

TEST(FrameTest, KeyResetCodeAndKeyLengthFieldByCipherLevel) {
  struct Case {
    int32_t level;
    uint8_t code;
    int32_t field;
    int32_t auto_name_field;
  };
  // Level 5 shows the integer division: 5 / 8 is 0, so only the leading 0x01 remains. Level 0
  // shares its code but has a field of plain 0.
  for (const Case& c :
       {Case{128, NET_KEY_RESET, 0, 0x01100000}, Case{192, NET_KEY_EXTENSION, 0x01180000, 0},
        Case{256, NET_KEY_EXTENSION, 0x01200000, 0}, Case{0, NET_KEY_EXTENSION, 0, 0},
        Case{5, NET_KEY_EXTENSION, 0x01000000, 0}}) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(KeyResetCode(c.level), c.code);
    EXPECT_EQ(KeyResetField(c.level), c.field);
    EXPECT_EQ(AutoNameField(c.level), c.auto_name_field);
  }
}

}  // namespace
}  // namespace noctild::net
