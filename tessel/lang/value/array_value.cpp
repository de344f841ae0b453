/*
 * Gives the four array values their text form and builds them from spans. Each ToString passes its
 * elements and a formatter to one shared Join. Each factory copies the span into a vector owned by
 * the new value, so later changes to the caller's storage don't reach it.
 */
#include "tessel/lang/value/array_value.h"

namespace tessel::value {
namespace {

// "[a,b,c]" with each element in its own text form.
template <typename T, typename F>
std::string Join(const std::vector<T>& v, F format) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    // The comma goes before each element but the first, so no elements give "[]" and 1, 2 give
    // "[1,2]".
    if (i > 0) s += ',';
    s += format(v[i]);
  }
  s += ']';
  return s;
}

}  // namespace

std::string IntArray::ToString() const {
  return Join(Val, [](int32_t x) { return std::to_string(x); });
}
std::string FloatArray::ToString() const {
  return Join(Val, detail::FormatFloat);
}
std::string TextArray::ToString() const {
  // Texts go in without quotes or escapes.
  return Join(Val, [](const std::string& x) { return x; });
}
std::string LongArray::ToString() const {
  return Join(Val, [](int64_t x) { return std::to_string(x); });
}

std::shared_ptr<IntArray> NewIntArray(std::span<const int32_t> v) {
  return std::make_shared<IntArray>(std::vector<int32_t>(v.begin(), v.end()));
}
std::shared_ptr<FloatArray> NewFloatArray(std::span<const float> v) {
  return std::make_shared<FloatArray>(std::vector<float>(v.begin(), v.end()));
}
std::shared_ptr<TextArray> NewTextArray(std::span<const std::string> v) {
  return std::make_shared<TextArray>(std::vector<std::string>(v.begin(), v.end()));
}
std::shared_ptr<LongArray> NewLongArray(std::span<const int64_t> v) {
  return std::make_shared<LongArray>(std::vector<int64_t>(v.begin(), v.end()));
}

}  // namespace tessel::value
