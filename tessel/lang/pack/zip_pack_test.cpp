/*
 * Checks a batch pack from both ends: its bytes on the wire, and the way a list of packs turns
 * into Records and back. ThreePacks supplies the sample packs, whose serialized forms joined
 * together are the expected contents of a batch. Records, RecordCount and Status are plain public
 * fields, so a test can make them disagree, which is how the broken batches are built. A reader
 * has to call UnZip itself before GetRecords.
 */
#include "tessel/lang/pack/zip_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/param_pack.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/testutil/hex.h"
#include "tessel/util/compressutil/compressutil.h"

namespace tessel::pack {
namespace {

using testutil::Hex;

// Three packs of three types, each with an identity of its own and its own time.
std::vector<PackPtr> ThreePacks() {
  std::vector<PackPtr> packs;
  auto param = std::make_unique<ParamPack>();
  param->header = AbstractPack{1, 2, 3, 4, 111};
  param->Id = 14;
  param->PutString("k", "v");
  packs.push_back(std::move(param));
  auto text = std::make_unique<TextPack>();
  text->header = AbstractPack{-5, 6, 0, 0, 222};
  text->AddText(TextRec{TEXT_SQL, 42, "select 1"});
  packs.push_back(std::move(text));
  auto inner = std::make_unique<ZipPack>();
  inner->header = AbstractPack{0, 0, 0, 9, 333};
  // These three bytes are no pack. They do no harm because GetRecords unpacks one level and leaves
  // the Records of a nested batch alone.
  inner->Records = io::Bytes{1, 2, 3};
  packs.push_back(std::move(inner));
  return packs;
}

const AbstractPack& HeaderOf(const Pack& p) {
  return dynamic_cast<const HeaderPack&>(p).header;
}

TEST(ZipPackTest, PackBytes) {
  struct Case {
    const char* name;
    uint8_t status;
    int64_t count;
    std::optional<io::Bytes> records;
    std::string body_hex;
  };
  // A Decimal starts with its byte count, so 3 is 01 03, 300 is 02 01 2C (0x012C) and 0 is a lone
  // 00. Write does not compare the count with Records, which lets these cases pair them freely.
  const std::vector<Case> cases = {
      {"new pack, records absent", UN_ZIPPED, 0, std::nullopt, "00 00 00"},
      {"zipped, three packs", ZIPPED, 3, io::Bytes{0xAA, 0xBB}, "01 01 03 02 AA BB"},
      {"count of 300", UN_ZIPPED, 300, io::Bytes{}, "00 02 01 2C 00"},
  };
  for (const auto& c : cases) {
    ZipPack p;
    p.Status = c.status;
    p.RecordCount = c.count;
    p.Records = c.records;
    const io::Bytes bytes = ToBytesPack(p);
    // 17 0B is the pack type 5899 (0x170B); the thirteen zero bytes are a header left at its
    // defaults.
    EXPECT_EQ(bytes, Hex("17 0B 00 00 00 00 00 00 00 00 00 00 00 00 00 " + c.body_hex)) << c.name;
    PackPtr back = ToPack(bytes);
    auto& z = dynamic_cast<ZipPack&>(*back);
    EXPECT_EQ(z.Status, c.status) << c.name;
    EXPECT_EQ(z.RecordCount, c.count) << c.name;
    // Absent records travel as empty ones.
    EXPECT_EQ(z.Records, c.records.value_or(io::Bytes{})) << c.name;
  }
}

TEST(ZipPackTest, SetRecordsConcatenatesAndGetRecordsStampsTheBatchIdentity) {
  std::vector<PackPtr> packs = ThreePacks();
  ZipPack batch;
  batch.header = AbstractPack{900, 80, 7, 6, 5000};
  batch.Status = ZIPPED;  // not SetRecords' business
  EXPECT_EQ(&batch.SetRecords(packs), &batch);
  EXPECT_EQ(batch.RecordCount, 3);
  EXPECT_EQ(batch.Status, ZIPPED);
  io::Bytes expected;
  for (const auto& p : packs) {
    const io::Bytes b = ToBytesPack(*p);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  EXPECT_EQ(batch.Records, expected);

  // GetRecords does not look at Status, so the read does not depend on this; it makes the label
  // agree with the uncompressed bytes.
  batch.Status = UN_ZIPPED;
  std::optional<std::vector<PackPtr>> got = batch.GetRecords();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  const int64_t times[] = {111, 222, 333};
  for (size_t i = 0; i < 3; ++i) {
    const Pack& p = *(*got)[i];
    EXPECT_EQ(p.GetPackType(), packs[i]->GetPackType()) << i;
    const AbstractPack& h = HeaderOf(p);
    EXPECT_EQ(h.Pcode, 900) << i;
    EXPECT_EQ(h.Oid, 80) << i;
    EXPECT_EQ(h.Okind, 7) << i;
    EXPECT_EQ(h.Onode, 6) << i;
    EXPECT_EQ(h.Time, times[i]) << i;
  }
  EXPECT_EQ(dynamic_cast<const ParamPack&>(*(*got)[0]).GetString("k"), "v");
  EXPECT_EQ(dynamic_cast<const TextPack&>(*(*got)[1]).records->at(0).Text, "select 1");
}

TEST(ZipPackTest, SetRecordsRefusesAnAbsentPackAndKeepsThePack) {
  std::vector<PackPtr> packs = ThreePacks();
  // With the null in second place, one pack is already serialized when the throw comes. It went
  // into a local writer, and the fields are assigned after the loop, so the old batch stays whole.
  packs.insert(packs.begin() + 1, nullptr);
  ZipPack batch;
  batch.Records = io::Bytes{9};
  batch.RecordCount = 1;
  EXPECT_THROW(batch.SetRecords(packs), io::WriteError);
  EXPECT_EQ(batch.Records, io::Bytes{9});
  EXPECT_EQ(batch.RecordCount, 1);
}

TEST(ZipPackTest, GetRecordsOfBrokenBatches) {
  io::Bytes good;
  for (const auto& p : ThreePacks()) {
    const io::Bytes b = ToBytesPack(*p);
    good.insert(good.end(), b.begin(), b.end());
  }
  const io::Bytes zipped = compressutil::DoZip(std::span<const uint8_t>(good)).bytes;
  io::Bytes unknown_type = good;
  unknown_type[0] = 0x7F;
  unknown_type[1] = 0x7F;

  struct Case {
    const char* name;
    io::Bytes records;
    int64_t count;
    int want;  // packs returned, or -1 for a read failure
  };
  // A count of 2 leaves the third pack unread without complaint, while 4 fails on the fourth read,
  // with no bytes left. INT64_MAX ends the same way, as no space is reserved from the count. The
  // last pack's body takes 6 bytes (00, 00, then 03 01 02 03), so a cut of 1 shortens its Records
  // and a cut of 17 reaches into its header. Compressed records fail because their first bytes, 1F
  // 8B, are taken for a pack type.
  const std::vector<Case> cases = {
      {"complete", good, 3, 3},
      {"count below the packs", good, 2, 2},
      {"count 0", good, 0, 0},
      {"empty records, count 0", {}, 0, 0},
      {"count above the packs", good, 4, -1},
      {"huge count", good, INT64_MAX, -1},
      {"negative count", good, -1, -1},
      {"last pack cut by one byte", io::Bytes(good.begin(), good.end() - 1), 3, -1},
      {"last pack cut inside its header", io::Bytes(good.begin(), good.end() - 17), 3, -1},
      {"empty records, count 1", {}, 1, -1},
      {"unknown type", unknown_type, 3, -1},
      {"compressed records", zipped, 3, -1},
  };
  for (const auto& c : cases) {
    ZipPack batch;
    batch.Records = c.records;
    batch.RecordCount = c.count;
    if (c.want < 0) {
      EXPECT_THROW(batch.GetRecords(), io::ReadError) << c.name;
      continue;
    }
    std::optional<std::vector<PackPtr>> got = batch.GetRecords();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->size(), static_cast<size_t>(c.want)) << c.name;
  }

  // Absent Records give nullopt before RecordCount is looked at, unlike empty Records, where a
  // count of 1 is a read failure.
  ZipPack absent;
  absent.RecordCount = 3;
  EXPECT_FALSE(absent.GetRecords().has_value());
}

TEST(ZipPackTest, BufferIsCompressedFromTheMinimumSizeOn) {
  struct Case {
    const char* name;
    size_t size;
    int64_t min_size;
    uint8_t status_before;
    bool zipped;
  };
  // The size is compared as a signed number: 1 < -5 is false, so the single byte is compressed,
  // whereas -5 turned unsigned would be huge and keep it raw. Under Status ZIPPED the minimum is
  // not consulted, which keeps a finished stream from being compressed twice.
  const std::vector<Case> cases = {
      {"one below", 99, 100, UN_ZIPPED, false},
      {"at the minimum", 100, 100, UN_ZIPPED, true},
      {"above", 5000, 100, UN_ZIPPED, true},
      {"empty, minimum 100", 0, 100, UN_ZIPPED, false},
      {"empty, minimum 0", 0, 0, UN_ZIPPED, true},
      {"negative minimum", 1, -5, UN_ZIPPED, true},
      {"already zipped stays as given", 500, 100, ZIPPED, false},
  };
  for (const auto& c : cases) {
    io::Bytes buffer(c.size);
    for (size_t i = 0; i < c.size; ++i) buffer[i] = static_cast<uint8_t>(i % 7);
    ZipPack p;
    p.Status = c.status_before;
    p.RecordCount = 12;
    EXPECT_EQ(p.SetRecords(buffer, c.min_size), "") << c.name;
    EXPECT_EQ(p.RecordCount, 12) << c.name;
    ASSERT_TRUE(p.Records.has_value()) << c.name;
    if (!c.zipped) {
      EXPECT_EQ(p.Status, c.status_before) << c.name;
      EXPECT_EQ(*p.Records, buffer) << c.name;
      continue;
    }
    EXPECT_EQ(p.Status, ZIPPED) << c.name;
    // Even an empty buffer yields a gzip stream with a header, so the magic bytes 1F 8B are there
    // in the zero-size case too.
    ASSERT_GE(p.Records->size(), 2u) << c.name;
    EXPECT_EQ((*p.Records)[0], 0x1F) << c.name;
    EXPECT_EQ((*p.Records)[1], 0x8B) << c.name;
    compressutil::ZipResult back = compressutil::UnZip(*p.Records);
    ASSERT_TRUE(back.Ok()) << c.name << ": " << back.error;
    EXPECT_EQ(back.bytes, buffer) << c.name;
  }
}

// A batch writer's road: packs into one buffer, the buffer into the pack, compressed, onto the
// wire; the receiver gunzips before it reads the packs.
TEST(ZipPackTest, CompressedBatchCrossesTheWire) {
  std::vector<PackPtr> packs = ThreePacks();
  io::DataOutputX buffer;
  for (const auto& p : packs) WritePack(buffer, *p);
  const io::Bytes plain = buffer.ToByteArray();

  ZipPack batch;
  batch.header = AbstractPack{33, 44, 0, 0, 777};
  batch.RecordCount = static_cast<int64_t>(packs.size());
  // The ZIPPED status asserted next depends on the sample packs taking at least 100 bytes
  // together; trimming ThreePacks below that breaks this test.
  ASSERT_EQ(batch.SetRecords(buffer.Release(), 100), "");
  ASSERT_EQ(batch.Status, ZIPPED);

  PackPtr got = ToPack(ToBytesPack(batch));
  auto& z = dynamic_cast<ZipPack&>(*got);
  EXPECT_EQ(z.Status, ZIPPED);
  EXPECT_THROW(z.GetRecords(), io::ReadError);
  compressutil::ZipResult unzipped = compressutil::UnZip(*z.Records);
  ASSERT_TRUE(unzipped.Ok());
  EXPECT_EQ(unzipped.bytes, plain);
  z.Records = unzipped.bytes;
  z.Status = UN_ZIPPED;
  std::optional<std::vector<PackPtr>> read = z.GetRecords();
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(HeaderOf(*(*read)[i]).Pcode, 33);
    EXPECT_EQ(HeaderOf(*(*read)[i]).Oid, 44);
    EXPECT_EQ((*read)[i]->GetTime(), packs[i]->GetTime());
  }
}

TEST(ZipPackTest, ToStringText) {
  ZipPack p;
  p.header = AbstractPack{5, 7, 0, 0, 1000};
  EXPECT_EQ(p.ToString(),
            "ZipPack  \nPcode= 5 ,Oid= 7 ,Okind= 0 ,ONode= 0 ,Time= 1000\n  records= 0  bytes\n");
  // RecordCount is still 0 here: the text reports the byte length of Records, not the number of
  // packs.
  p.Records = io::Bytes(12);
  EXPECT_EQ(p.ToString(),
            "ZipPack  \nPcode= 5 ,Oid= 7 ,Okind= 0 ,ONode= 0 ,Time= 1000\n  records= 12  bytes\n");
}

}  // namespace
}  // namespace tessel::pack
