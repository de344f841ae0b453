/*
 * Dispatches on the type code for the value family: a read takes one code byte, builds an empty
 * value of that type and lets it fill itself from the stream; a write puts out the code and then
 * the body. Comparison and equality settle absent values and differing codes here, so the per-type
 * hooks meet only their own kind. A per-thread counter bounds how deep structured reads may nest.
 */
#include "tessel/lang/value/value.h"

#include <charconv>
#include <cmath>

#include "tessel/io/io_error.h"
#include "tessel/lang/value/array_value.h"
#include "tessel/lang/value/int_map_value.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/map_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/lang/value/summary_value.h"

namespace tessel::value {
namespace {

// Number of live ReadNesting guards; being per thread, reads on different threads do not count
// against each other.
thread_local int read_nesting = 0;

template <typename F>
std::string ShortestText(F f) {
  // to_chars has its own spellings for NaN and the infinities, so they are settled first.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  // to_chars writes no terminating zero, so r.ptr marks the end; the shortest form of a double
  // takes at most 24 characters, well within buf.
  return std::string(buf, r.ptr);
}

}  // namespace

int Value::CompareTo(const Value* other) const {
  if (other == nullptr) return 1;
  const uint8_t a = GetValueType(), b = other->GetValueType();
  // Codes decide before content: an IntValue of 5 sorts before a LongValue of 1, as 21 < 22.
  if (a != b) return a < b ? -1 : 1;
  return CompareSame(*other);
}

bool Value::Equals(const Value* other) const {
  if (other == nullptr || other->GetValueType() != GetValueType()) return false;
  return EqualsSame(*other);
}

ValuePtr CreateValue(uint8_t code) {
  switch (code) {
    case VALUE_NULL:
      return NULL_VALUE;
    case VALUE_BOOLEAN:
      return std::make_shared<BoolValue>();
    case VALUE_DECIMAL:
      return std::make_shared<DecimalValue>();
    case VALUE_DECIMAL_INT:
      return std::make_shared<IntValue>();
    case VALUE_DECIMAL_LONG:
      return std::make_shared<LongValue>();
    case VALUE_FLOAT:
      return std::make_shared<FloatValue>();
    case VALUE_DOUBLE:
      return std::make_shared<DoubleValue>();
    case VALUE_DOUBLE_SUMMARY:
      return std::make_shared<DoubleSummary>();
    case VALUE_LONG_SUMMARY:
      return std::make_shared<LongSummary>();
    case VALUE_TEXT:
      return std::make_shared<TextValue>();
    case VALUE_TEXT_HASH:
      return std::make_shared<TextHashValue>();
    case VALUE_BLOB:
      return std::make_shared<BlobValue>();
    case VALUE_IP4ADDR:
      return std::make_shared<IP4Value>();
    case VALUE_LIST:
      return std::make_shared<ListValue>();
    case ARRAY_INT:
      return std::make_shared<IntArray>();
    case ARRAY_FLOAT:
      return std::make_shared<FloatArray>();
    case ARRAY_TEXT:
      return std::make_shared<TextArray>();
    case ARRAY_LONG:
      return std::make_shared<LongArray>();
    case VALUE_MAP:
      return std::make_shared<MapValue>();
    case INT_VALUE_MAP:
      return std::make_shared<IntMapValue>();
    default:
      throw io::ReadError("unknown value : " + std::to_string(code));
  }
}

io::DataOutputX& WriteValue(io::DataOutputX& out, const Value& v) {
  out.WriteByte(v.GetValueType());
  v.Write(out);
  return out;
}

io::DataOutputX& WriteValue(io::DataOutputX& out, const ValuePtr& v) {
  // Checked before the code byte goes out, so this failure writes nothing to the stream.
  if (!v) throw io::WriteError("cannot write an absent value");
  return WriteValue(out, *v);
}

ValuePtr ReadValue(io::DataInputX& in) {
  ValuePtr v = CreateValue(in.ReadByte());
  v->Read(in);
  return v;
}

namespace detail {

ReadNesting::ReadNesting() {
  // Tested before the increment: a constructor that throws gets no destructor call, so counting
  // first would leave the counter too high for good. With 64 guards alive, the 65th throws.
  if (read_nesting >= kMaxValueNesting) {
    throw io::ReadError("value nesting deeper than " + std::to_string(kMaxValueNesting));
  }
  ++read_nesting;
}

ReadNesting::~ReadNesting() {
  --read_nesting;
}

std::string FormatDouble(double d) {
  return ShortestText(d);
}
std::string FormatFloat(float f) {
  return ShortestText(f);
}

void ThrowAbsentWrite(const char* where) {
  throw io::WriteError(std::string("cannot write an absent ") + where + " entry");
}

void ThrowAbsentEquals(const char* where) {
  throw ValueError(std::string("absent ") + where + " entry cannot be compared");
}

}  // namespace detail
}  // namespace tessel::value
