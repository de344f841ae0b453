/*
 * Checks values from the outside: their encoded bytes, decoding, equality, order and text. Most
 * tests walk a table of cases, with SCOPED_TRACE naming the row that failed. A value goes through
 * WriteValue into a DataOutputX, bytes come back through a DataInputX and ReadValue, and Equals
 * judges the result. The expected bytes are literal hex, so a format change made to writer and
 * reader alike still fails here.
 */
#include "tessel/lang/value/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/value/array_value.h"
#include "tessel/lang/value/int_map_value.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/map_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/lang/value/summary_value.h"
#include "tessel/testutil/hex.h"

namespace tessel::value {
namespace {

using testutil::Hex;
using testutil::ToHex;

// Gives the type code followed by the body. The result is compared as a string, so expected hex
// must be spelled as ToHex prints it: upper-case pairs with one space between them.
std::string Written(const ValuePtr& v) {
  io::DataOutputX out;
  WriteValue(out, v);
  return ToHex(out.View());
}

// The parameters follow the encoded order: sum in 8 bytes, count in 4, then min and max in 8 each,
// 28 bytes after the type code.
std::shared_ptr<LongSummary> LongSum(int64_t sum, int32_t count, int64_t min, int64_t max) {
  auto s = NewLongSummary();
  s->Sum = sum;
  s->Count = count;
  s->Min = min;
  s->Max = max;
  return s;
}

std::shared_ptr<DoubleSummary> DoubleSum(double sum, int32_t count, double min, double max) {
  auto s = NewDoubleSummary();
  s->Sum = sum;
  s->Count = count;
  s->Min = min;
  s->Max = max;
  return s;
}

// One row of the byte table. make is a factory, so the value is built inside the loop under the
// row's trace; hex starts with the type code.
struct FormCase {
  const char* name;
  std::function<ValuePtr()> make;
  const char* hex;
};

// Every type code: the exact bytes of WriteValue, and ReadValue of those bytes gives an equal
// value of the same code that consumed all of them.
TEST(ValueTest, ByteFormsOfEveryCode) {
  // How to read the hex: decimal 300 is code 14, a length of 02, then 01 2C (256 + 44), while
  // decimal 0 has length 00 and no digits. List and map counts use the same length-prefixed form,
  // so a list of one starts 46 01 01.
  const std::vector<FormCase> cases = {
      {"null", [] { return NULL_VALUE; }, "00"},
      {"bool true", [] { return NewBoolValue(true); }, "0A 01"},
      {"bool false", [] { return NewBoolValue(false); }, "0A 00"},
      {"decimal 300", [] { return NewDecimalValue(300); }, "14 02 01 2C"},
      {"decimal 0", [] { return NewDecimalValue(0); }, "14 00"},
      {"decimal -1", [] { return NewDecimalValue(-1); }, "14 01 FF"},
      {"int 300", [] { return NewIntValue(300); }, "15 00 00 01 2C"},
      {"int -2", [] { return NewIntValue(-2); }, "15 FF FF FF FE"},
      {"long 1", [] { return NewLongValue(1); }, "16 00 00 00 00 00 00 00 01"},
      {"float 1.5", [] { return NewFloatValue(1.5f); }, "1E 3F C0 00 00"},
      {"double -2", [] { return NewDoubleValue(-2.0); }, "28 C0 00 00 00 00 00 00 00"},
      {"double summary", [] { return DoubleSum(1.5, 2, 0.5, 1.0); },
       "2D 3F F8 00 00 00 00 00 00 00 00 00 02 3F E0 00 00 00 00 00 00 3F F0 00 00 00 00 00 00"},
      {"long summary", [] { return LongSum(10, 4, 1, 4); },
       "2E 00 00 00 00 00 00 00 0A 00 00 00 04 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 04"},
      {"text empty", [] { return NewTextValue(""); }, "32 00"},
      {"text ab", [] { return NewTextValue("ab"); }, "32 02 61 62"},
      {"text hash", [] { return NewTextHashValue(-1); }, "33 FF FF FF FF"},
      {"blob", [] { return NewBlobValue(Hex("01 02 03")); }, "3C 03 01 02 03"},
      {"blob empty", [] { return NewBlobValue({}); }, "3C 00"},
      {"ip4 10.0.0.1", [] { return NewIP4Value(Hex("0A 00 00 01")); }, "3D 0A 00 00 01"},
      {"list empty", [] { return NewListValue(); }, "46 00"},
      {"list of decimal 5", [] { return NewListValue({NewDecimalValue(5)}); }, "46 01 01 14 01 05"},
      {"list nested",
       [] {
         // Each element carries its own type code: after the count 01 02 come 46 01 01 00 (a list
         // holding one null) and 32 01 61 (the text a).
         return NewListValue({NewListValue({NULL_VALUE}), NewTextValue("a")});
       },
       "46 01 02 46 01 01 00 32 01 61"},
      {"int array",
       [] {
         // Arrays differ from lists: the count is a fixed two bytes (00 02) and the elements
         // follow without type codes, here four bytes each.
         const std::vector<int32_t> a = {1, -1};
         return NewIntArray(a);
       },
       "47 00 02 00 00 00 01 FF FF FF FF"},
      {"float array",
       [] {
         const std::vector<float> a = {1.0f};
         return NewFloatArray(a);
       },
       "48 00 01 3F 80 00 00"},
      {"text array",
       [] {
         // Each text keeps its own length prefix, so the empty one still takes a byte: 01 61 for
         // a, then 00.
         const std::vector<std::string> a = {"a", ""};
         return NewTextArray(a);
       },
       "49 00 02 01 61 00"},
      {"long array",
       [] {
         const std::vector<int64_t> a = {2};
         return NewLongArray(a);
       },
       "4A 00 01 00 00 00 00 00 00 00 02"},
      {"empty int array", [] { return NewIntArray({}); }, "47 00 00"},
      {"map a=b",
       [] {
         // After the count 01 01, the key is a bare length-prefixed text (01 61) with no type
         // code; only the value has one (32 01 62).
         auto m = NewMapValue();
         m->PutString("a", "b");
         return m;
       },
       "50 01 01 01 61 32 01 62"},
      {"map empty", [] { return NewMapValue(); }, "50 00"},
      {"int map 7=true",
       [] {
         // Keys take a fixed four bytes, and entries are written in insertion order, so 7 comes
         // before -1. PutLong stores a decimal, hence 14 01 02 and not code 16.
         auto m = NewIntMapValue();
         m->Put(7, NewBoolValue(true));
         m->PutLong(-1, 2);
         return m;
       },
       "51 01 02 00 00 00 07 0A 01 FF FF FF FF 14 01 02"},
  };
  // The read starts from the table's bytes, not from the written ones, so reader and writer are
  // each held to the same literal form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ValuePtr v = c.make();
    ASSERT_EQ(Written(v), c.hex);
    const io::Bytes bytes = Hex(c.hex);
    io::DataInputX in(bytes);
    const ValuePtr back = ReadValue(in);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetValueType(), v->GetValueType());
    // Equality is asked from both sides, and CompareTo must agree with it.
    EXPECT_TRUE(back->Equals(v));
    EXPECT_TRUE(v->Equals(back));
    EXPECT_EQ(back->CompareTo(v), 0);
    // A leftover byte would be taken for the start of the next value when several are read from
    // one input.
    EXPECT_EQ(in.Available(), 0);
  }
}

TEST(ValueTest, CreateValueGivesEmptyValuesAndRefusesUnknownCodes) {
  // The codes in decimal: 10 is 0A in the byte table above, 45 is 2D and 81 is 51. A new type code
  // must be added here, or the loop reports it as accepted without being known.
  const std::vector<uint8_t> known = {0,  10, 20, 21, 22, 30, 40, 45, 46, 50,
                                      51, 60, 61, 70, 71, 72, 73, 74, 80, 81};
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const bool is_known = std::find(known.begin(), known.end(), code) != known.end();
    if (!is_known) {
      try {
        CreateValue(static_cast<uint8_t>(code));
        ADD_FAILURE() << "no failure";
      } catch (const io::ReadError& e) {
        // The message gives the code in decimal, so 2F is reported as 47.
        EXPECT_EQ(std::string(e.what()), "unknown value : " + std::to_string(code));
      }
      continue;
    }
    const ValuePtr v = CreateValue(static_cast<uint8_t>(code));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->GetValueType(), code);
    // An empty value of every known type writes a body that reads back equal.
    io::DataOutputX out;
    WriteValue(out, v);
    io::DataInputX in(out.View());
    EXPECT_TRUE(ReadValue(in)->Equals(v));
  }
  // Pointer identity, not just equality: creating a null hands out the one shared object.
  EXPECT_EQ(CreateValue(VALUE_NULL).get(), NULL_VALUE.get());
  EXPECT_EQ(CreateValue(VALUE_IP4ADDR)->ToString(), "0.0.0.0");
}

TEST(ValueTest, ReadValueEdgeInputs) {
  struct Case {
    const char* name;
    const char* hex;
    bool fails;
    // An empty text in a failing row means that only the ReadError is required, not its wording.
    std::string text;  // the failure text, or the value's text form
    int64_t left;      // bytes left after a successful read
  };
  // Lists and maps treat a negative count differently. 46 01 FF is a list count of -1 and fails,
  // while 50 01 FE is a map count of -2 and gives an empty map, leaving 32 00 unread.
  const std::vector<Case> cases = {
      {"bool from a byte other than 1", "0A 02", false, "false", 0},
      {"reserved float summary code", "2F", true, "unknown value : 47", 0},
      {"unknown code consumes no body", "FF 01 02", true, "unknown value : 255", 0},
      {"null consumes only its code", "00 14 01", false, "null", 2},
      {"ip4 reads exactly four bytes", "3D 01 02 03 04 05", false, "1.2.3.4", 1},
      {"negative list count", "46 01 FF", true, "negative list count: -1", 0},
      {"empty input", "", true, "", 0},
      {"list shorter than its count", "46 01 03 14 01 01", true, "", 0},
      {"map count below zero reads nothing", "50 01 FE 32 00", false, "{}", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const io::Bytes bytes = Hex(c.hex);
    io::DataInputX in(bytes);
    if (c.fails) {
      try {
        ReadValue(in);
        ADD_FAILURE() << "no failure";
      } catch (const io::ReadError& e) {
        if (!c.text.empty()) {
          EXPECT_EQ(std::string(e.what()), c.text);
        }
      }
      continue;
    }
    const ValuePtr v = ReadValue(in);
    EXPECT_EQ(v->ToString(), c.text);
    EXPECT_EQ(in.Available(), c.left);
  }
}

TEST(ValueTest, NullValueIsSharedAndDistinctFromAbsentAndEmptyText) {
  // A list of three elements, each just the null code 00.
  io::Bytes bytes = Hex("46 01 03 00 00 00");
  io::DataInputX in(bytes);
  const ValuePtr v = ReadValue(in);
  const auto& list = static_cast<const ListValue&>(*v);
  // Decoding must reuse the shared null for every element, not allocate equal copies.
  for (const ValuePtr& e : list.table) EXPECT_EQ(e.get(), NULL_VALUE.get());
  // The shared null carries no reference count, so copies never contend on one.
  EXPECT_EQ(NULL_VALUE.use_count(), 0);
  // A missing other side makes Equals answer false here; it is missing entries inside containers
  // that make it throw.
  EXPECT_FALSE(NULL_VALUE->Equals(ValuePtr()));
  EXPECT_FALSE(NULL_VALUE->Equals(NewTextValue("")));
  EXPECT_TRUE(NULL_VALUE->Equals(CreateValue(VALUE_NULL)));
  EXPECT_FALSE(NewTextValue("")->Equals(NULL_VALUE));

  std::vector<std::thread> threads;
  // Concurrent copies and destructions of handles to the shared null. A wrong type aborts the
  // process at once, so the threads need not pass a result back.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) {
        ValuePtr copy = NULL_VALUE;
        if (copy->GetValueType() != VALUE_NULL) std::abort();
      }
    });
  }
  for (auto& t : threads) t.join();
}

// An absent pointer has no type code to write, unlike NULL_VALUE, which encodes as 00. The
// containers accept absent entries when built; the failure comes only on writing.
TEST(ValueTest, WritingAnAbsentValueFails) {
  io::DataOutputX out;
  EXPECT_THROW(WriteValue(out, ValuePtr()), io::WriteError);
  auto list = NewListValue({NewDecimalValue(1), nullptr});
  EXPECT_THROW(WriteValue(out, list), io::WriteError);
  auto map = NewMapValue();
  map->Put("k", nullptr);
  EXPECT_THROW(WriteValue(out, map), io::WriteError);
  auto imap = NewIntMapValue();
  imap->Put(1, nullptr);
  // Calls the map's own body writer, without the free function, to show that the entry check holds
  // on that path too.
  EXPECT_THROW(imap->WriteValue(out), io::WriteError);
}

TEST(ValueTest, EqualsRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    ValuePtr a, b;
    bool equal;
  };
  // The maps vary one thing at a time against map_ab: map_ba the insertion order, map_ac a key,
  // map_a2 the value under a.
  auto map_ab = NewMapValue();
  map_ab->PutLong("a", 1);
  map_ab->PutString("b", "x");
  auto map_ba = NewMapValue();
  map_ba->PutString("b", "x");
  map_ba->PutLong("a", 1);
  auto map_ac = NewMapValue();
  map_ac->PutLong("a", 1);
  map_ac->PutString("c", "x");
  auto map_a2 = NewMapValue();
  map_a2->PutLong("a", 2);
  map_a2->PutString("b", "x");
  auto imap1 = NewIntMapValue();
  imap1->PutLong(1, 1);
  imap1->PutLong(2, 2);
  auto imap2 = NewIntMapValue();
  imap2->PutLong(2, 2);
  imap2->PutLong(1, 1);
  const std::vector<float> fa = {1.0f, 2.0f}, fb = {1.0f, 2.0f}, fnan = {std::nanf("")};
  const std::vector<int32_t> ia = {1, 2}, ib = {1, 2, 3};
  // Rows with a zero byte pass the length 3 explicitly, since a string built from the bare literal
  // would stop at that byte. NaN follows floating-point comparison and is unequal even to another
  // NaN, inside arrays as well.
  const std::vector<Case> cases = {
      {"different codes, same number", NewIntValue(1), NewLongValue(1), false},
      {"decimal vs long", NewDecimalValue(1), NewLongValue(1), false},
      {"absent other", NewDecimalValue(1), nullptr, false},
      {"double NaN", NewDoubleValue(nan), NewDoubleValue(nan), false},
      {"float NaN", NewFloatValue(std::nanf("")), NewFloatValue(std::nanf("")), false},
      {"zero and minus zero", NewDoubleValue(0.0), NewDoubleValue(-0.0), true},
      {"texts with the same bytes", NewTextValue(std::string("a\0b", 3)),
       NewTextValue(std::string("a\0b", 3)), true},
      {"texts differing after a zero byte", NewTextValue(std::string("a\0b", 3)),
       NewTextValue(std::string("a\0c", 3)), false},
      {"blobs of different length", NewBlobValue(Hex("01")), NewBlobValue(Hex("01 00")), false},
      {"ip4", NewIP4Value(Hex("01 02 03 04")), NewIP4Value(Hex("01 02 03 04")), true},
      {"float arrays", NewFloatArray(fa), NewFloatArray(fb), true},
      {"float arrays with NaN", NewFloatArray(fnan), NewFloatArray(fnan), false},
      {"int arrays of different length", NewIntArray(ia), NewIntArray(ib), false},
      {"summaries ignore min and max", LongSum(10, 2, 1, 9), LongSum(10, 2, 5, 5), true},
      {"summaries differ in count", LongSum(10, 2, 1, 9), LongSum(10, 3, 1, 9), false},
      {"double summaries", DoubleSum(1.5, 1, 0, 0), DoubleSum(1.5, 1, 7, 7), true},
      {"lists equal", NewListValue({NewDecimalValue(1), NULL_VALUE}),
       NewListValue({NewDecimalValue(1), NULL_VALUE}), true},
      {"lists in another order", NewListValue({NewDecimalValue(1), NewDecimalValue(2)}),
       NewListValue({NewDecimalValue(2), NewDecimalValue(1)}), false},
      {"maps in different orders", map_ab, map_ba, true},
      {"maps with another key", map_ab, map_ac, false},
      {"maps with another value", map_ab, map_a2, false},
      {"int maps in different orders", imap1, imap2, true},
      {"map vs int map", map_ab, imap1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a->Equals(c.b), c.equal);
    // The row with an absent other side has no object to call Equals on.
    if (c.b) {
      EXPECT_EQ(c.b->Equals(c.a), c.equal);
    }
    // Equal values must also tie in the order: two summaries that differ only in min and max
    // compare as 0.
    if (c.equal) {
      EXPECT_EQ(c.a->CompareTo(c.b), 0);
      EXPECT_EQ(c.b->CompareTo(c.a), 0);
    }
  }
}

// The keys and lengths match on purpose, so the comparison gets as far as the absent entry. It
// must throw whichever side holds it.
TEST(ValueTest, EqualsFailsOnAbsentEntries) {
  auto a = NewListValue({nullptr});
  auto b = NewListValue({NewDecimalValue(1)});
  EXPECT_THROW(a->Equals(b), ValueError);
  EXPECT_THROW(b->Equals(a), ValueError);
  auto m = NewMapValue();
  m->Put("k", nullptr);
  auto n = NewMapValue();
  n->PutLong("k", 1);
  EXPECT_THROW(m->Equals(n), ValueError);
  EXPECT_THROW(n->Equals(m), ValueError);
}

// The type code decides first, so INT32_MIN as an int (21) sorts after decimal 3 (20). Within a
// type the content decides: NaN goes after the other doubles, and a list that is a prefix of
// another goes first, giving [1], [1,0], [2].
TEST(ValueTest, CompareToIsAConsistentOrder) {
  // Each row sorts strictly before the next.
  const std::vector<ValuePtr> ordered = {
      NULL_VALUE,
      NewBoolValue(false),
      NewBoolValue(true),
      NewDecimalValue(-5),
      NewDecimalValue(3),
      NewIntValue(INT32_MIN),
      NewDoubleValue(-1e300),
      NewDoubleValue(2.0),
      NewDoubleValue(std::numeric_limits<double>::quiet_NaN()),
      NewTextValue(""),
      NewTextValue("a"),
      NewTextValue("ab"),
      NewTextValue("b"),
      NewListValue({NewDecimalValue(1)}),
      NewListValue({NewDecimalValue(1), NewDecimalValue(0)}),
      NewListValue({NewDecimalValue(2)}),
      NewMapValue(),
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    SCOPED_TRACE(i);
    // An absent value sorts before every row, the null value included.
    EXPECT_EQ(ordered[i]->CompareTo(ValuePtr()), 1);
    // Compares all pairs in both directions, not just neighbours, so a sign that is not mirrored
    // or an order that is not transitive shows up.
    for (size_t j = 0; j < ordered.size(); ++j) {
      const int c = ordered[i]->CompareTo(ordered[j]);
      if (i < j) {
        EXPECT_LT(c, 0) << j;
      } else if (i > j) {
        EXPECT_GT(c, 0) << j;
      }
    }
  }
}

TEST(ValueTest, TextForms) {
  auto map = NewMapValue();
  map->PutString("t", "x");
  map->PutLong("n", -3);
  map->Put("l", NewListValue({NewBoolValue(true), NewDoubleValue(0.1)}));
  // An absent entry prints as <nil>, while the null value prints as null.
  map->Put("z", nullptr);
  map->Put("b", NewBlobValue(Hex("0F A0")));
  const std::vector<std::pair<ValuePtr, std::string>> cases = {
      {map, "{t=x,n=-3,l=[true,0.1],z=<nil>,b=0fa0}"},
      {NewMapValue(), "{}"},
      {NewFloatValue(0.1f), "0.1"},
      {NewDoubleValue(1e21), "1e+21"},
      {NewDoubleValue(-std::numeric_limits<double>::infinity()), "-Inf"},
      {NewIP4Value(Hex("C0 A8 00 FF")), "192.168.0.255"},
      {NewTextArray(std::vector<std::string>{"a", "b"}), "[a,b]"},
  };
  // The map row also fixes the entry order in the text, which is insertion order, and blobs as
  // lower-case hex without spaces.
  for (const auto& [v, text] : cases) EXPECT_EQ(v->ToString(), text);
  EXPECT_EQ(map->String(), map->ToString());
}

// Short input is padded with zero bytes and surplus bytes are dropped; neither is an error.
TEST(ValueTest, NewIP4ValueTakesFourBytes) {
  EXPECT_EQ(NewIP4Value(Hex("01 02"))->ToString(), "1.2.0.0");
  EXPECT_EQ(NewIP4Value(Hex("01 02 03 04 05"))->ToString(), "1.2.3.4");
  EXPECT_EQ(NewIP4Value({})->ToString(), "0.0.0.0");
}

TEST(ValueTest, ArraysBeyondTheShortCountCannotBeWritten) {
  // One more than 32767, the largest count a signed two-byte field can hold.
  std::vector<int32_t> big(32768, 1);
  io::DataOutputX out;
  EXPECT_THROW(WriteValue(out, NewIntArray(big)), io::WriteError);
  // Leaves exactly 32767 elements, the largest array that can be written.
  big.pop_back();
  // A fresh output, so that nothing from the failed write can precede the bytes read back.
  io::DataOutputX ok;
  WriteValue(ok, NewIntArray(big));
  io::DataInputX in(ok.View());
  EXPECT_TRUE(ReadValue(in)->Equals(NewIntArray(big)));
}

}  // namespace
}  // namespace tessel::value
