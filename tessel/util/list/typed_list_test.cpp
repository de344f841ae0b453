/*
 * Pins down the observable behaviour of the int, long, float, double and string lists: stream
 * bytes, table growth, conversions, failure texts, text forms, sorting and filtering. Most tests
 * are tables of rows run in a loop, with the row's label put in the trace so that a mismatch names
 * its case. Lists are reached mostly through the common AnyList interface, and through the
 * concrete types where capacity matters. Small helpers turn a written list, a thrown failure or a
 * converted element into a string, so expectations are plain literals. Each test builds its own
 * lists, so order between tests does not matter.
 */
#include "tessel/util/list/typed_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/testutil/hex.h"

namespace tessel::list {
namespace {

using testutil::Hex;
using testutil::ToHex;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Writes into a fresh stream, so the result holds this list's bytes alone and can be compared with
// a spaced hex literal.
std::string Written(const AnyList& l) {
  io::DataOutputX out;
  l.Write(out);
  return ToHex(out.ToByteArray());
}

// Turns a failure into a comparable string. The marker returned when nothing is thrown differs
// from the expected messages, so a missing failure shows up as a mismatch. Anything not derived
// from std::exception passes through.
std::string FailureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(TypedListTest, ByteFormsAndReadBack) {
  struct Case {
    const char* name;
    std::function<AnyListPtr()> make;
    const char* hex;
  };
  // Every form opens with a three-byte element count. Integers follow as a length byte and
  // big-endian bytes: 300 is 02 01 2C, -1 is 01 FF, and 2^40 takes the eight-byte form although
  // six bytes would hold it. Texts have a length byte before their bytes, so an empty text is a
  // single 00. Floats and doubles are bare four and eight bytes.
  const Case cases[] = {
      {"empty", [] { return NewIntListDefault(); }, "00 00 00"},
      {"ints",
       [] {
         auto l = NewIntListDefault();
         l->AddAllArray(std::vector<int64_t>{1, 2, 3});
         return l;
       },
       "00 00 03 01 01 01 02 01 03"},
      {"wide ints",
       [] {
         auto l = NewLongListDefault();
         l->AddAllArray(std::vector<int64_t>{300, -1, int64_t{1} << 40});
         return l;
       },
       "00 00 03 02 01 2C 01 FF 08 00 00 01 00 00 00 00 00"},
      {"texts",
       [] {
         auto l = NewStringListDefault();
         l->AddString("ab");
         l->AddString("");
         return l;
       },
       "00 00 02 02 61 62 00"},
      {"float",
       [] {
         auto l = NewFloatListDefault();
         l->AddFloat(1.5f);
         return l;
       },
       "00 00 01 3F C0 00 00"},
      {"double",
       [] {
         auto l = NewDoubleListDefault();
         l->AddDouble(1.5);
         return l;
       },
       "00 00 01 3F F8 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnyListPtr l = c.make();
    EXPECT_EQ(Written(*l), c.hex);
    // Read appends after what the list already holds.
    AnyListPtr back = CreateAnyList(l->GetType());
    const io::Bytes bytes = Hex(c.hex);
    io::DataInputX in(bytes);
    back->Read(in);
    // Nothing may be left over: a reader that stopped early would leave the next field of a larger
    // stream misaligned.
    EXPECT_EQ(in.Available(), 0);
    EXPECT_EQ(back->ToString(), l->ToString());
    // The first stream is used up, so the same bytes need a new one. Reading them into the filled
    // list must double its size, which for the empty row means 0 again.
    io::DataInputX again(bytes);
    back->Read(again);
    EXPECT_EQ(back->Size(), 2 * l->Size());
  }
}

TEST(TypedListTest, NegativeCountReadsNothingAndTruncationFails) {
  auto l = NewIntListDefault();
  l->AddInt(7);
  // FF FF FF is -1 as a signed three-byte count. The 01 05 after it is a well-formed element,
  // there to show that it is left in the stream.
  const io::Bytes neg = Hex("FF FF FF 01 05");
  io::DataInputX in(neg);
  l->Read(in);
  EXPECT_EQ(l->Size(), 1);
  EXPECT_EQ(in.Offset(), 3);  // no element bytes consumed

  // Elements read before the stream ran out stay.
  const io::Bytes cut = Hex("00 00 05 01 08 01 09");
  // The count promises five elements but the bytes hold just 8 and 9. The third element read
  // throws, and the result keeps both of them behind the 7 added at the start.
  io::DataInputX in2(cut);
  EXPECT_THROW(l->Read(in2), io::ReadError);
  EXPECT_EQ(l->ToString(), "[7 8 9]");
}

TEST(TypedListTest, WriteRefusesMoreElementsThanTheCountHolds) {
  FloatList l(0);
  // One element above the largest three-byte count. The size of 0 below shows that the refusal
  // comes before any byte is written, so a failed write leaves no partial list in the stream.
  l.AddAllArray(std::vector<float>(static_cast<size_t>(io::INT3_MAX_VALUE) + 1, 1.0f));
  io::DataOutputX out;
  EXPECT_THROW(l.Write(out), io::WriteError);
  EXPECT_EQ(out.Size(), 0);
}

TEST(TypedListTest, Growth) {
  // One append at a time from a table of length 0.
  IntList zero(0);
  std::vector<int64_t> caps;
  for (int i = 0; i < 13; ++i) {
    zero.AddInt(i);
    caps.push_back(zero.Capacity());
  }
  // The steps fit growth by half the old capacity, rounded down, but at least to the size needed.
  // From 1, half adds 0, so the need of 2 decides; 4 gives 6, 6 gives 9 and 9 gives 13.
  EXPECT_EQ(caps, (std::vector<int64_t>{1, 2, 3, 4, 6, 6, 9, 9, 9, 13, 13, 13, 13}));

  // Without a table the first growth makes ten slots.
  IntList absent;
  EXPECT_EQ(absent.Capacity(), 0);
  absent.AddInt(1);
  EXPECT_EQ(absent.Capacity(), 10);

  IntList five(5);
  for (int i = 0; i < 5; ++i) five.AddInt(i);
  EXPECT_EQ(five.Capacity(), 5);
  // The sixth element forces growth from 5 by 5 / 2 = 2, giving 7.
  five.AddInt(5);
  EXPECT_EQ(five.Capacity(), 7);

  // Bulk appends grow once, to exactly what is needed; nothing to add grows nothing.
  IntList bulk;
  IntList none;
  // Appending an empty list must not trigger the ten-slot first growth, so the capacity stays 0.
  bulk.AddAll(none);
  EXPECT_EQ(bulk.Capacity(), 0);
  std::vector<int64_t> fifty(50);
  std::iota(fifty.begin(), fifty.end(), 0);
  bulk.AddAllArray(fifty);
  EXPECT_EQ(bulk.Capacity(), 50);
  EXPECT_EQ(bulk.Size(), 50);
  // Source and destination are the same object here. The append must take the original 50 elements
  // even though the table is replaced while growing, and must not chase its own growing size.
  // Position 99 then repeats position 49.
  bulk.AddAll(bulk);  // itself
  EXPECT_EQ(bulk.Size(), 100);
  EXPECT_EQ(bulk.GetInt(99), 49);

  // Beyond the largest table: refused, list unchanged.
  EXPECT_EQ(FailureText([&] { bulk.ensure(ANYLIST_MAX_SIZE + 1); }), "too big size");
  EXPECT_EQ(bulk.Capacity(), 100);
  EXPECT_EQ(bulk.Size(), 100);
}

enum class Add { kDouble, kFloat, kInt, kString };
enum class Get { kString, kInt, kLong, kFloat, kDouble };

// Appends one value to an empty list of the kind and reads it back in another type; numbers read
// back are shown in their shortest text form.
std::string Convert(uint8_t kind, Add add, double number, const char* text, Get get) {
  AnyListPtr l = CreateAnyList(kind);
  switch (add) {
    case Add::kDouble:
      l->AddDouble(number);
      break;
    case Add::kFloat:
      l->AddFloat(static_cast<float>(number));
      break;
    case Add::kInt:
      l->AddInt(static_cast<int64_t>(number));
      break;
    case Add::kString:
      l->AddString(text);
      break;
  }
  switch (get) {
    case Get::kString:
      return l->GetString(0);
    case Get::kInt:
      return std::to_string(l->GetInt(0));
    case Get::kLong:
      return std::to_string(l->GetLong(0));
    case Get::kFloat:
      // The getter's own type reaches ShortestText, so a float is shown with the digits a float
      // needs: 0.1 held at 32 bits reads "0.1" here but "0.10000000149011612" through GetDouble.
      return ShortestText(l->GetFloat(0));
    case Get::kDouble:
      return ShortestText(l->GetDouble(0));
  }
  // Reached only if get holds none of the enumerators; each listed case returns above.
  return "";
}

TEST(TypedListTest, Conversions) {
  struct Case {
    uint8_t kind;
    Add add;
    // Used by the numeric adds; a kString row takes its input from text instead and leaves this at
    // 0.
    double number;
    const char* text;
    Get get;
    const char* want;
  };
  constexpr uint8_t I = ANYLIST_INT, L = ANYLIST_LONG, F = ANYLIST_FLOAT, D = ANYLIST_DOUBLE,
                    S = ANYLIST_STRING;
  // Float to integer drops the fraction, so -2.9 gives -2, and NaN or a value outside int64 gives
  // the smallest int64. 1e39 is above the largest float, so adding it as a double stores +Inf, and
  // reading that as an integer again gives the smallest int64. 16777217 is 2^24 + 1, which a float
  // cannot hold, so it becomes 16777216. GetString shows finite floats with six decimals, unlike
  // the shortest form.
  const Case cases[] = {
      // Texts into number lists.
      {D, Add::kString, 0, "1e3", Get::kString, "1000.000000"},
      {D, Add::kString, 0, "0.1", Get::kDouble, "0.1"},                  // parsed at 64 bits
      {F, Add::kString, 0, "0.1", Get::kDouble, "0.10000000149011612"},  // at 32 bits
      {I, Add::kString, 0, "+7", Get::kInt, "7"},
      {L, Add::kString, 0, "-9223372036854775808", Get::kLong, "-9223372036854775808"},
      {D, Add::kString, 0, "-Infinity", Get::kString, "-Inf"},
      {D, Add::kString, 0, "nAn", Get::kString, "NaN"},
      {F, Add::kString, 0, "+INF", Get::kString, "+Inf"},
      {D, Add::kString, 0, "1e-400", Get::kDouble, "0"},  // too small: zero
      {D, Add::kString, 0, "-1e-400", Get::kDouble, "-0"},
      {F, Add::kString, 0, "1e-50", Get::kFloat, "0"},
      {D, Add::kString, 0, "1.", Get::kDouble, "1"},
      {D, Add::kString, 0, ".5", Get::kDouble, "0.5"},
      {D, Add::kString, 0, "1E+2", Get::kDouble, "100"},
      // Floats into narrower or integer elements.
      {F, Add::kDouble, 1e39, "", Get::kString, "+Inf"},
      {F, Add::kDouble, 1e39, "", Get::kInt, "-9223372036854775808"},
      {F, Add::kDouble, 3.4028235e38, "", Get::kFloat, "3.4028235e+38"},
      {F, Add::kFloat, 0.1, "", Get::kString, "0.100000"},
      {D, Add::kDouble, kNaN, "", Get::kString, "NaN"},
      {D, Add::kDouble, -kInf, "", Get::kString, "-Inf"},
      {D, Add::kDouble, kNaN, "", Get::kLong, "-9223372036854775808"},
      {I, Add::kDouble, -2.9, "", Get::kInt, "-2"},
      {I, Add::kDouble, 9.3e18, "", Get::kInt, "-9223372036854775808"},
      {I, Add::kDouble, -9223372036854775808.0, "", Get::kInt, "-9223372036854775808"},
      {D, Add::kDouble, 2.0000005, "", Get::kString, "2.000001"},
      // Integers into floats: the nearest value.
      {F, Add::kInt, 16777217, "", Get::kLong, "16777216"},
      {I, Add::kInt, 5, "", Get::kFloat, "5"},
      // Texts held as texts.
      {S, Add::kInt, -5, "", Get::kString, "-5"},
      {S, Add::kFloat, 0.1, "", Get::kString, "0.100000"},
      {S, Add::kDouble, 1e6, "", Get::kString, "1000000.000000"},
      {S, Add::kString, 0, "-42", Get::kInt, "-42"},
      {S, Add::kString, 0, "1.5e3", Get::kDouble, "1500"},
      {S, Add::kString, 0, "0.1", Get::kFloat, "0.1"},
      {S, Add::kString, 0, " x ", Get::kString, " x "},
  };
  for (const auto& c : cases) {
    // These rows have no name, so kind, text and number together identify the failing one.
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.text + " " + std::to_string(c.number));
    EXPECT_EQ(Convert(c.kind, c.add, c.number, c.text, c.get), c.want);
  }
  // Set parses like add.
  auto d = NewDoubleListDefault();
  // SetString needs an existing position, so a placeholder goes in first. Exact equality is right
  // here: text and literal must both round to the same nearest double.
  d->AddDouble(0);
  d->SetString(0, "0.1");
  EXPECT_EQ(d->GetDouble(0), 0.1);
}

TEST(TypedListTest, FailureTexts) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* want;
  };
  auto ints = NewIntListDefault();
  ints->AddAllArray(std::vector<int64_t>{1, 2, 3});
  auto texts = NewStringListDefault();
  texts->AddString("abc");
  auto longs = NewLongListDefault();
  auto floats = NewFloatListDefault();
  auto doubles = NewDoubleListDefault();
  // Messages are compared in full, including the leading space and the trailing newline. Reads and
  // filtering put two spaces before "Index:", while set and remove put one. A position equal to
  // the size is already out of bounds. 9223372036854775808 is one above the largest int64, and
  // 1e39 overflows a float though it would fit a double.
  const Case cases[] = {
      {"int parse", [&] { ints->AddString("12x"); }, " Parse error string(12x) to int"},
      {"int set parse", [&] { ints->SetString(0, "1.0"); }, " Parse error string(1.0) to int"},
      {"int sign twice", [&] { ints->AddString("+-5"); }, " Parse error string(+-5) to int"},
      {"int empty", [&] { ints->AddString(""); }, " Parse error string() to int"},
      {"int blank", [&] { ints->AddString(" 5"); }, " Parse error string( 5) to int"},
      {"long overflow", [&] { longs->AddString("9223372036854775808"); },
       " Parse error string(9223372036854775808) to int64"},
      {"float overflow", [&] { floats->AddString("1e39"); },
       " Parse error string(1e39) to float32"},
      {"double overflow", [&] { doubles->AddString("1e309"); },
       " Parse error string(1e309) to float64"},
      {"hex float", [&] { doubles->AddString("0x1p3"); }, " Parse error string(0x1p3) to float64"},
      {"bare exponent", [&] { doubles->AddString("1e"); }, " Parse error string(1e) to float64"},
      {"bare point", [&] { doubles->AddString("."); }, " Parse error string(.) to float64"},
      {"nan with tail", [&] { doubles->AddString("nan(1)"); },
       " Parse error string(nan(1)) to float64"},
      {"text to int", [&] { texts->GetInt(0); }, " Parse error string(abc) to int"},
      {"text to long", [&] { texts->GetLong(0); }, " Parse error string(abc) to int64"},
      {"text to float", [&] { texts->GetFloat(0); }, " Parse error string(abc) to float32"},
      {"text to double", [&] { texts->GetDouble(0); }, " Parse error string(abc) to float64"},
      {"get past size", [&] { ints->GetInt(5); }, "Index out of bounds  Index:  5 , Size:  3\n"},
      {"get at size", [&] { ints->GetValue(3); }, "Index out of bounds  Index:  3 , Size:  3\n"},
      {"set past size", [&] { ints->SetInt(3, 0); }, "Index out of bounds Index:  3 , Size:  3\n"},
      {"remove past size", [&] { ints->remove(4); }, "Index out of bounds Index:  4 , Size:  3\n"},
      {"filter past size",
       [&] {
         // Position 0 is valid and 3 equals the size, so the failure arises on the second entry
         // and reports that entry rather than the whole request.
         ints->Filtering(std::vector<int64_t>{0, 3});
       },
       "Index out of bounds  Index:  3 , Size:  3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureText(c.run), c.want);
  }
  // Failed parses leave every list as it was.
  EXPECT_EQ(ints->ToString(), "[1 2 3]");
  // Sizes are not negative, so a sum of 0 proves that all three lists are still empty.
  EXPECT_EQ(longs->Size() + floats->Size() + doubles->Size(), 0);

  // A negative position is an index failure too, without the module's text.
  for (auto f : std::vector<std::function<void()>>{[&] { ints->GetInt(-1); },
                                                   [&] { ints->SetInt(-1, 0); }}) {
    EXPECT_THROW(f(), std::out_of_range);
    // Calls f a second time, which is fine because a refused access changes nothing. The check
    // above already proved that it throws, so a missing text here cannot be mistaken for a missing
    // failure.
    EXPECT_EQ(FailureText(f).find("Index out of bounds"), std::string::npos);
  }
}

TEST(TypedListTest, ValuesObjectsAndKinds) {
  struct Case {
    AnyListPtr list;
    uint8_t kind;
    uint8_t value_type;
    const char* value_text;
  };
  const Case cases[] = {
      {NewIntListDefault(), ANYLIST_INT, value::VALUE_DECIMAL, "2"},
      {NewLongListDefault(), ANYLIST_LONG, value::VALUE_DECIMAL, "2"},
      {NewFloatListDefault(), ANYLIST_FLOAT, value::VALUE_FLOAT, "2"},
      {NewDoubleListDefault(), ANYLIST_DOUBLE, value::VALUE_DOUBLE, "2"},
      {NewStringListDefault(), ANYLIST_STRING, value::VALUE_TEXT, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Added through the base interface, so each list converts the integer 2 to its own element
    // type. All five then show "2", and the value type is what tells them apart; int and long
    // share the decimal one.
    c.list->AddInt(2);
    EXPECT_EQ(c.list->GetType(), c.kind);
    EXPECT_EQ(CreateAnyList(c.kind)->GetType(), c.kind);
    value::ValuePtr v = c.list->GetValue(0);
    EXPECT_EQ(v->GetValueType(), c.value_type);
    EXPECT_EQ(v->ToString(), c.value_text);
    EXPECT_FALSE(c.list->GetObject(0).has_value());
    // Position 99 is far past the single element, yet GetObject answers with an empty result
    // instead of the index failure that GetValue gives.
    EXPECT_FALSE(c.list->GetObject(99).has_value());
  }
  // Kind numbers without a list of their own fall back to a string list rather than failing, so a
  // caller cannot detect a bad kind from a throw.
  EXPECT_EQ(CreateAnyList(0)->GetType(), ANYLIST_STRING);
  EXPECT_EQ(CreateAnyList(9)->GetType(), ANYLIST_STRING);
}

TEST(TypedListTest, TextForms) {
  struct Case {
    std::vector<double> values;
    bool as_float;
    const char* want;
  };
  // The rows switch to exponent form below 0.0001 and from one million up: 999999.9 stays plain
  // while 1e6 becomes 1e+06. Exponents have a sign and at least two digits. Negative zero keeps
  // its sign, and 5e-324, the smallest positive double, must survive.
  const Case cases[] = {
      {{}, false, "[]"},
      {{1e6, 123456, 1234567, 0.0001, 0.00001, 1.5},
       false,
       "[1e+06 123456 1.234567e+06 0.0001 1e-05 1.5]"},
      {{0.1}, true, "[0.1]"},
      {{static_cast<double>(0.1f)}, false, "[0.10000000149011612]"},
      {{kNaN, kInf, -kInf, -0.0, -1.5e-7}, false, "[NaN +Inf -Inf -0 -1.5e-07]"},
      {{1e100, 999999.9, 123456.5, 100000}, false, "[1e+100 999999.9 123456.5 100000]"},
      {{1e21, 5e-324}, false, "[1e+21 5e-324]"},
      {{3.4028235e38, 16777216}, true, "[3.4028235e+38 1.6777216e+07]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.as_float) {
      FloatList l(0);
      // AddDouble narrows to 32 bits, so 0.1 prints as "0.1". The same float widened into a double
      // list prints 0.10000000149011612, because the shortest form depends on the element width.
      for (double d : c.values) l.AddDouble(d);
      EXPECT_EQ(l.ToString(), c.want);
    } else {
      DoubleList l(0);
      l.AddAllArray(c.values);
      EXPECT_EQ(l.ToString(), c.want);
    }
  }
  // Ten slots but three elements: the text must follow the size, not the capacity.
  IntList ints(10);
  ints.AddAllArray(std::vector<int64_t>{1, 2, 3});
  EXPECT_EQ(ints.ToString(), "[1 2 3]");
  StringList texts(0);
  texts.AddString("a b");
  texts.AddString("");
  // One space separates elements and nothing is quoted, so the empty second text leaves just a
  // trailing space. The form is for display: "a b" looks like two elements and cannot be split
  // back.
  EXPECT_EQ(texts.ToString(), "[a b ]");
}

TEST(TypedListTest, SortingOrders) {
  using Positions = std::vector<int64_t>;
  struct Case {
    const char* name;
    std::function<AnyListPtr()> make;
    bool asc;
    // Source positions in sorted order, not ranks: {30, 10, 20} ascending gives {1, 2, 0}, since
    // 10 sits at position 1.
    Positions want;
  };
  auto ints = [](std::vector<int64_t> v) {
    // Captures v by value because the returned closure outlives the parameter.
    return [v] {
      auto l = NewIntListDefault();
      l->AddAllArray(v);
      return AnyListPtr(l);
    };
  };
  auto doubles = [](std::vector<double> v) {
    return [v] {
      auto l = NewDoubleListDefault();
      l->AddAllArray(v);
      return AnyListPtr(l);
    };
  };
  auto texts = [](std::vector<std::string> v) {
    return [v] {
      auto l = NewStringListDefault();
      l->AddAllArray(v);
      return AnyListPtr(l);
    };
  };
  // NaN goes last in both directions, so descending is not simply the reverse of ascending: {2,
  // NaN, 1, Inf} gives {3, 0, 2, 1}. Texts compare as unsigned bytes, which puts \xff after "b".
  // INT64_MIN next to INT64_MAX would break a comparison by subtraction, as the difference
  // overflows.
  const Case cases[] = {
      {"ints asc", ints({30, 10, 20}), true, {1, 2, 0}},
      {"ints desc", ints({30, 10, 20}), false, {0, 2, 1}},
      {"negative ints", ints({-1, INT64_MIN, INT64_MAX}), true, {1, 0, 2}},
      {"nan last asc", doubles({2, kNaN, 1}), true, {2, 0, 1}},
      {"nan last desc", doubles({2, kNaN, 1, kInf}), false, {3, 0, 2, 1}},
      {"texts bytewise", texts({"b", "ab", "\xff", "a"}), true, {3, 1, 0, 2}},
      {"prefix first", texts({"abc", "ab"}), true, {1, 0}},
      {"empty", ints({}), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnyListPtr l = c.make();
    // Sorting returns positions and must leave the elements in place; the text taken here is
    // compared again afterwards.
    const std::string before = l->ToString();
    EXPECT_EQ(l->Sorting(c.asc), c.want);
    EXPECT_EQ(l->ToString(), before);
  }
}

TEST(TypedListTest, SortingWithChildBreaksTies) {
  auto keys = NewIntListDefault();
  keys->AddAllArray(std::vector<int64_t>{5, 5, 1});
  auto child = NewStringListDefault();
  child->AddAllArray(std::vector<std::string>{"b", "a", "c"});
  // The key 1 at position 2 comes first. The two 5s tie, and their children "b" and "a" put
  // position 1 before 0. Each direction applies to its own list: reversing the child swaps only
  // the tied pair, reversing the keys moves position 2 to the end.
  EXPECT_EQ(keys->SortingAnyList(true, *child, true), (std::vector<int64_t>{2, 1, 0}));
  EXPECT_EQ(keys->SortingAnyList(true, *child, false), (std::vector<int64_t>{2, 0, 1}));
  EXPECT_EQ(keys->SortingAnyList(false, *child, true), (std::vector<int64_t>{1, 0, 2}));

  // Numeric children compare as doubles; not-a-number children go last among ties.
  auto nums = NewDoubleListDefault();
  nums->AddAllArray(std::vector<double>{kNaN, 2, 1});
  auto same = NewIntListDefault();
  // Equal keys throughout, so the child alone decides the order.
  same->AddAllArray(std::vector<int64_t>{7, 7, 7});
  EXPECT_EQ(same->SortingAnyList(true, *nums, true), (std::vector<int64_t>{2, 1, 0}));
  EXPECT_EQ(same->SortingAnyList(true, *nums, false), (std::vector<int64_t>{1, 2, 0}));

  // A child shorter than the list fails with its own position failure.
  auto short_child = NewStringListDefault();
  // The keys at positions 0 and 1 tie, so the sort must look up child position 1, which this
  // one-element child lacks.
  short_child->AddString("x");
  EXPECT_EQ(FailureText([&] { keys->SortingAnyList(true, *short_child, true); }),
            "Index out of bounds  Index:  1 , Size:  1\n");
  // The lock was released: sorting again works.
  EXPECT_EQ(keys->Sorting(true), (std::vector<int64_t>{2, 0, 1}));
}

// Many not-a-number elements and ties: a comparison that is not a strict weak order would let
// the sort run off its array (AddressSanitizer) or lose positions.
TEST(TypedListTest, SortingLargeInputsWithNaNAndTies) {
  // The fixed seed makes the same input on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  DoubleList l(0);
  DoubleList child(0);
  for (int i = 0; i < 2000; ++i) {
    const int r = static_cast<int>(rng() % 10);
    // Remainders 0 to 2 become NaN, about three in ten. The others give just seven distinct
    // numbers, so 2000 elements are full of ties for the child to settle.
    l.AddDouble(r < 3 ? kNaN : static_cast<double>(r));
    child.AddDouble(rng() % 4 == 0 ? kNaN : static_cast<double>(rng() % 5));
  }
  for (bool asc : {true, false}) {
    for (const auto& order : {l.Sorting(asc), l.SortingAnyList(asc, child, !asc)}) {
      std::vector<int64_t> seen = order;
      std::sort(seen.begin(), seen.end());
      std::vector<int64_t> all(2000);
      std::iota(all.begin(), all.end(), 0);
      // Sorted, the positions must be exactly 0 to 1999, which catches both lost and repeated
      // ones. This is an ASSERT because the loop below uses them as indexes.
      ASSERT_EQ(seen, all);
      bool in_nan = false;
      for (size_t i = 0; i < order.size(); ++i) {
        const double v = l.GetDouble(order[i]);
        if (std::isnan(v)) {
          in_nan = true;
          continue;
        }
        // No number may follow a NaN. It also guarantees that the previous element read below is a
        // number, since comparing with NaN would be false either way.
        ASSERT_FALSE(in_nan) << "a number after not-a-number at " << i;
        if (i > 0) {
          const double p = l.GetDouble(order[i - 1]);
          ASSERT_TRUE(asc ? p <= v : p >= v);
        }
      }
    }
  }
}

TEST(TypedListTest, CompareChild) {
  auto texts = NewStringListDefault();
  texts->AddAllArray(std::vector<std::string>{"a", "b", "a"});
  auto nums = NewIntListDefault();
  nums->AddAllArray(std::vector<int64_t>{1, 2, 1});
  auto nan = NewDoubleListDefault();
  nan->AddAllArray(std::vector<double>{kNaN, 1});
  struct Case {
    const AnyList* child;
    bool ord;
    int64_t i1, i2;
    int want;
  };
  // A negative result puts i1 first, and 0 is a tie. Reversing ord flips the sign for texts and
  // integers, but with NaN at i1 the result is -1 in both directions, so callers cannot get the
  // reverse order by negating.
  const Case cases[] = {
      {texts.get(), true, 0, 1, -1}, {texts.get(), false, 0, 1, 1}, {texts.get(), true, 0, 2, 0},
      {nums.get(), true, 1, 0, 1},   {nums.get(), false, 1, 0, -1}, {nums.get(), true, 0, 2, 0},
      {nan.get(), true, 0, 1, -1},   {nan.get(), false, 0, 1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareChild(*c.child, c.ord, c.i1, c.i2), c.want) << c.i1 << "," << c.i2;
  }
}

TEST(TypedListTest, FilteringAndRemove) {
  auto l = NewIntListDefault();
  l->AddAllArray(std::vector<int64_t>{10, 20, 30});
  // Positions may come in any order and repeat, and the result follows them: 2, 0, 2 picks 30, 10,
  // 30.
  AnyListPtr f = l->Filtering(std::vector<int64_t>{2, 0, 2});
  EXPECT_EQ(f->ToString(), "[30 10 30]");
  EXPECT_EQ(static_cast<IntList&>(*f).Capacity(), 3);  // sized by the source list
  // Five positions from a three-element list: the result outgrows its initial table and must grow
  // while it is filled.
  EXPECT_EQ(l->Filtering(std::vector<int64_t>{0, 1, 2, 0, 1})->Size(), 5);
  EXPECT_EQ(l->Filtering({})->Size(), 0);

  // Returns the removed element and closes the gap, so 30 moves from position 2 to 1.
  EXPECT_EQ(l->remove(1), 20);
  EXPECT_EQ(l->ToString(), "[10 30]");
  EXPECT_EQ(l->Size(), 2);
  EXPECT_EQ(l->ToArray(), (std::vector<int64_t>{10, 30}));
  // Hands back the element it replaces, here 10.
  EXPECT_EQ(l->set(0, 11), 10);

  StringList s(0);
  s.AddAllArray(std::vector<std::string>{"x", "y"});
  EXPECT_EQ(s.remove(0), "x");
  // Must land right after the shifted "y"; an append that ignored the reduced size would leave a
  // stale or empty slot between them.
  s.AddString("z");
  EXPECT_EQ(s.ToString(), "[y z]");
}

}  // namespace
}  // namespace tessel::list
