/*
 * Checks composite, extension and server info packs by turning them into bytes and back through
 * ToBytesPack and ToPack. Literal bytes fix the layouts, and comparing a second encoding with the
 * first shows that a read loses nothing that is written. Failure cases patch single bytes of a
 * valid encoding, so their offsets depend on the layouts staying as they are.
 */
#include "tessel/lang/pack/composite_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/extension_pack.h"
#include "tessel/lang/pack/log_sink_zip_pack.h"
#include "tessel/lang/pack/server_info_pack.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/lang/pack/zip_pack.h"
#include "tessel/lang/value/value.h"
#include "tessel/testutil/hex.h"

namespace tessel::pack {
namespace {

using testutil::ToHex;

TEST(CompositePackTest, HoldsPacksInOrderWithTheirOwnTypes) {
  CompositePack c;
  c.pack.push_back(std::make_unique<TextPack>());
  c.pack.push_back(std::make_unique<ZipPack>());
  const io::Bytes b = ToBytesPack(c);
  // Type, 13-byte header, then the count 00 02 and the first pack's type.
  EXPECT_EQ(ToHex(std::span(b).subspan(15, 4)), "00 02 07 00");
  PackPtr r = ToPack(b);
  const auto& got = static_cast<CompositePack&>(*r).pack;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->GetPackType(), PACK_TEXT);
  EXPECT_EQ(got[1]->GetPackType(), PACK_ZIP);
  EXPECT_EQ(ToBytesPack(*r), b);
}

TEST(CompositePackTest, EmptyIsTheHeaderAndACountOfZero) {
  CompositePack c;
  c.header = AbstractPack{5, 7, 0, 0, 1000};
  // 17 00 is the type 5888, and the last 00 00 is the pack count behind the header.
  EXPECT_EQ(ToHex(ToBytesPack(c)), "17 00 01 05 00 00 00 07 00 00 00 00 00 00 03 E8 00 00");
}

// n composites, each holding the next; the innermost is empty.
io::Bytes Nested(int n) {
  io::DataOutputX out;
  for (int i = 0; i < n; ++i) {
    out.WriteShort(PACK_COMPOSITE);
    AbstractPack{}.Write(out);
    // Nested(2) is a composite with count 1 followed by one with count 0; no closing bytes are
    // needed.
    out.WriteShort(i + 1 < n ? 1 : 0);
  }
  return out.Release();
}

TEST(CompositePackTest, NestingIsBoundedLikeValues) {
  EXPECT_NO_THROW(ToPack(Nested(value::kMaxValueNesting)));
  // The first kMaxValueNesting levels open normally and the one after them is refused.
  EXPECT_THROW(ToPack(Nested(value::kMaxValueNesting + 1)), io::ReadError);
  // The depth is released after a failure: a full-depth read still works afterwards.
  EXPECT_NO_THROW(ToPack(Nested(value::kMaxValueNesting)));
}

TEST(CompositePackTest, BadCountsAndAbsentMembers) {
  io::Bytes neg = Nested(1);
  // The innermost count is the last two bytes, high byte first, so this makes it FF 00, which is
  // -256.
  neg[neg.size() - 2] = 0xFF;  // count -1
  EXPECT_THROW(ToPack(neg), io::ReadError);

  io::Bytes more = Nested(1);
  more[more.size() - 1] = 3;  // three packs announced, none there
  EXPECT_THROW(ToPack(more), io::ReadError);

  CompositePack c;
  c.pack.push_back(nullptr);
  EXPECT_THROW(ToBytesPack(c), io::WriteError);
}

TEST(ExtensionPackTest, NewPackBytes) {
  ExtensionPack e;
  const io::Bytes b = ToBytesPack(e);
  // Offset 15 is the first byte behind type and header. The flag at offset 16 is 00, the next 00
  // is the empty Header, and 51 00 is an int map without entries.
  EXPECT_EQ(ToHex(std::span(b).subspan(15)), "00 00 00 51 00");
}

TEST(ExtensionPackTest, RoundTripAndFlagByte) {
  ExtensionPack e;
  e.IsProjectWide = true;
  e.Header->Put("cpu", 1);
  e.Header->Put("mem", -2);
  e.Value->PutLong(5, 50);
  io::Bytes b = ToBytesPack(e);
  // From offset 16: flag 01, entry count 2 as the Decimal 01 02, then 03 "cpu" with the Int 1. The
  // slice ends inside the second key, after 03 and "me".
  EXPECT_EQ(ToHex(std::span(b).subspan(15, 15)), "00 01 01 02 03 63 70 75 00 00 00 01 03 6D 65");
  PackPtr r = ToPack(b);
  auto& got = static_cast<ExtensionPack&>(*r);
  EXPECT_TRUE(got.IsProjectWide);
  EXPECT_EQ(got.Header->Get("mem"), -2);
  EXPECT_EQ(got.Header->KeyArray(), (std::vector<std::string>{"cpu", "mem"}));
  EXPECT_EQ(got.Value->GetLong(5), 50);
  EXPECT_EQ(ToBytesPack(got), b);

  b[16] = 2;  // IsProjectWide: only the byte 1 is true
  EXPECT_FALSE(static_cast<ExtensionPack&>(*ToPack(b)).IsProjectWide);
}

TEST(ExtensionPackTest, LastValueMustBeAnIntMap) {
  ExtensionPack e;
  io::Bytes b = ToBytesPack(e);
  // An empty map ends the pack with its code and a zero count, so the code is the second byte from
  // the end.
  b[b.size() - 2] = 0x50;  // a text-keyed map instead
  EXPECT_THROW(ToPack(b), io::ReadError);
}

TEST(ServerInfoPackTest, NoHeaderOnTheWire) {
  ServerInfoPack s;
  s.Version = 1;
  s.Port = 8080;
  // A new pack has a nonzero UpTime, so it is fixed here to make the bytes predictable. Host and
  // header get values to show that they add no bytes.
  s.UpTime = 0;
  s.ServerName = "web";
  s.Host = "h";
  s.header = AbstractPack{5, 7, 1, 1, 1000};
  const io::Bytes b = ToBytesPack(s);
  // Type 65 00, Version as Int3, Port, UpTime, KeepTime 10000, name, empty Attr.
  EXPECT_EQ(ToHex(b), "65 00 00 00 01 02 1F 90 00 02 27 10 03 77 65 62 50 00");
}

TEST(ServerInfoPackTest, RoundTripKeepsTheCarriedFields) {
  ServerInfoPack s;
  EXPECT_EQ(s.KeepTime, 10000);
  EXPECT_GT(s.UpTime, 0);
  s.Version = 3;
  s.Port = 443;
  s.ServerName = "name";
  s.Host = "not carried";
  s.Attr->PutString("k", "v");
  s.header.Oid = 9;
  const io::Bytes b = ToBytesPack(s);
  PackPtr r = ToPack(b);
  auto& got = static_cast<ServerInfoPack&>(*r);
  EXPECT_EQ(got.Version, 3);
  EXPECT_EQ(got.Port, 443);
  EXPECT_EQ(got.UpTime, s.UpTime);
  EXPECT_EQ(got.KeepTime, 10000);
  EXPECT_EQ(got.ServerName, "name");
  EXPECT_EQ(got.Attr->GetString("k"), "v");
  // Fields that are not carried come back with the defaults of a new pack.
  EXPECT_EQ(got.Host, "");
  EXPECT_EQ(got.header.Oid, 0);
  EXPECT_EQ(ToBytesPack(got), b);
}

TEST(ServerInfoPackTest, AbsentAttrAfterAReadRefusesToWrite) {
  ServerInfoPack s;
  io::Bytes b = ToBytesPack(s);
  // The read itself succeeds; the missing Attr shows up only when the pack is written again.
  b[b.size() - 2] = 0x46;  // Attr coded as a list: the reader leaves it absent
  PackPtr r = ToPack(b);
  EXPECT_EQ(static_cast<ServerInfoPack&>(*r).Attr, nullptr);
  EXPECT_THROW(ToBytesPack(*r), io::WriteError);
}

}  // namespace
}  // namespace tessel::pack
