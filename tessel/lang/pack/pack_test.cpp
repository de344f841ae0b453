/*
 * Pins down the common header, the padding and rollback of the byte functions, and the factory's
 * lookups. Header cases compare exact bytes and then read them back. Two small packs defined here
 * stand in for real types: one has a body of chosen length to reach exact totals, the other throws
 * after its header is written. The factory tests run over the real type table.
 */
#include "tessel/lang/pack/pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/pack_table.h"
#include "tessel/testutil/hex.h"

namespace tessel::pack {
namespace {

using testutil::Hex;

// A pack with a body of a chosen number of bytes after the header, for the padding rules.
class FillerPack : public HeaderPack {
 public:
  explicit FillerPack(size_t body) : body_(body) {}
  // Number 1 has no row in the type table, so this pack can be written but ToPack cannot read it
  // back.
  int16_t GetPackType() const override { return 1; }
  void Read(io::DataInputX& in) override {
    header.Read(in);
    // The body length is not on the wire; a reader must be constructed with the length the writer
    // used.
    in.ReadBytes(static_cast<int64_t>(body_));
  }
  void Write(io::DataOutputX& out) override {
    header.Write(out);
    // Filled with a byte other than 0 so that body and zero padding can be told apart.
    out.WriteBytes(io::Bytes(body_, 0xAA));
  }

 private:
  size_t body_;
};

TEST(PackHeaderTest, ShortAndExtendedForms) {
  struct Case {
    int64_t pcode;
    int32_t okind, onode;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {5, 0, 0, "01 05 00 00 00 07 00 00 00 00 00 00 03 E8"},
      {5, 3, 0, "09 01 05 00 00 00 07 00 00 00 03 00 00 00 00 00 00 00 00 00 00 03 E8"},
      {5, 0, 1, "09 01 05 00 00 00 07 00 00 00 00 00 00 00 01 00 00 00 00 00 00 03 E8"},
      // A project code of 2^40 takes an 8-byte Decimal, so the short form starts with 08.
      {int64_t{1} << 40, 0, 0, "08 00 00 01 00 00 00 00 00 00 00 00 07 00 00 00 00 00 00 03 E8"},
      {int64_t{1} << 40, 3, 0,
       "09 08 00 00 01 00 00 00 00 00 00 00 00 07 00 00 00 03 00 00 00 00 00 00 00 00 00 00 03 E8"},
  };
  for (const auto& c : cases) {
    AbstractPack h{c.pcode, 7, c.okind, c.onode, 1000};
    io::DataOutputX out;
    h.Write(out);
    EXPECT_EQ(out.ToByteArray(), Hex(c.hex)) << c.pcode << "," << c.okind << "," << c.onode;
    const io::Bytes b = out.ToByteArray();
    io::DataInputX in(b);
    AbstractPack r;
    r.Read(in);
    EXPECT_EQ(r.Pcode, c.pcode);
    EXPECT_EQ(r.Oid, 7);
    EXPECT_EQ(r.Okind, c.okind);
    EXPECT_EQ(r.Onode, c.onode);
    EXPECT_EQ(r.Time, 1000);
    // Nothing may be left over: a wrong choice of form would misplace the fields that follow.
    EXPECT_EQ(in.Available(), 0);
  }
}

// A Pcode of 0 takes only its length byte, so the header is 1 + 4 + 8 = 13 bytes.
TEST(PackHeaderTest, ZeroPcodeIsThirteenBytesAndShortFormKeepsKindAndNode) {
  AbstractPack h{0, 1, 0, 0, 2};
  io::DataOutputX out;
  h.Write(out);
  EXPECT_EQ(out.Size(), 13);
  const io::Bytes b = out.ToByteArray();
  io::DataInputX in(b);
  // 44 and 55 are set beforehand, since with zeros a reset could not be told from values left
  // alone.
  AbstractPack r{0, 0, 44, 55, 0};
  r.Read(in);
  EXPECT_EQ(r.Okind, 44);
  EXPECT_EQ(r.Onode, 55);
}

// The writer only emits 9, but the reader tests for more than 8, so other high markers are read
// the same way.
TEST(PackHeaderTest, AnyMarkerAboveEightIsTheExtendedForm) {
  for (const char* marker : {"0A", "FF"}) {
    const io::Bytes b = Hex(std::string(marker) +
                            " 01 05 00 00 00 07 00 00 00 03 00 00 00 04 00 00 00 00 00 00 00 09");
    io::DataInputX in(b);
    AbstractPack r;
    r.Read(in);
    EXPECT_EQ(r.Pcode, 5);
    EXPECT_EQ(r.Okind, 3);
    EXPECT_EQ(r.Onode, 4);
    EXPECT_EQ(r.Time, 9);
  }
}

TEST(PackHeaderTest, ToStringText) {
  AbstractPack h{5, 7, 0, 0, 1000};
  EXPECT_EQ(h.ToString(), "\nPcode= 5 ,Oid= 7 ,Okind= 0 ,ONode= 0 ,Time= 1000\n");
}

TEST(PackBytesTest, EcbPadding) {
  // Short type (2) + 13-byte header leaves the body to reach the total.
  struct Case {
    size_t total;
    int block;
    size_t padded;
  };
  const std::vector<Case> cases = {
      {32, 16, 32}, {33, 16, 48}, {20, 0, 20}, {20, -8, 20}, {21, 1, 21}};
  for (const auto& c : cases) {
    // Takes off the 15 fixed bytes: a total of 33 needs a body of 18, and padding to blocks of 16
    // then gives 48.
    FillerPack p(c.total - 15);
    const io::Bytes b = ToBytesPackECB(p, c.block);
    ASSERT_EQ(b.size(), c.padded) << c.total << "/" << c.block;
    for (size_t i = c.total; i < b.size(); ++i) EXPECT_EQ(b[i], 0);
  }
}

// A pack whose body fails half way, like one with a count beyond its prefix.
class FailingPack : public HeaderPack {
 public:
  int16_t GetPackType() const override { return 2; }
  void Read(io::DataInputX&) override {}
  void Write(io::DataOutputX& out) override {
    // Puts bytes in the writer before the throw, so WritePack has both the type number and a
    // header to take back.
    header.Write(out);
    throw io::WriteError("count beyond its prefix");
  }
};

TEST(PackBytesTest, FailedWriteLeavesTheBatchAsItWas) {
  io::DataOutputX batch;
  FillerPack first(3);
  WritePack(batch, first);
  const io::Bytes before = batch.ToByteArray();
  FailingPack bad;
  EXPECT_THROW(WritePack(batch, bad), io::WriteError);
  EXPECT_EQ(batch.ToByteArray(), before);
  FillerPack second(1);
  WritePack(batch, second);
  // Type 2, header 13 and body 1 make 16 bytes, placed directly behind the first pack.
  EXPECT_EQ(batch.Size(), static_cast<int64_t>(before.size()) + 16);
}

TEST(PackFactoryTest, NamesAndUnbuiltTypes) {
  EXPECT_EQ(GetPackTypeString(PACK_ADDIN_COUNT), "AddinCountPack");
  EXPECT_EQ(GetPackTypeString(TAG_LOG), "Unknown");
  EXPECT_EQ(GetPackTypeString(PACK_SERVERINFO), "Unknown");
  EXPECT_EQ(GetPackTypeString(PACK_LOGSINK_ZIP), "LogsinkZipPack");
  EXPECT_EQ(GetPackTypeString(12345), "Unknown");
  for (int16_t t : {PACK_PROFILE_STEP_SPLIT, PACK_STAT_SERVICE_1, PACK_STAT_GENERAL_1,
                    PACK_ADDIN_COUNT, int16_t{1}}) {
    EXPECT_EQ(CreatePack(t), nullptr) << t;
    io::DataOutputX out;
    out.WriteShort(t);
    // Enough zeros for a header, so that the error comes from the type and not from input running
    // out.
    out.WriteBytes(io::Bytes(32, 0));
    EXPECT_THROW(ToPack(out.View()), io::ReadError) << t;
  }
}

// A row whose number differs from its class would write packs under one number and build them
// under another.
TEST(PackFactoryTest, EveryBuiltTypeReportsItsNumber) {
  for (const auto& row : PackTable()) {
    if (!row.create) continue;
    PackPtr p = CreatePack(row.type);
    ASSERT_NE(p, nullptr) << row.type;
    EXPECT_EQ(p->GetPackType(), row.type);
  }
}

}  // namespace
}  // namespace tessel::pack
