/*
 * Tests the text-keyed and int-keyed maps: entry order, merging on read, the bytes written, typed
 * getters, sharing of values and the end of key enumeration. The two Entries helpers walk a map's
 * keys and look each one up, so a single comparison checks keys, values and order together. Table
 * cases build a map, read hex input into it and then check both the entries and the bytes left
 * over.
 */
#include "tessel/lang/value/map_value.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/value/int_map_value.h"
#include "tessel/testutil/hex.h"

namespace tessel::value {
namespace {

using testutil::Hex;

// "key=value" per entry, in the map's order.
std::vector<std::string> Entries(const MapValue& m) {
  std::vector<std::string> out;
  for (auto keys = m.Keys(); keys.HasMoreElements();) {
    const std::string k = keys.NextString();
    // Get(k) is dereferenced unchecked, so the helper suits only maps without absent values.
    out.push_back(k + "=" + m.Get(k)->ToString());
  }
  return out;
}

std::vector<std::string> Entries(const IntMapValue& m) {
  std::vector<std::string> out;
  // HasMoreElements must be asked before each NextInt, which throws past the end.
  for (auto keys = m.Keys(); keys.HasMoreElements();) {
    const int32_t k = keys.NextInt();
    out.push_back(std::to_string(k) + "=" + m.Get(k)->ToString());
  }
  return out;
}

TEST(MapValueTest, KeyPutAgainKeepsItsPlace) {
  auto m = NewMapValue();
  EXPECT_EQ(m->Put("x", NewDecimalValue(1)), nullptr);
  m->Put("y", NewDecimalValue(2));
  const ValuePtr old = m->Put("x", NewDecimalValue(3));
  // An assert rather than an expect, because the next line dereferences old.
  ASSERT_TRUE(old);
  EXPECT_EQ(old->ToString(), "1");
  EXPECT_EQ(Entries(*m), (std::vector<std::string>{"x=3", "y=2"}));

  io::DataOutputX out;
  WriteMapValue(out, *m);
  // The order shows in the bytes as well: x is still written first, now with 3, and then y. The
  // leading 50 is hex for the map code 80.
  EXPECT_EQ(io::Bytes(out.View().begin(), out.View().end()),
            Hex("50 01 02 01 78 14 01 03 01 79 14 01 02"));
}

TEST(MapValueTest, ReadMergesIntoTheMap) {
  struct Case {
    const char* name;
    // A vector of pairs keeps the order in which the entries are put, which the expected results
    // depend on.
    std::vector<std::pair<std::string, int64_t>> before;
    const char* body;  // the map body (count, entries)
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"into an empty map", {}, "01 02 01 61 14 01 01 01 62 14 01 02", {"a=1", "b=2"}},
      {"existing entries stay, new keys go to the back",
       {{"z", 9}},
       "01 01 01 61 14 01 01",
       {"z=9", "a=1"}},
      {"a key already there keeps its place and takes the read value",
       {{"a", 9}, {"z", 8}},
       "01 01 01 61 14 01 01",
       {"a=1", "z=8"}},
      {"a key repeated in the input keeps its first place and the later value",
       {},
       "01 03 01 61 14 01 01 01 62 14 01 02 01 61 14 01 03",
       {"a=3", "b=2"}},
      {"count 0 reads nothing", {{"z", 9}}, "00", {"z=9"}},
      {"negative count reads nothing", {{"z", 9}}, "01 FF", {"z=9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapValue m;
    for (const auto& [k, v] : c.before) m.PutLong(k, v);
    const io::Bytes body = Hex(c.body);
    io::DataInputX in(body);
    // Read takes the body alone; the code byte is left to ReadMapValue, tested further down.
    m.Read(in);
    EXPECT_EQ(Entries(m), c.after);
    EXPECT_EQ(in.Available(), 0);
  }
}

// Each entry goes into the map as soon as it is read. The input ends after the key b, so a is
// already stored and b never gets in. A list read that fails this way keeps its old content
// instead.
TEST(MapValueTest, TruncatedReadKeepsTheEntriesReadSoFar) {
  MapValue m;
  const io::Bytes body = Hex("01 02 01 61 14 01 01 01 62");
  io::DataInputX in(body);
  EXPECT_THROW(m.Read(in), io::ReadError);
  EXPECT_EQ(Entries(m), (std::vector<std::string>{"a=1"}));
}

TEST(MapValueTest, ReadMapValue) {
  struct Case {
    const char* name;
    const char* hex;
    bool map;
    // The number of input bytes that must remain unread after the call.
    int64_t left;
  };
  const std::vector<Case> cases = {
      {"not a map: only the code byte is consumed", "46 00", false, 1},
      {"null code", "00", false, 0},
      {"unknown code gives no map instead of a failure", "2F 00", false, 1},
      {"empty map", "50 00", true, 0},
      {"one entry", "50 01 01 01 61 32 01 62 FF", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const io::Bytes bytes = Hex(c.hex);
    io::DataInputX in(bytes);
    const auto m = ReadMapValue(in);
    EXPECT_EQ(m != nullptr, c.map);
    // The trailing FF of the last case lies behind the map's one entry, so a count of 1 left shows
    // that reading stopped at the end of the body.
    EXPECT_EQ(in.Available(), c.left);
  }
  const io::Bytes bytes = Hex("50 01 01 01 61 32 01 62");
  io::DataInputX in(bytes);
  EXPECT_EQ(ReadMapValue(in)->GetString("a"), "b");
}

TEST(MapValueTest, TypedGettersGiveDefaultsForOtherTypes) {
  MapValue m;
  m.Put("text", NewTextValue("t"));
  m.Put("bool", NewBoolValue(true));
  m.Put("decimal", NewDecimalValue(-7));
  m.Put("int", NewIntValue(5));
  m.Put("long", NewLongValue(6));
  m.Put("float", NewFloatValue(1.5f));
  m.Put("double", NewDoubleValue(2.5));
  // NULL_VALUE is a real value object, while the nullptr put next is an absent value. Both keys
  // exist in the map, and the getters give defaults for both.
  m.Put("null", NULL_VALUE);
  m.Put("absent", nullptr);
  struct Case {
    const char* key;
    std::string text;
    bool flag;
    int64_t number;
    float real;
  };
  const std::vector<Case> cases = {
      {"text", "t", false, 0, 0},   {"bool", "", true, 0, 0},  {"decimal", "", false, -7, 0},
      {"int", "", false, 0, 0},     {"long", "", false, 0, 0}, {"float", "", false, 0, 1.5f},
      {"double", "", false, 0, 0},  {"null", "", false, 0, 0}, {"absent", "", false, 0, 0},
      {"missing", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(m.GetString(c.key), c.text);
    EXPECT_EQ(m.GetBool(c.key), c.flag);
    EXPECT_EQ(m.GetLong(c.key), c.number);
    // Exact comparison works here because 1.5 and 0 have exact float forms.
    EXPECT_EQ(m.GetFloat(c.key), c.real);
  }
  EXPECT_TRUE(m.ContainsKey("absent"));
  EXPECT_FALSE(m.ContainsKey("missing"));
  // Get gives nullptr for a missing key and for an absent value alike, so only ContainsKey tells
  // them apart.
  EXPECT_EQ(m.Get("missing"), nullptr);
  EXPECT_EQ(m.Get("null").get(), NULL_VALUE.get());
}

TEST(MapValueTest, PutAllNewListAndSharing) {
  MapValue a;
  a.PutLong("x", 1);
  a.PutLong("y", 2);
  MapValue b;
  b.PutLong("y", 20);
  b.PutString("w", "v");
  auto list = b.NewList("l");
  // The key y is already in a, so it keeps second place and takes 20; w and l are new and follow
  // in b's order.
  a.PutAll(b);
  EXPECT_EQ(Entries(a), (std::vector<std::string>{"x=1", "y=20", "w=v", "l=[]"}));
  // Values are shared, not copied: the list added through b shows through a.
  list->AddLong(3);
  EXPECT_EQ(a.Get("l")->ToString(), "[3]");
  // Putting a map into itself returns at once and leaves the four entries as they are.
  a.PutAll(a);
  EXPECT_EQ(a.Size(), 4u);
  EXPECT_FALSE(a.IsEmpty());
  a.Clear();
  EXPECT_TRUE(a.IsEmpty());
  // Clearing a drops only its own handles, so b keeps its three entries.
  EXPECT_EQ(b.Size(), 3u);
}

TEST(MapValueTest, KeysEnumeratorPastTheEnd) {
  MapValue m;
  auto keys = m.Keys();
  EXPECT_FALSE(keys.HasMoreElements());
  // Text keys end with an empty text and int keys with an exception, so a loop over either kind
  // should rely on HasMoreElements.
  EXPECT_EQ(keys.NextString(), "");
  IntMapValue im;
  auto ikeys = im.Keys();
  EXPECT_FALSE(ikeys.HasMoreElements());
  EXPECT_THROW(ikeys.NextInt(), hmap::NoMoreNext);
}

TEST(IntMapValueTest, OrderMergeAndBytes) {
  IntMapValue m;
  m.PutLong(5, 1);
  m.PutString(-1, "a");
  m.PutLong(5, 2);
  EXPECT_EQ(Entries(m), (std::vector<std::string>{"5=2", "-1=a"}));
  EXPECT_EQ(m.GetLong(5), 2);
  EXPECT_EQ(m.GetString(-1), "a");
  EXPECT_FALSE(m.GetBool(5));
  // NewList stores the list before returning it, so the added text lands in the entry under key 9.
  m.NewList(9)->AddString("q");

  io::DataOutputX out;
  m.WriteValue(out);
  // Int keys take four bytes, high byte first: 5 is 00 00 00 05 and -1 is FF FF FF FF. The entries
  // stand in insertion order, not sorted by key.
  EXPECT_EQ(
      io::Bytes(out.View().begin(), out.View().end()),
      Hex("51 01 03 00 00 00 05 14 01 02 FF FF FF FF 32 01 61 00 00 00 09 46 01 01 32 01 71"));

  // Read merges: key 5 keeps its first place with the value read.
  IntMapValue into;
  into.PutLong(7, 7);
  into.PutLong(5, 0);
  io::DataInputX in(out.View());
  // The code byte has to be consumed first, since Read starts at the count.
  ASSERT_EQ(in.ReadByte(), INT_VALUE_MAP);
  into.Read(in);
  // Key 7 isn't in the input and stays; 5 goes from 0 to 2 in its second place; -1 and 9 are new
  // and go to the back.
  EXPECT_EQ(Entries(into), (std::vector<std::string>{"7=7", "5=2", "-1=a", "9=[q]"}));
  EXPECT_EQ(into.ToString(), "{7=7,5=2,-1=a,9=[q]}");
}

}  // namespace
}  // namespace tessel::value
