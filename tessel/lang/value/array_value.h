// The array values: a Short element count, then the elements. Arrays of more than 32767 elements
// cannot be written (WriteError); a negative count read from a stream is a ReadError.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tessel/lang/value/typed_value.h"

namespace tessel::value {

// The base takes the element type and the type code; the inherited constructors let NewIntArray
// pass in a finished vector.
class IntArray final : public TypedValue<std::vector<int32_t>, ARRAY_INT> {
 public:
  using TypedValue::TypedValue;
  // The assignment runs only after the read has returned, so a ReadError leaves the old elements
  // in place. A good read replaces them all, where a map value would merge.
  void Read(io::DataInputX& in) override { Val = in.ReadIntArray(); }
  void Write(io::DataOutputX& out) const override { out.WriteIntArray(Val); }
  std::string ToString() const override;
};

class FloatArray final : public TypedValue<std::vector<float>, ARRAY_FLOAT> {
 public:
  using TypedValue::TypedValue;
  void Read(io::DataInputX& in) override { Val = in.ReadFloatArray(); }
  void Write(io::DataOutputX& out) const override { out.WriteFloatArray(Val); }
  std::string ToString() const override;
};

class TextArray final : public TypedValue<std::vector<std::string>, ARRAY_TEXT> {
 public:
  using TypedValue::TypedValue;
  void Read(io::DataInputX& in) override { Val = in.ReadTextArray(); }
  // An array over the element limit raises its WriteError here, not when the array is built.
  void Write(io::DataOutputX& out) const override { out.WriteTextArray(Val); }
  std::string ToString() const override;
};

class LongArray final : public TypedValue<std::vector<int64_t>, ARRAY_LONG> {
 public:
  using TypedValue::TypedValue;
  void Read(io::DataInputX& in) override { Val = in.ReadLongArray(); }
  void Write(io::DataOutputX& out) const override { out.WriteLongArray(Val); }
  std::string ToString() const override;
};

// The factories take spans, so a vector, a std::array or a plain array can be passed as it is; an
// empty span gives an array with no elements.
std::shared_ptr<IntArray> NewIntArray(std::span<const int32_t> v);
std::shared_ptr<FloatArray> NewFloatArray(std::span<const float> v);
std::shared_ptr<TextArray> NewTextArray(std::span<const std::string> v);
std::shared_ptr<LongArray> NewLongArray(std::span<const int64_t> v);

}  // namespace tessel::value
