/*
 * Checks the two tagged packs against fixed bytes and texts: how the tag hash arises, which value
 * kind a C++ type becomes, how fields read back as numbers, and what malformed maps do. Body gives
 * the bytes after the header, while ToBytesPack and ToPack carry a whole pack with its type in
 * front. Writing changes a pack that has tags, because the first write stores the tag hash, so the
 * tests write before they look at it. The tables run each case through both packs, whose Put rules
 * for integers differ.
 */
#include "tessel/lang/pack/tag_count_pack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/tag_log_pack.h"
#include "tessel/lang/pack/test_bytes.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/testutil/hex.h"
#include "tessel/util/hash/hash.h"

namespace tessel::pack {
namespace {

using testing::Body;
using testutil::Hex;
using testutil::ToHex;

TEST(TagCountPackTest, EmptyTagsWriteHashZeroAndAnEmptyMap) {
  TagCountPack p;
  p.Category = "c";
  // Version 0, length 1 and "c", hash 0 as a single zero byte, then two empty maps of 50 00 each,
  // tags before fields.
  EXPECT_EQ(ToHex(Body(p)), "00 01 63 00 50 00 50 00");
  EXPECT_EQ(p.GetTagHash(), 0);
}

TEST(TagCountPackTest, TagHashIsComputedOnceAndKept) {
  TagCountPack p;
  p.PutTag("a", "b");
  // This write computes the hash and stores it in the pack; PutTag alone does not.
  const io::Bytes first = Body(p);
  // Hash64 of the tag bytes 50 01 01 01 61 32 01 62 ({a:"b"}), an 8-byte Decimal.
  const int64_t want = -71777216976481728;
  ASSERT_EQ(hash::Hash64(Hex("50 01 01 01 61 32 01 62")), want);
  EXPECT_EQ(p.GetTagHash(), want);
  io::DataInputX in(first);
  in.ReadBytes(2);  // version, empty category
  // A Decimal starts with its byte count, so 8 means that a full 64-bit number follows.
  // ReadDecimal further down takes both parts at once.
  EXPECT_EQ(in.ReadByte(), 8);
  EXPECT_EQ(in.ReadLong(), want);
  EXPECT_EQ(ToHex(in.ReadBytes(8)), "50 01 01 01 61 32 01 62");

  // A tag added later is sent, but the series keeps the hash the server already knows.
  p.PutTag("z", "y");
  const io::Bytes second = Body(p);
  EXPECT_EQ(p.GetTagHash(), want);
  io::DataInputX in2(second);
  in2.ReadBytes(2);
  EXPECT_EQ(in2.ReadDecimal(), want);
}

TEST(TagCountPackTest, Hash64OfAbc) {
  EXPECT_EQ(hash::Hash64Str("abc"), 1098620059330);
}

// One row per kind of Put: the code stored and its text, in each of the two packs.
TEST(TagPackPutTest, KindTable) {
  struct Case {
    const char* what;
    std::function<void(TagCountPack&, TagLogPack&)> put;
    uint8_t count_code;
    std::string count_text;
    uint8_t log_code;
    std::string log_text;
  };
  using value::VALUE_DECIMAL, value::VALUE_TEXT, value::VALUE_FLOAT, value::VALUE_DOUBLE,
      value::VALUE_BOOLEAN;
  // Keeps the exact C++ type of the argument, which is what selects the Put overload in each pack.
  // A text literal arrives as a const char pointer, since v is taken by value.
  auto both = [](auto v) {
    return [v](TagCountPack& c, TagLogPack& l) {
      c.Put("k", v);
      l.Put("k", v);
    };
  };
  // The packs part ways on int16_t and the wide unsigned types: TagCountPack stores a decimal,
  // TagLogPack text. The decimal is signed 64-bit, so the largest uint64_t, 18446744073709551615,
  // wraps to -1 there, while the text keeps all its digits. Narrower types become text in both,
  // and a char becomes its number, 'A' giving "65".
  const std::vector<Case> cases = {
      {"float", both(1.5f), VALUE_FLOAT, "1.5", VALUE_FLOAT, "1.5"},
      {"double", both(2.25), VALUE_DOUBLE, "2.25", VALUE_DOUBLE, "2.25"},
      {"int", both(int32_t{-7}), VALUE_DECIMAL, "-7", VALUE_DECIMAL, "-7"},
      {"long", both(long{7}), VALUE_DECIMAL, "7", VALUE_DECIMAL, "7"},
      {"long long", both(int64_t{1} << 40), VALUE_DECIMAL, "1099511627776", VALUE_DECIMAL,
       "1099511627776"},
      {"int16", both(int16_t{7}), VALUE_DECIMAL, "7", VALUE_TEXT, "7"},
      {"uint32", both(uint32_t{4000000000u}), VALUE_DECIMAL, "4000000000", VALUE_TEXT,
       "4000000000"},
      {"uint64 above the signed range", both(std::numeric_limits<uint64_t>::max()), VALUE_DECIMAL,
       "-1", VALUE_TEXT, "18446744073709551615"},
      {"unsigned long", both(static_cast<unsigned long>(9)), VALUE_DECIMAL, "9", VALUE_TEXT, "9"},
      {"uint16", both(uint16_t{7}), VALUE_TEXT, "7", VALUE_TEXT, "7"},
      {"uint8", both(uint8_t{65}), VALUE_TEXT, "65", VALUE_TEXT, "65"},
      {"int8", both(int8_t{-3}), VALUE_TEXT, "-3", VALUE_TEXT, "-3"},
      {"char", both('A'), VALUE_TEXT, "65", VALUE_TEXT, "65"},
      {"bool", both(true), VALUE_TEXT, "true", VALUE_TEXT, "true"},
      {"text literal", both("abc"), VALUE_TEXT, "abc", VALUE_TEXT, "abc"},
      {"std::string", both(std::string("s")), VALUE_TEXT, "s", VALUE_TEXT, "s"},
      {"null char pointer", both(static_cast<const char*>(nullptr)), VALUE_TEXT, "", VALUE_TEXT,
       ""},
      {"a value", both(value::NewBoolValue(true)), VALUE_BOOLEAN, "true", VALUE_BOOLEAN, "true"},
      {"an absent value", both(value::ValuePtr()), value::VALUE_NULL, "null", value::VALUE_NULL,
       "null"},
  };
  for (const auto& c : cases) {
    TagCountPack count;
    TagLogPack log;
    c.put(count, log);
    const value::ValuePtr cv = count.Get("k");
    const value::ValuePtr lv = log.Get("k");
    // Even an absent value must come back as a null-coded object, not as a null pointer; the
    // checks below dereference both.
    ASSERT_TRUE(cv && lv) << c.what;
    EXPECT_EQ(cv->GetValueType(), c.count_code) << c.what;
    EXPECT_EQ(cv->ToString(), c.count_text) << c.what;
    EXPECT_EQ(lv->GetValueType(), c.log_code) << c.what;
    EXPECT_EQ(lv->ToString(), c.log_text) << c.what;
    // Every kind stays writable.
    EXPECT_NO_THROW(ToBytesPack(count)) << c.what;
    EXPECT_NO_THROW(ToBytesPack(log)) << c.what;
  }
}

// GetLong cuts fractions toward zero, so -2.9 gives -2, turns NaN into 0 and holds 1e30 at the
// int64_t maximum. A summary counts as its average: 10 / 4 is 2.5, read as 2 by GetLong. Text is
// not parsed, so "12" gives 0.
TEST(TagPackPutTest, GetLongAndGetFloatByCode) {
  auto sum = value::NewLongSummary();
  sum->Sum = 10;
  sum->Count = 4;
  struct Case {
    const char* what;
    value::ValuePtr v;  // absent: the field is not there
    int64_t as_long;
    double as_double;
  };
  const std::vector<Case> cases = {
      {"double 2.9", value::NewDoubleValue(2.9), 2, 2.9},
      {"double -2.9", value::NewDoubleValue(-2.9), -2, -2.9},
      {"double NaN", value::NewDoubleValue(std::numeric_limits<double>::quiet_NaN()), 0,
       std::numeric_limits<double>::quiet_NaN()},
      {"double huge", value::NewDoubleValue(1e30), std::numeric_limits<int64_t>::max(), 1e30},
      {"float 1.5", value::NewFloatValue(1.5f), 1, 1.5},
      {"decimal", value::NewDecimalValue(-5), -5, -5},
      {"int", value::NewIntValue(6), 6, 6},
      {"long", value::NewLongValue(7), 7, 7},
      {"long summary", sum, 2, 2.5},
      {"text", value::NewTextValue("12"), 0, 0},
      {"absent", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    TagCountPack count;
    TagLogPack log;
    // Putting a null pointer would store a null value, which is another case than a missing key.
    if (c.v) {
      count.Put("k", c.v);
      log.Put("k", c.v);
    }
    EXPECT_EQ(count.GetLong("k"), c.as_long) << c.what;
    EXPECT_EQ(log.GetLong("k"), c.as_long) << c.what;
    // NaN is unequal to itself, so an equality check could not pass.
    if (std::isnan(c.as_double)) {
      EXPECT_TRUE(std::isnan(count.GetFloat("k"))) << c.what;
    } else {
      EXPECT_DOUBLE_EQ(count.GetFloat("k"), c.as_double) << c.what;
      EXPECT_DOUBLE_EQ(log.GetFloat("k"), c.as_double) << c.what;
    }
  }
}

TEST(TagPackTest, ClearKeepsTags) {
  TagCountPack p;
  p.PutTag("host", "h1");
  p.Put("n", 1);
  p.Put("m", 2);
  EXPECT_EQ(p.Size(), 2u);
  // Clear empties the fields alone; tags identify the series and outlive a sample.
  p.Clear();
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.GetTag("host"), "h1");
  EXPECT_EQ(p.GetTag("absent"), "");
}

TEST(TagLogPackTest, WrittenAndReadBackKeepsEverything) {
  TagLogPack p;
  p.header.Pcode = 3;
  p.header.Onode = 2;
  p.Category = "log";
  p.PutTag("t", "v");
  p.PutTagLong("n", 42);
  p.Put("msg", "hello");
  p.Put("d", 0.5);
  // Must come before the hash comparison below: p.tagHash is set by this write, after both tags
  // are in.
  const io::Bytes b = ToBytesPack(p);
  PackPtr r = ToPack(b);
  auto* q = dynamic_cast<TagLogPack*>(r.get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Category, "log");
  EXPECT_EQ(q->tagHash, p.tagHash);
  EXPECT_NE(q->tagHash, 0);
  EXPECT_EQ(q->header.Onode, 2);
  EXPECT_EQ(q->GetTag("t"), "v");
  EXPECT_EQ(q->Tags->GetLong("n"), 42);
  EXPECT_TRUE(q->Fields->Equals(p.Fields.get()));
  // Writing the copy again must give the same bytes, which also covers parts not compared one by
  // one above.
  EXPECT_EQ(ToBytesPack(*q), b);
}

TEST(TagPackTest, MapsCodedAsAnotherValueFailTheRead) {
  // Header (13 bytes), version, category "", hash 0, then tags coded as a text value.
  const std::string head = "16 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ";
  for (int16_t type : {TAG_COUNT, TAG_LOG}) {
    io::Bytes b = Hex(head + "32 00 50 00");
    // Puts the pack type over the first two bytes, high byte first: 5633 becomes 16 01 and 5634
    // becomes 16 02. One byte string thus serves both packs.
    b[0] = static_cast<uint8_t>(type >> 8);
    b[1] = static_cast<uint8_t>(type);
    EXPECT_THROW(ToPack(b), io::ReadError) << type;
    // The tags are a valid empty map this time, so the reader gets past them and has to fail on
    // the second map.
    b = Hex(head + "50 00 46 00");  // fields coded as a list
    b[0] = static_cast<uint8_t>(type >> 8);
    b[1] = static_cast<uint8_t>(type);
    EXPECT_THROW(ToPack(b), io::ReadError) << type;
  }
}

TEST(TagPackTest, TextForms) {
  TagCountPack c;
  c.Category = "cat";
  c.PutTag("a", "b");
  c.Put("n", 1);
  // The doubled blank and the final line break are part of the expected text.
  EXPECT_EQ(c.ToString(), c.header.ToString() + "  [Category= cat , tags= {a=b} , data= {n=1} ]\n");
  TagLogPack l;
  l.Category = "cat";
  EXPECT_EQ(l.ToString(), l.header.ToString() + ",category=cat,tags={},fields={}");
}

}  // namespace
}  // namespace tessel::pack
