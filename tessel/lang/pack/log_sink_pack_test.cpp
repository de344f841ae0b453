/*
 * Checks the log line pack and the zip pack that carries a batch of them, mostly by comparing
 * exact bytes. The first tests write a pack, change single bytes at computed offsets and read it
 * back, which ties them to the byte layout: a new field in the body moves those offsets. The zip
 * pack tests fill a block with WritePack, store it with SetRecords and take it apart with
 * GetRecords, both plain and gzipped. Failure cases cover absent tags, short blocks, wrong counts
 * and data that does not unzip.
 */
#include "tessel/lang/pack/log_sink_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/log_sink_zip_pack.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/pack/test_bytes.h"
#include "tessel/testutil/hex.h"
#include "tessel/util/compressutil/compressutil.h"
#include "tessel/util/hash/hash.h"

namespace tessel::pack {
namespace {

using testing::Body;
using testutil::Hex;
using testutil::ToHex;

TEST(LogSinkPackTest, EmptyFieldsWriteOnlyTheFlagAndAReaderKeepsItsOwn) {
  LogSinkPack p;
  p.Category = "c";
  p.Line = 3;
  p.Content = "x";
  // version, category, hash 0, empty tags, line 3, content, flag false.
  EXPECT_EQ(ToHex(Body(p)), "00 01 63 00 50 00 01 03 01 78 00");

  LogSinkPack r;
  r.Fields->PutString("mine", "kept");
  const io::Bytes b = ToBytesPack(p);
  io::DataInputX in(b);
  // ToBytesPack puts the type number first and LogSinkPack::Read starts at the header, so the
  // Short has to be taken off by hand. ToPack would not do here, as it builds a new pack without
  // the "mine" field.
  in.ReadShort();
  r.Read(in);
  EXPECT_EQ(r.Fields->GetString("mine"), "kept");
  EXPECT_EQ(r.Content, "x");
  EXPECT_EQ(r.Line, 3);
}

TEST(LogSinkPackTest, FieldsAreReadOnlyForTheFlagOne) {
  LogSinkPack p;
  p.Fields->PutLong("f", 5);
  io::Bytes b = ToBytesPack(p);
  PackPtr r = ToPack(b);
  EXPECT_EQ(static_cast<LogSinkPack&>(*r).Fields->GetLong("f"), 5);

  // The same bytes with the flag 2: the fields that follow are not read.
  const size_t flag = b.size() - 9;  // the map 50 01 01 01 66 14 01 05 follows the flag
  // Guards the offset: if the coding of the map changes its length, the test stops here instead of
  // changing some other byte.
  ASSERT_EQ(b[flag], 1);
  b[flag] = 2;
  r = ToPack(b);
  // The new pack still holds the empty map it was built with; the 8 map bytes stay unread.
  EXPECT_TRUE(static_cast<LogSinkPack&>(*r).Fields->IsEmpty());
}

TEST(LogSinkPackTest, TagHashRulesAndTransferOidToTag) {
  LogSinkPack p;
  p.header.Oid = 7;
  p.Tags->PutString("title", "t");
  // Writing has a side effect on the pack: it fills in TagHash, which was 0 until now.
  ToBytesPack(p);
  const int64_t first = p.TagHash;
  EXPECT_EQ(first, hash::Hash64(p.GetTabAsBytes()));

  p.TransferOidToTag();
  EXPECT_EQ(p.Tags->GetLong("oid"), 7);
  // Okind and Onode are 0 in the header, and a zero id is not transferred.
  EXPECT_FALSE(p.Tags->ContainsKey("okind"));
  EXPECT_FALSE(p.Tags->ContainsKey("onode"));
  EXPECT_EQ(p.TagHash, 0);
  ToBytesPack(p);
  const int64_t second = p.TagHash;
  EXPECT_NE(second, first);
  EXPECT_EQ(second, hash::Hash64(p.GetTabAsBytes()));

  // Nothing left to transfer: the hash stays.
  p.TransferOidToTag();
  // "oid" is already a tag and the other two ids are 0, so no tag is put and the hash is not
  // cleared.
  EXPECT_EQ(p.TagHash, second);
  EXPECT_EQ(p.Tags->Size(), 2u);

  // ResetTagHash renews it over the tags as they are now, even when empty.
  p.Tags->Clear();
  const io::Bytes tags = p.ResetTagHash();
  EXPECT_EQ(ToHex(tags), "50 00");
  EXPECT_EQ(p.TagHash, hash::Hash64(tags));
}

TEST(LogSinkPackTest, ContentBytes) {
  LogSinkPack p;
  p.SetContent("line text");
  p.Line = 300;
  const io::Bytes b = p.GetContentBytes();
  // Version 01, length 09, the nine letters, then 300 as two value bytes: 02 for the length and 01
  // 2C, since 1 * 256 + 44 = 300.
  EXPECT_EQ(ToHex(b), "01 09 6C 69 6E 65 20 74 65 78 74 02 01 2C");

  struct Case {
    const char* what;
    io::Bytes in;
    std::string content;
    int64_t line;
  };
  const std::vector<Case> cases = {
      {"own bytes", b, "line text", 300},
      {"only the version", Hex("01"), "old", 1},
      {"empty", {}, "old", 1},
      {"another version", Hex("02 01 41 01 05"), "old", 1},
      {"cut before the line", Hex("01 01 41"), "A", 1},
  };
  for (const auto& c : cases) {
    LogSinkPack q;
    q.Content = "old";
    q.Line = 1;
    q.SetContentBytes(c.in);
    EXPECT_EQ(q.GetContent(), c.content) << c.what;
    EXPECT_EQ(q.Line, c.line) << c.what;
  }
}

TEST(LogSinkPackTest, AbsentTagsAfterAReadRefuseToWrite) {
  LogSinkPack p;
  // The offset of the tag map: 2 bytes of type number, the header, then one byte each for the
  // version, the empty category and the hash 0.
  io::Bytes b = ToBytesPack(p);
  // Tags coded as 46 (a list) instead of 80: the reader leaves them absent and reads on.
  const size_t tag_code = 2 + testing::kShortHeaderZeroPcode + 3;
  ASSERT_EQ(b[tag_code], 0x50);
  // After the wrong code the reader takes the map's count byte 00 as Line. All later fields move
  // up one byte, which does no harm here because those bytes are 0 as well.
  b[tag_code] = 0x46;
  PackPtr r = ToPack(b);
  auto& q = static_cast<LogSinkPack&>(*r);
  EXPECT_EQ(q.Tags, nullptr);
  EXPECT_THROW(ToBytesPack(q), io::WriteError);
  EXPECT_THROW(q.ResetTagHash(), io::WriteError);
  q.TransferOidToTag();  // nothing to do, and no crash
  EXPECT_NE(q.ToString().find("tags= <nil>"), std::string::npos);
}

// Oid 99 differs from the batch's Oid 7, so the stamping in GetRecords shows up in the result.
LogSinkPack Line(const std::string& text, int64_t time) {
  LogSinkPack p;
  p.Content = text;
  p.header.Time = time;
  p.header.Oid = 99;
  return p;
}

TEST(LogSinkZipPackTest, SetRecordsAtTheMinimumSize) {
  struct Case {
    size_t size;
    uint8_t status_before;
    uint8_t status_after;
    bool compressed;
  };
  // The limit is inclusive: 99 bytes stay plain and 100 are gzipped. In the third case Status is
  // ZIPPED beforehand, so the bytes count as compressed already and are stored unchanged.
  const std::vector<Case> cases = {
      {99, UN_ZIPPED, UN_ZIPPED, false},
      {100, UN_ZIPPED, ZIPPED, true},
      {100, ZIPPED, ZIPPED, false},
  };
  for (const auto& c : cases) {
    const io::Bytes bytes(c.size, 0x41);
    LogSinkZipPack z;
    z.Status = c.status_before;
    z.SetRecords(bytes, 100);
    EXPECT_EQ(z.Status, c.status_after) << c.size;
    ASSERT_TRUE(z.Records) << c.size;
    if (c.compressed) {
      EXPECT_EQ(compressutil::UnZip(*z.Records).bytes, bytes);
    } else {
      EXPECT_EQ(*z.Records, bytes);
    }
  }
}

TEST(LogSinkZipPackTest, GetRecordsStampsAndSkips) {
  // A minimum of 1 << 20 keeps the small block plain and a minimum of 1 forces gzip; both ways
  // must give the same list.
  for (int64_t min_size : {1 << 20, 1}) {
    io::DataOutputX recs;
    LogSinkPack a = Line("a", 10), b = Line("b", 20);
    TagCountPack other;
    WritePack(recs, a);
    WritePack(recs, other);
    WritePack(recs, b);
    LogSinkZipPack z;
    z.header = AbstractPack{5, 7, 3, 4, 1000};
    z.SetRecords(recs.View(), min_size);
    // The count includes the tag count pack. With 2 here, the loop would end before it reaches
    // "b".
    z.RecordCount = 3;
    PackPtr r = ToPack(ToBytesPack(z));
    const auto list = static_cast<LogSinkZipPack&>(*r).GetRecords();
    ASSERT_EQ(list.size(), 2u) << min_size;
    EXPECT_EQ(list[0]->Content, "a");
    EXPECT_EQ(list[1]->Content, "b");
    for (const auto& p : list) {
      EXPECT_EQ(p->header.Pcode, 5);
      EXPECT_EQ(p->header.Oid, 7);
      EXPECT_EQ(p->header.Okind, 3);
      EXPECT_EQ(p->header.Onode, 4);
    }
    // Time is not stamped: each line keeps its own.
    EXPECT_EQ(list[0]->header.Time, 10);
    EXPECT_EQ(list[1]->header.Time, 20);
  }
}

TEST(LogSinkZipPackTest, GetRecordsFailures) {
  LogSinkZipPack none;
  none.RecordCount = 5;
  EXPECT_TRUE(none.GetRecords().empty());  // no records at all

  LogSinkPack a = Line("a", 1);
  io::DataOutputX recs;
  WritePack(recs, a);
  LogSinkZipPack shortfall;
  shortfall.SetRecords(recs.View(), 1 << 20);
  // One pack is stored, so the second read meets the end of the block, and the pack already read
  // is not returned either.
  shortfall.RecordCount = 2;
  EXPECT_THROW(shortfall.GetRecords(), io::ReadError);

  // A huge count over a little data ends at the end of the data, without a huge allocation.
  shortfall.RecordCount = int64_t{1} << 60;
  EXPECT_THROW(shortfall.GetRecords(), io::ReadError);

  LogSinkZipPack unknown;
  unknown.SetRecords(Hex("00 01 00 00 00 00"), 1 << 20);
  unknown.RecordCount = 1;
  EXPECT_THROW(unknown.GetRecords(), io::ReadError);

  LogSinkZipPack bad_zip;
  // Status is set first so that SetRecords leaves the bytes alone, whatever the minimum.
  bad_zip.Status = ZIPPED;
  bad_zip.SetRecords(recs.View(), 1);  // stored as it is: not a gzip stream
  bad_zip.RecordCount = 1;
  EXPECT_TRUE(bad_zip.GetRecords().empty());
}

TEST(LogSinkZipPackTest, TextForm) {
  LogSinkZipPack z;
  z.SetRecords(Hex("01 02 03"), 100);
  EXPECT_EQ(z.ToString(), "LogSinkZipPack " + z.header.ToString() + "records=3 bytes");
}

}  // namespace
}  // namespace tessel::pack
