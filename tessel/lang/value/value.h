// Value: the tagged value family. Every value has a one-byte type code; WriteValue puts the code
// in front of the value's body so that ReadValue can rebuild a value without knowing its type in
// advance. Packs use values wherever a field may hold data of several kinds.
//
// Values are records passed by reference: a ValuePtr put into a map or list is shared with whoever
// else holds it. The empty ValuePtr is the absent value ("nothing"), which is distinct from
// NULL_VALUE (a value of type VALUE_NULL) and from the empty text. NULL_VALUE is one immortal
// object; its handle carries no reference count, so copying it costs no atomic operation.
//
// Values carry no lock: a value is built by one thread and then handed over.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"

namespace tessel::value {

// Type codes.
inline constexpr uint8_t VALUE_NULL = 0;
inline constexpr uint8_t VALUE_BOOLEAN = 10;
inline constexpr uint8_t VALUE_DECIMAL = 20;
inline constexpr uint8_t VALUE_DECIMAL_INT = 21;
inline constexpr uint8_t VALUE_DECIMAL_LONG = 22;
inline constexpr uint8_t VALUE_FLOAT = 30;
inline constexpr uint8_t VALUE_DOUBLE = 40;
inline constexpr uint8_t VALUE_DOUBLE_SUMMARY = 45;
inline constexpr uint8_t VALUE_LONG_SUMMARY = 46;
// Reserved: no value type carries it, so CreateValue refuses it like any unknown code.
inline constexpr uint8_t FLOAT_SUMMARY = 47;
inline constexpr uint8_t VALUE_TEXT = 50;
inline constexpr uint8_t VALUE_TEXT_HASH = 51;
inline constexpr uint8_t VALUE_BLOB = 60;
inline constexpr uint8_t VALUE_IP4ADDR = 61;
inline constexpr uint8_t VALUE_LIST = 70;
inline constexpr uint8_t ARRAY_INT = 71;
inline constexpr uint8_t ARRAY_FLOAT = 72;
inline constexpr uint8_t ARRAY_TEXT = 73;
inline constexpr uint8_t ARRAY_LONG = 74;
inline constexpr uint8_t VALUE_MAP = 80;
inline constexpr uint8_t INT_VALUE_MAP = 81;

// Lists and maps read from a stream may nest this deep (the outermost counts as 1); deeper input
// fails with a ReadError instead of exhausting the stack.
inline constexpr int kMaxValueNesting = 64;

// Misuse of a value: a position outside a list, an absent entry met by Equals.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Value;
using ValuePtr = std::shared_ptr<Value>;

class Value {
 public:
  constexpr Value() = default;
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  virtual ~Value() = default;

  // Order: an absent other sorts first (the result is 1), values of different codes order by
  // code, values of one code by content. 0 for every pair that Equals calls equal.
  int CompareTo(const Value* other) const;
  int CompareTo(const ValuePtr& other) const { return CompareTo(other.get()); }
  // False for an absent other or another code; otherwise the rules of each type.
  bool Equals(const Value* other) const;
  bool Equals(const ValuePtr& other) const { return Equals(other.get()); }

  virtual uint8_t GetValueType() const = 0;
  // Reads the body (without the code). ReadError on truncated or malformed input.
  virtual void Read(io::DataInputX& in) = 0;
  // Writes the body (without the code). WriteError when the body cannot be written.
  virtual void Write(io::DataOutputX& out) const = 0;
  // Text form for logs and the text forms of maps and lists.
  virtual std::string ToString() const = 0;

 protected:
  // REQUIRES: other.GetValueType() == GetValueType().
  virtual bool EqualsSame(const Value& other) const = 0;
  virtual int CompareSame(const Value& other) const = 0;
};

class NullValue final : public Value {
 public:
  constexpr NullValue() = default;
  uint8_t GetValueType() const override { return VALUE_NULL; }
  void Read(io::DataInputX&) override {}
  void Write(io::DataOutputX&) const override {}
  std::string ToString() const override { return "null"; }

 protected:
  bool EqualsSame(const Value&) const override { return true; }
  int CompareSame(const Value&) const override { return 0; }
};

namespace detail {
// Storage of the one NullValue: constant-initialised and never destroyed, so it is valid during
// the dynamic initialisation and the destruction of every other static object.
struct ImmortalNull {
  union {
    NullValue value;
  };
  constexpr ImmortalNull() : value() {}
  ~ImmortalNull() {}
};
inline constinit ImmortalNull null_storage;
}  // namespace detail

// The one shared null value: a handle without a control block (aliasing an empty owner).
inline const ValuePtr NULL_VALUE{ValuePtr(), &detail::null_storage.value};

// A new empty value of the type the code names (NULL_VALUE for 0). Unknown codes raise a
// ReadError whose text begins "unknown value : " followed by the code in decimal.
ValuePtr CreateValue(uint8_t code);
// The code as a Byte, then the body. An absent value raises a WriteError.
io::DataOutputX& WriteValue(io::DataOutputX& out, const Value& v);
io::DataOutputX& WriteValue(io::DataOutputX& out, const ValuePtr& v);
// One code Byte, then the body of that type. Never returns the absent value.
ValuePtr ReadValue(io::DataInputX& in);

namespace detail {
// Counts the nesting of structured reads on this thread; the constructor raises a ReadError past
// kMaxValueNesting. Held by the Read of every list and map.
class ReadNesting {
 public:
  ReadNesting();
  ~ReadNesting();
  ReadNesting(const ReadNesting&) = delete;
  ReadNesting& operator=(const ReadNesting&) = delete;
};

// Text of an absent entry inside the text form of a list or map.
inline constexpr const char* kAbsentText = "<nil>";
inline std::string TextOf(const Value* v) {
  return v ? v->ToString() : kAbsentText;
}
// Shortest decimal form of a float that reads back the same.
std::string FormatDouble(double d);
std::string FormatFloat(float f);
// A WriteError for an absent entry of a list or map.
[[noreturn]] void ThrowAbsentWrite(const char* where);
[[noreturn]] void ThrowAbsentEquals(const char* where);
}  // namespace detail

}  // namespace tessel::value
