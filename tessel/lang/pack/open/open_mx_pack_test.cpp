/*
 * Checks the bytes and text of single samples and labels, then the packs that hold lists of
 * samples or help texts. The round trips fill a pack through SetRecords, pass it through
 * pack::ToBytesPack and pack::ToPack, and call GetUnpack on the result. Other tests set the block
 * or the list directly to reach states that SetRecords does not produce, such as a list without a
 * block or a block cut short.
 */
#include "tessel/lang/pack/open/open_mx_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/testutil/hex.h"
#include "tessel/util/compressutil/compressutil.h"
#include "tessel/util/hash/hash.h"

namespace tessel::open {
namespace {

using testutil::Hex;
using testutil::ToHex;

using pack::PackPtr;

io::Bytes Bytes(const OpenMx& m) {
  io::DataOutputX out;
  m.Write(out);
  return out.Release();
}

TEST(OpenMxTest, SampleBytes) {
  OpenMx m;
  m.Metric = "m";
  const io::Bytes b = Bytes(m);
  // Three bytes for the one-letter metric, one for the label count, eight each for time and value:
  // 20, the size the block tests rely on.
  EXPECT_EQ(b.size(), 20u);
  EXPECT_EQ(ToHex(b), "00 01 6D 00 " + ToHex(io::Bytes(16, 0)));

  m.AddLabel("k", "v");
  m.timestamp = 1;
  m.SetVal(1.5);
  EXPECT_EQ(ToHex(Bytes(m)),
            "00 01 6D 01 01 6B 01 76 00 00 00 00 00 00 00 01 3F F8 00 00 00 00 00 00");
}

TEST(OpenMxTest, ReadWithNoLabelsKeepsTheHeldOnes) {
  OpenMx src;
  src.Metric = "x";
  const io::Bytes plain = Bytes(src);
  src.AddLabel("a", "1");
  src.AddLabel("b", "2");
  src.timestamp = 946684800005;
  src.val = 2.5;
  const io::Bytes labelled = Bytes(src);

  OpenMx m;
  m.AddLabel("own", "label");
  io::DataInputX in(plain);
  m.Read(in);
  ASSERT_TRUE(m.label);
  ASSERT_EQ(m.label->size(), 1u);
  EXPECT_EQ((*m.label)[0].Key, "own");

  io::DataInputX in2(labelled);
  // A record that has labels replaces the held list: two remain, not three with the earlier "own".
  m.Read(in2);
  ASSERT_EQ(m.label->size(), 2u);
  EXPECT_EQ((*m.label)[1].String(), "b=2");
  EXPECT_EQ(m.String(), "OpenMx [x label:[a=1,b=2,] 20000101 00:00:00.05 value: 2.500000");
}

// A received sample time past the calendar's last day: its text shows the number, not a throw.
TEST(OpenMxTest, TextOfATimePastTheCalendar) {
  PackPtr read = pack::ToPack(Hex("160300000100000000000008e5682f003d00000100000005"));
  auto& p = dynamic_cast<OpenMxPack&>(*read);
  const OpenMxPack::Records& records = p.GetUnpack();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_GE(records[0].timestamp, int64_t{4102444800000});
  std::string text;
  ASSERT_NO_THROW(text = records[0].String());
  EXPECT_NE(text.find(" " + std::to_string(records[0].timestamp) + " value: "), std::string::npos)
      << text;
}

TEST(OpenMxTest, MoreLabelsThanACountByteAreRefused) {
  OpenMx m;
  for (int i = 0; i < 255; ++i) m.AddLabel("k", "v");
  EXPECT_NO_THROW(Bytes(m));
  m.AddLabel("k", "v");
  EXPECT_THROW(Bytes(m), io::WriteError);
}

// An id is the key's hash xor the value's hash, so two equal texts cancel out to 0; ID() stores
// its result in _id_.
TEST(LabelTest, IdIsCachedAndZeroIsRecomputed) {
  struct Case {
    const char* key;
    const char* value;
    int32_t id;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"a", "a", 0},
      {"k", "v", 1661365465},
  };
  for (const auto& c : cases) {
    Label l{c.key, c.value};
    EXPECT_EQ(l.ID(), c.id) << c.key << "=" << c.value;
    EXPECT_EQ(l._id_, c.id);
  }
  // The third member presets the id: 77 comes back although the texts k and v give 1661365465.
  Label cached{"k", "v", 77};
  EXPECT_EQ(cached.ID(), 77);
  Label zero{"", ""};
  zero.ID();
  zero.Key = "k";
  zero.Value = "v";  // id 0 means not yet computed: the next call sees the new texts
  EXPECT_EQ(zero.ID(), hash::HashStr("k") ^ hash::HashStr("v"));
}

// Builds n samples of 20 bytes, each stamped with its index so that a round trip can also prove
// their order.
std::vector<OpenMx> Samples(int n) {
  std::vector<OpenMx> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    v[static_cast<size_t>(i)].Metric = "m";
    v[static_cast<size_t>(i)].timestamp = i;
  }
  return v;
}

TEST(OpenMxPackTest, BlockIsZippedAboveOneHundredBytes) {
  // A block is 3 bytes plus 20 per sample: 4 samples make 83 bytes, 5 make 103.
  struct Case {
    int samples;
    uint8_t zip;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {4, 0}, {5, 1}}) {
    OpenMxPack p;
    p.SetRecords(Samples(c.samples));
    EXPECT_EQ(p.zip, c.zip) << c.samples;
    ASSERT_TRUE(p.bytes);
    if (c.samples == 0) {
      EXPECT_EQ(ToHex(*p.bytes), "00 00 00");
    }
    if (c.zip == 0) {
      EXPECT_EQ(p.bytes->size(), 3u + 20u * static_cast<size_t>(c.samples));
    }
    PackPtr r = pack::ToPack(pack::ToBytesPack(p));
    auto& got = static_cast<OpenMxPack&>(*r);
    // Must come before the loop: Read fills the block only, and the records member stays the
    // default empty list until GetUnpack stores the new one.
    ASSERT_EQ(got.GetUnpack().size(), static_cast<size_t>(c.samples));
    for (int i = 0; i < c.samples; ++i)
      EXPECT_EQ((*got.records)[static_cast<size_t>(i)].timestamp, i);
  }
}

TEST(OpenMxPackTest, StaleZipFlagOverAPlainBlockStillUnpacks) {
  OpenMxPack p;
  p.SetRecords(Samples(10));
  ASSERT_EQ(p.zip, 1);
  // Ten samples made 203 bytes and set the flag; two make 43, which stay plain and do not clear
  // it.
  p.SetRecords(Samples(2));
  EXPECT_EQ(p.zip, 1);
  EXPECT_EQ(p.bytes->size(), 43u);
  PackPtr r = pack::ToPack(pack::ToBytesPack(p));
  auto& got = static_cast<OpenMxPack&>(*r);
  EXPECT_EQ(got.zip, 1);
  EXPECT_EQ(got.GetUnpack().size(), 2u);
}

TEST(OpenMxPackTest, WritePacksHeldRecordsWhenThereIsNoBlock) {
  OpenMxPack p;
  // Assigned without SetRecords, so the block is still empty and the write itself has to pack the
  // list.
  p.records = Samples(1);
  p.header.Pcode = 5;
  const io::Bytes b = pack::ToBytesPack(p);
  // Type, header (Decimal 01 05, Oid, Time), zip 0, Blob of 23 bytes.
  EXPECT_EQ(ToHex(std::span(b).subspan(0, 18)),
            "16 03 01 05 00 00 00 00 00 00 00 00 00 00 00 00 00 17");
  EXPECT_EQ(p.String(), "pack:OpenMxPackzip:0bytes23");
}

TEST(OpenMxPackTest, GetRecordsRules) {
  OpenMxPack p;
  p.bytes.reset();
  p.records = Samples(3);
  EXPECT_TRUE(p.GetRecords().empty());  // no block
  p.bytes = io::Bytes();
  EXPECT_EQ(p.GetRecords().size(), 3u);  // the held list

  OpenMxPack src;
  src.SetRecords(Samples(2));
  OpenMxPack q;
  // Copied without its flag, which works because 43 bytes stay below the compression limit and
  // q.zip is 0 as well.
  q.bytes = src.bytes;
  // A new pack holds an empty list, which would be returned as it is; only an absent one leads to
  // GetUnpack.
  q.records.reset();
  EXPECT_EQ(q.GetRecords().size(), 2u);  // unpacked from the block
}

TEST(OpenMxPackTest, CutBlocksFailTheUnpackAndKeepTheHeldList) {
  OpenMxPack p;
  p.records = Samples(1);
  p.bytes = Hex("00 00 05 00 01 6D");  // five records announced, one cut short
  EXPECT_THROW(p.GetUnpack(), io::ReadError);
  EXPECT_EQ(p.records->size(), 1u);
  // Even an empty list packs to the three bytes 00 00 00, so a block of no bytes lacks its version
  // and count.
  p.bytes = io::Bytes();
  EXPECT_THROW(p.GetUnpack(), io::ReadError);
}

TEST(OpenMxPackTest, TooManyRecordsAreRefused) {
  OpenMxPack p;
  p.SetRecords(Samples(1));
  const io::Bytes before = *p.bytes;
  // One more than 32767, the highest count a signed Short holds.
  EXPECT_THROW(p.SetRecords(Samples(32768)), io::WriteError);
  EXPECT_EQ(*p.bytes, before);
  EXPECT_EQ(p.records->size(), 1u);
}

TEST(OpenMxHelpPackTest, RoundTripOfHelpTexts) {
  OpenMxHelp h;
  h.Metric = "cpu";
  h.Put("help", "CPU use").Put("type", "gauge");
  OpenMxHelpPack p;
  p.SetRecords({h});
  const io::Bytes b = pack::ToBytesPack(p);
  PackPtr r = pack::ToPack(b);
  auto& got = static_cast<OpenMxHelpPack&>(*r);
  EXPECT_EQ(got.GetPackType(), pack::PACK_OPEN_MX_HELP_PACK);
  const auto& list = got.GetUnpack();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Metric, "cpu");
  EXPECT_EQ(list[0].property->GetString("type"), "gauge");
  EXPECT_EQ(list[0].String(), " cpu {help=CPU use,type=gauge}");
  // The block that was read is not empty, so writing sends it again as it came instead of packing
  // the records anew.
  EXPECT_EQ(pack::ToBytesPack(got), b);
}

TEST(OpenMxHelpPackTest, AbsentPropertiesAfterAReadRefuseToPack) {
  // One help record whose property map is coded as a list (46 00).
  OpenMxHelpPack p;
  p.bytes = Hex("00 00 01 00 01 61 46 00");
  const auto list = p.GetUnpack();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].property, nullptr);
  EXPECT_EQ(list[0].String(), " a <nil>");
  EXPECT_THROW(p.SetRecords(list), io::WriteError);
}

}  // namespace
}  // namespace tessel::open
