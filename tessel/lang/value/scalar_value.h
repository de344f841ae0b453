// The scalar values: flag, numbers, text, text hash, byte sequence and IPv4 address. Each holds
// its content in the public field `Val`; its body is the matching form of the binary stream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tessel/lang/value/typed_value.h"

namespace tessel::value {

class BoolValue final : public TypedValue<bool, VALUE_BOOLEAN> {
 public:
  using TypedValue::TypedValue;
  // Any byte but 1 reads as false.
  void Read(io::DataInputX& in) override { Val = in.ReadBool(); }
  void Write(io::DataOutputX& out) const override { out.WriteBool(Val); }
  std::string ToString() const override { return Val ? "true" : "false"; }
};

// A signed 64-bit number in the compact Decimal form.
class DecimalValue final : public TypedValue<int64_t, VALUE_DECIMAL> {
 public:
  using TypedValue::TypedValue;
  void Read(io::DataInputX& in) override { Val = in.ReadDecimal(); }
  void Write(io::DataOutputX& out) const override { out.WriteDecimal(Val); }
  std::string ToString() const override { return std::to_string(Val); }
};

// A signed 32-bit number, always 4 bytes.
class IntValue final : public TypedValue<int32_t, VALUE_DECIMAL_INT> {
 public:
  using TypedValue::TypedValue;
  void Read(io::DataInputX& in) override { Val = in.ReadInt(); }
  void Write(io::DataOutputX& out) const override { out.WriteInt(Val); }
  std::string ToString() const override { return std::to_string(Val); }
};

// A signed 64-bit number, always 8 bytes.
class LongValue final : public TypedValue<int64_t, VALUE_DECIMAL_LONG> {
 public:
  using TypedValue::TypedValue;
  void Read(io::DataInputX& in) override { Val = in.ReadLong(); }
  void Write(io::DataOutputX& out) const override { out.WriteLong(Val); }
  std::string ToString() const override { return std::to_string(Val); }
};

class FloatValue final : public TypedValue<float, VALUE_FLOAT> {
 public:
  using TypedValue::TypedValue;
  void Read(io::DataInputX& in) override { Val = in.ReadFloat(); }
  void Write(io::DataOutputX& out) const override { out.WriteFloat(Val); }
  std::string ToString() const override { return detail::FormatFloat(Val); }
};

class DoubleValue final : public TypedValue<double, VALUE_DOUBLE> {
 public:
  using TypedValue::TypedValue;
  void Read(io::DataInputX& in) override { Val = in.ReadDouble(); }
  void Write(io::DataOutputX& out) const override { out.WriteDouble(Val); }
  std::string ToString() const override { return detail::FormatDouble(Val); }
};

// Text as bytes (UTF-8 by convention, never checked).
class TextValue final : public TypedValue<std::string, VALUE_TEXT> {
 public:
  using TypedValue::TypedValue;
  void Read(io::DataInputX& in) override { Val = in.ReadText(); }
  void Write(io::DataOutputX& out) const override { out.WriteText(Val); }
  std::string ToString() const override { return Val; }
};

// The 32-bit hash of a text that travels separately.
class TextHashValue final : public TypedValue<int32_t, VALUE_TEXT_HASH> {
 public:
  using TypedValue::TypedValue;
  void Read(io::DataInputX& in) override { Val = in.ReadInt(); }
  void Write(io::DataOutputX& out) const override { out.WriteInt(Val); }
  std::string ToString() const override { return std::to_string(Val); }
};

class BlobValue final : public TypedValue<io::Bytes, VALUE_BLOB> {
 public:
  using TypedValue::TypedValue;
  void Read(io::DataInputX& in) override { Val = in.ReadBlob(); }
  void Write(io::DataOutputX& out) const override { out.WriteBlob(Val); }
  // Lower-case hex digits, two per byte.
  std::string ToString() const override;
};

// An IPv4 address, first octet first; its body is the four bytes without a prefix.
class IP4Value final : public TypedValue<std::array<uint8_t, 4>, VALUE_IP4ADDR> {
 public:
  using TypedValue::TypedValue;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override { out.WriteBytes(Val); }
  // Dotted decimal, e.g. 10.0.0.1.
  std::string ToString() const override;
};

std::shared_ptr<BoolValue> NewBoolValue(bool v);
std::shared_ptr<DecimalValue> NewDecimalValue(int64_t v);
std::shared_ptr<IntValue> NewIntValue(int32_t v);
std::shared_ptr<LongValue> NewLongValue(int64_t v);
std::shared_ptr<FloatValue> NewFloatValue(float v);
std::shared_ptr<DoubleValue> NewDoubleValue(double v);
std::shared_ptr<TextValue> NewTextValue(std::string_view v);
std::shared_ptr<TextHashValue> NewTextHashValue(int32_t v);
std::shared_ptr<BlobValue> NewBlobValue(std::span<const uint8_t> v);
// Takes the first four bytes of v; a shorter sequence is padded with zero bytes.
std::shared_ptr<IP4Value> NewIP4Value(std::span<const uint8_t> v);

}  // namespace tessel::value
