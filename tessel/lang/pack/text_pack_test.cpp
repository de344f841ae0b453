/*
 * Tests the text pack by its exact bytes and by which record list it holds after each call. The
 * byte cases build a pack, compare it with hand-written hex, then parse it and write it again. The
 * list cases compare pointers as well as contents, since AddTexts may share the caller's list
 * while Read must let go of it. The remaining cases feed counts that disagree with the records and
 * a pack that has no list.
 */
#include "tessel/lang/pack/text_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/testutil/hex.h"
#include "tessel/util/hash/hash.h"

namespace tessel::pack {
namespace {

using testutil::Hex;

// Computes the hash from the text, as real records do. Cases that need a hash unrelated to the
// text build a TextRec directly.
TextRec Rec(uint8_t div, const std::string& text) {
  return TextRec{div, hash::HashStr(text), text};
}

// Compares field by field, because TextRec defines no equality operator. Order counts, so the same
// records in another order are not the same.
bool SameRecords(const TextRecList& a, const TextRecList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Div != b[i].Div || a[i].Hash != b[i].Hash || a[i].Text != b[i].Text) return false;
  }
  return true;
}

// In order: Pcode as a Decimal (length 01, then 05), Oid as a four-byte Int and Time as an
// eight-byte Long, where 03 E8 is 1000.
constexpr const char* kHeader = "01 05 00 00 00 07 00 00 00 00 00 00 03 E8";  // Pcode 5, Oid 7

TEST(TextPackTest, PackBytes) {
  struct Case {
    const char* name;
    TextRecList recs;
    std::string body_hex;
  };
  // Second case traced: 01 01 is the count 1, 01 the kind, 35 24 41 C2 the hash, 03 the text
  // length and 61 62 63 the letters abc. The third case shows that neither kind nor hash is
  // checked against the text.
  const std::vector<Case> cases = {
      {"no records", {}, "00"},
      {"one service text", {Rec(TEXT_SERVICE, "abc")}, "01 01 01 35 24 41 C2 03 61 62 63"},
      {"any byte as kind, empty text, hash as given",
       {TextRec{255, -1, ""}, TextRec{TEXT_SQL, 0x01020304, "q"}},
       "01 02 FF FF FF FF FF 00 02 01 02 03 04 01 71"},
  };
  for (const auto& c : cases) {
    TextPack p;
    // The two zeros between Oid and Time leave no bytes in the header, which is why kHeader holds
    // just three values.
    p.header = AbstractPack{5, 7, 0, 0, 1000};
    for (const auto& r : c.recs) p.AddText(r);
    const io::Bytes bytes = ToBytesPack(p);
    // The leading 07 00 is the pack type, 1792 in two bytes, which ToBytesPack puts before the
    // header.
    EXPECT_EQ(bytes, Hex(std::string("07 00 ") + kHeader + " " + c.body_hex)) << c.name;

    PackPtr back = ToPack(bytes);
    auto* t = dynamic_cast<TextPack*>(back.get());
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_TRUE(SameRecords(*t->records, c.recs)) << c.name;
    // Writing the parsed pack again also proves that the header survived, which the record
    // comparison does not cover.
    EXPECT_EQ(ToBytesPack(*t), bytes) << c.name;
  }
}

TEST(TextPackTest, ToPackIgnoresZeroBytesAfterThePack) {
  TextPack p;
  p.header = AbstractPack{5, 7, 0, 0, 1000};
  p.AddText(Rec(TEXT_SQL, "select 1"));
  io::Bytes bytes = ToBytesPack(p);
  const size_t n = bytes.size();
  bytes.resize(n + 15, 0);  // a cipher block's padding
  PackPtr back = ToPack(bytes);
  ASSERT_EQ(back->GetPackType(), PACK_TEXT);
  auto& t = dynamic_cast<TextPack&>(*back);
  EXPECT_TRUE(SameRecords(*t.records, *p.records));
  EXPECT_EQ(t.header.Pcode, 5);
  EXPECT_EQ(t.header.Time, 1000);
}

TEST(TextPackTest, AddTextsAdoptsTheListOnlyWhenEmpty) {
  // Empty pack: the caller's list becomes the pack's; later appends show in both.
  {
    TextPack p;
    auto mine = std::make_shared<TextRecList>(TextRecList{Rec(1, "a"), Rec(2, "b")});
    p.AddTexts(mine);
    // Compares the pointers, not the contents: a copy with equal records would fail here.
    EXPECT_EQ(p.records, mine);
    p.AddText(Rec(3, "c"));
    ASSERT_EQ(mine->size(), 3u);
    EXPECT_EQ((*mine)[2].Text, "c");
  }
  // Pack with records: appended in order, the caller's list untouched.
  {
    TextPack p;
    p.AddText(Rec(1, "a"));
    auto mine = std::make_shared<TextRecList>(TextRecList{Rec(2, "b"), Rec(3, "c")});
    p.AddTexts(mine);
    EXPECT_NE(p.records, mine);
    EXPECT_TRUE(SameRecords(*p.records, {Rec(1, "a"), Rec(2, "b"), Rec(3, "c")}));
    EXPECT_EQ(mine->size(), 2u);
  }
  // Its own list appended to itself, and nothing.
  {
    TextPack p;
    p.AddText(Rec(1, "a"));
    p.AddText(Rec(2, "b"));
    // The argument is the pack's own list, so this takes the branch that copies the records before
    // inserting them.
    p.AddTexts(p.records);
    p.AddTexts(nullptr);
    EXPECT_TRUE(SameRecords(*p.records, {Rec(1, "a"), Rec(2, "b"), Rec(1, "a"), Rec(2, "b")}));
  }
}

TEST(TextPackTest, ReadReplacesTheListWithoutTouchingASharedOne) {
  TextPack src;
  src.AddText(Rec(TEXT_METHOD, "m"));
  const io::Bytes bytes = ToBytesPack(src);

  auto shared = std::make_shared<TextRecList>(TextRecList{Rec(1, "a"), Rec(2, "b")});
  TextPack p;
  p.AddTexts(shared);
  // Skips the two type bytes, because Read starts at the header; ToPack would consume them itself.
  io::DataInputX in(std::span<const uint8_t>(bytes).subspan(2));
  p.Read(in);
  EXPECT_NE(p.records, shared);
  EXPECT_TRUE(SameRecords(*p.records, {Rec(TEXT_METHOD, "m")}));
  // Still two records, because Read fills a fresh list and then swaps the pointer instead of
  // clearing the old list.
  EXPECT_EQ(shared->size(), 2u);
}

TEST(TextPackTest, CountsOffTheWire) {
  struct Case {
    const char* name;
    std::string body_hex;
    bool fails;
    size_t records;
  };
  // The first body byte is the length of the count: 01 FF is -1, and 08 with eight bytes is the
  // largest 64-bit number. In the second case the count says 3 but one record follows, so reading
  // the second record hits the end of the input. In the last case the second record stays unread
  // without an error.
  const std::vector<Case> cases = {
      {"negative count reads nothing", "01 FF", false, 0},
      {"count beyond the records", "01 03 01 00 00 00 00 00", true, 0},
      {"huge count, no records", "08 7F FF FF FF FF FF FF FF", true, 0},
      {"count below the records leaves the rest", "01 01 01 00 00 00 00 00 02 00 00 00 00 00",
       false, 1},
  };
  for (const auto& c : cases) {
    const io::Bytes b = Hex(std::string("07 00 ") + kHeader + " " + c.body_hex);
    if (c.fails) {
      EXPECT_THROW(ToPack(b), io::ReadError) << c.name;
      continue;
    }
    PackPtr p = ToPack(b);
    EXPECT_EQ(dynamic_cast<TextPack&>(*p).records->size(), c.records) << c.name;
  }
}

TEST(TextPackTest, AbsentListFailsTheWriteAndWritesNothing) {
  TextPack p;
  p.records = nullptr;
  io::DataOutputX out;
  EXPECT_THROW(p.Write(out), io::WriteError);
  // Holds because Write checks the list before it writes the header.
  EXPECT_EQ(out.Size(), 0);
}

}  // namespace
}  // namespace tessel::pack
