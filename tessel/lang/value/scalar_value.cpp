/*
 * Turns byte sequences into hex and IPv4 addresses into dotted decimal, reads the four-byte
 * address body, and builds each scalar in a shared pointer. The builders for text, bytes and
 * addresses copy out of the view they are given, so the caller's buffer need not outlive the
 * value.
 */
#include "tessel/lang/value/scalar_value.h"

#include <algorithm>

namespace tessel::value {

std::string BlobValue::ToString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(Val.size() * 2);
  for (uint8_t b : Val) {
    // High nibble first; the byte 0x0A gives "0a", so the leading zero is kept.
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0x0F]);
  }
  return s;
}

void IP4Value::Read(io::DataInputX& in) {
  const io::Bytes b = in.ReadBytes(4);
  std::copy_n(b.begin(), 4, Val.begin());
}

std::string IP4Value::ToString() const {
  return std::to_string(Val[0]) + "." + std::to_string(Val[1]) + "." + std::to_string(Val[2]) +
         "." + std::to_string(Val[3]);
}

std::shared_ptr<BoolValue> NewBoolValue(bool v) {
  return std::make_shared<BoolValue>(v);
}
std::shared_ptr<DecimalValue> NewDecimalValue(int64_t v) {
  return std::make_shared<DecimalValue>(v);
}
std::shared_ptr<IntValue> NewIntValue(int32_t v) {
  return std::make_shared<IntValue>(v);
}
std::shared_ptr<LongValue> NewLongValue(int64_t v) {
  return std::make_shared<LongValue>(v);
}
std::shared_ptr<FloatValue> NewFloatValue(float v) {
  return std::make_shared<FloatValue>(v);
}
std::shared_ptr<DoubleValue> NewDoubleValue(double v) {
  return std::make_shared<DoubleValue>(v);
}
std::shared_ptr<TextValue> NewTextValue(std::string_view v) {
  return std::make_shared<TextValue>(std::string(v));
}
std::shared_ptr<TextHashValue> NewTextHashValue(int32_t v) {
  return std::make_shared<TextHashValue>(v);
}
std::shared_ptr<BlobValue> NewBlobValue(std::span<const uint8_t> v) {
  return std::make_shared<BlobValue>(io::Bytes(v.begin(), v.end()));
}
std::shared_ptr<IP4Value> NewIP4Value(std::span<const uint8_t> v) {
  std::array<uint8_t, 4> a{};
  std::copy_n(v.begin(), std::min<size_t>(v.size(), 4), a.begin());
  return std::make_shared<IP4Value>(a);
}

}  // namespace tessel::value
