#include "noctild/net/pack_encoder.h"

#include <gtest/gtest.h>

#include "tessel/lang/pack/param_pack.h"

namespace noctild::net {
namespace {

std::unique_ptr<tessel::pack::ParamPack> Pack() {
  auto p = std::make_unique<tessel::pack::ParamPack>();
  p->Id = 42;
  p->header.Pcode = 5;
  p->PutString("text", "an odd length");
  return p;
}

Connection At(int32_t level, int32_t hide_key = 0x12345678) {
  Connection c;
  auto keys = std::make_shared<secure::SessionKeys>();
  keys->transfer_key = 9;
  const tessel::io::Bytes key = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  keys->cypher = crypto::NewCypher(key, hide_key, level);
  c.keys = keys;
  c.cypher_level = level;
  return c;
}

// What the receiving end does to a payload of a code: the inverse of the protection.
tessel::io::Bytes Unprotect(const Connection& c, uint8_t code, tessel::io::Bytes b) {
  if (c.cypher_level == 0) return b;
  if ((code & 3) == NET_SECURE_HIDE) c.keys->cypher->Hide(b);
  if ((code & 3) == NET_SECURE_CYPHER) b = *c.keys->cypher->Decrypt(b);
  return b;
}

TEST(PackEncoderTest, ProtectionFollowsTheCodesLowBitsAndTheConnectionsLevel) {
  struct Case {
    int32_t level;
    uint8_t code;
    const char* text;
    size_t pad_unit;  // the payload is a multiple of it (0: exactly the pack bytes)
    bool changed;     // the bytes on the wire differ from the pack bytes
  };
  const tessel::io::Bytes plain = tessel::pack::ToBytesPack(*Pack());
  ASSERT_NE(plain.size() % 16, 0u);
  // One scratch for every case: no case may see bytes a longer payload before it left behind.
  tessel::io::Bytes scratch;
  for (const Case& c : {
           Case{0, NET_SECURE_CYPHER, "Send NET_NORMAL ", 0, false},
           Case{0, NET_SECURE_HIDE, "Send NET_NORMAL ", 0, false},
           Case{128, NET_PLAIN, "Send Default ", 0, false},
           Case{128, 3, "Send Default ", 0, false},
           Case{128, NET_SECURE_HIDE, "Send NET_SECURE_HIDE ", 0, true},
           Case{128, NET_SECURE_CYPHER, "Send NET_SECURE_CYPHER ", 16, true},
           Case{128, 6, "Send NET_SECURE_CYPHER ", 16, true},  // only the low two bits count
           Case{192, NET_SECURE_CYPHER, "Send NET_SECURE_CYPHER ", 48, true},
           Case{256, NET_SECURE_CYPHER, "Send NET_SECURE_CYPHER ", 32, true},
           // Below 8 bits a key has no byte: nothing is padded or changed, and nothing divides
           // by the empty block.
           Case{5, NET_SECURE_CYPHER, "Send NET_SECURE_CYPHER ", 0, false},
           Case{5, NET_SECURE_HIDE, "Send NET_SECURE_HIDE ", 0, false},
       }) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " code " << int{c.code});
    const Connection conn = At(c.level);
    const std::optional<EncodedPayload> e = EncodePayload(*Pack(), c.code, conn, scratch);
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->debug_text, c.text);
    const tessel::io::Bytes wire(e->bytes.begin(), e->bytes.end());
    EXPECT_EQ(wire != plain && wire.size() >= plain.size(), c.changed);
    if (c.pad_unit == 0) {
      EXPECT_EQ(wire.size(), plain.size());
    } else {
      EXPECT_EQ(wire.size() % c.pad_unit, 0u);
      EXPECT_LT(wire.size() - plain.size(), c.pad_unit);
    }
    tessel::io::Bytes back = Unprotect(conn, c.code, wire);
    EXPECT_TRUE(std::all_of(back.begin() + static_cast<ptrdiff_t>(plain.size()), back.end(),
                            [](uint8_t b) { return b == 0; }));
    back.resize(plain.size());
    EXPECT_EQ(back, plain);
  }
}

TEST(PackEncoderTest, APackThatCannotBeWrittenRaisesBeforeAnyByte) {
  auto p = Pack();
  p->Put("absent", nullptr);
  tessel::io::Bytes scratch;
  EXPECT_THROW(EncodePayload(*p, NET_SECURE_HIDE, At(128), scratch), tessel::io::WriteError);
}

}  // namespace
}  // namespace noctild::net
