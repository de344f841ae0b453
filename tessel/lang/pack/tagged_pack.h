// The shared shape of the tagged packs (TagCountPack, TagLogPack): a category, a cached 64-bit tag
// hash, a map of tags and a map of fields, behind the common header. Body after the header:
// version Byte 0, Category as Text, the tag hash as Decimal, the tags and the fields each as by
// WriteValue (both must be map values when read).
//
// The tag hash is computed by the first write that finds it 0 with tags present, and is then kept
// and sent again by every later write, even when tags were added in between: the series id that
// the server has seen must not change under it. Writing therefore changes the pack, so one pack is
// written by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/value/map_value.h"
#include "tessel/lang/value/summary_value.h"

namespace tessel::pack {

// The tag part of a write, shared by every tagged pack: when hash is 0 and tags is not empty, the
// Hash64 of the tags' bytes (code 80 and body) is stored into hash first; then hash as Decimal and
// the tags' bytes follow. An absent tags map raises a WriteError naming the pack.
void WriteTagPart(io::DataOutputX& out, const value::MapValue* tags, int64_t& hash,
                  const char* pack_name);

// A map read with ReadValue that must be a map value; anything else raises a ReadError.
std::shared_ptr<value::MapValue> ReadMapField(io::DataInputX& in, const char* what);

// The number of a field value by its code: decimal, int, long, float and double give their number,
// the summaries their average; anything else (and an absent value) gives 0. GetLong cuts floats
// toward zero (NaN gives 0, values beyond the range saturate).
double FieldAsDouble(const value::Value* v);
int64_t FieldAsLong(const value::Value* v);

namespace detail {

template <typename T>
struct IsValuePtr : std::false_type {};
template <typename V>
struct IsValuePtr<std::shared_ptr<V>> : std::is_base_of<value::Value, V> {};

template <typename T>
inline constexpr bool kIsCharType =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t> ||
    std::is_same_v<T, wchar_t>;

// The rows of the kind-dispatching Put. Decided on the exact type given, so that small integers
// never promote into another row.
enum class PutKind {
  kFloat,     // float
  kDouble,    // double
  kDecimal,   // signed integers of 32 bits or more (int, long, long long)
  kWideInt,   // int16_t and unsigned integers of 32 bits or more
  kText,      // anything that views as a text
  kValue,     // a value of the value family
  kTextForm,  // everything else, as its default text form
};

template <typename T>
constexpr PutKind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, float>) {
    return PutKind::kFloat;
  } else if constexpr (std::is_same_v<U, double>) {
    return PutKind::kDouble;
  } else if constexpr (IsValuePtr<U>::value) {
    return PutKind::kValue;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return PutKind::kText;
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool> && !kIsCharType<U>) {
    if constexpr (std::is_signed_v<U> && sizeof(U) >= 4) return PutKind::kDecimal;
    if constexpr (std::is_same_v<U, short> || (std::is_unsigned_v<U> && sizeof(U) >= 4)) {
      return PutKind::kWideInt;
    }
    return PutKind::kTextForm;
  } else {
    return PutKind::kTextForm;
  }
}

// The default text form: decimal for every integer (characters included), true or false for a
// flag, and what operator<< prints for anything else.
template <typename T>
std::string TextForm(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return std::to_string(static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return std::to_string(static_cast<unsigned long long>(v));
  } else {
    static_assert(
        requires(std::ostream & o, const U& x) { o << x; },
        "Put takes numbers, texts, values and types that print with operator<<");
    std::ostringstream s;
    s << v;
    return s.str();
  }
}

}  // namespace detail

// Derived names its fields map (Data, Fields) through FieldMap(). kWideAsText: int16_t and the
// wide unsigned integers go in as text instead of decimal (the tag-log rule).
template <class Derived, int16_t kType, bool kWideAsText>
class TaggedPack : public HeaderPack {
 public:
  int16_t GetPackType() const override { return kType; }

  // Puts a text tag. The tag hash is not reset.
  void PutTag(const std::string& key, std::string_view v) { Tags->PutString(key, v); }
  // The text of a text-valued tag, "" otherwise.
  std::string GetTag(const std::string& key) const { return Tags->GetString(key); }

  // Puts a field converted by the exact type of v (see detail::PutKind). An absent value handle
  // stores the null value, so the map stays writable.
  template <typename T>
  void Put(const std::string& key, const T& v) {
    value::MapValue& m = FieldsRef();
    constexpr detail::PutKind kind = detail::KindOf<T>();
    if constexpr (kind == detail::PutKind::kFloat) {
      m.Put(key, value::NewFloatValue(v));
    } else if constexpr (kind == detail::PutKind::kDouble) {
      m.Put(key, value::NewDoubleValue(v));
    } else if constexpr (kind == detail::PutKind::kDecimal) {
      m.PutLong(key, static_cast<int64_t>(v));
    } else if constexpr (kind == detail::PutKind::kWideInt) {
      if constexpr (kWideAsText) {
        m.PutString(key, detail::TextForm(v));
      } else {
        // An unsigned number above the signed range becomes negative, as the wire form wants.
        m.PutLong(key, static_cast<int64_t>(v));
      }
    } else if constexpr (kind == detail::PutKind::kText) {
      if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
        m.PutString(key, v == nullptr ? std::string_view() : std::string_view(v));
      } else {
        m.PutString(key, std::string_view(v));
      }
    } else if constexpr (kind == detail::PutKind::kValue) {
      m.Put(key, v ? value::ValuePtr(v) : value::NULL_VALUE);
    } else {
      m.PutString(key, detail::TextForm(v));
    }
  }

  // The field's value, or the absent value.
  value::ValuePtr Get(const std::string& key) const { return FieldsRef().Get(key); }
  double GetFloat(const std::string& key) const { return FieldAsDouble(Get(key).get()); }
  int64_t GetLong(const std::string& key) const { return FieldAsLong(Get(key).get()); }
  bool IsEmpty() const { return FieldsRef().IsEmpty(); }
  size_t Size() const { return FieldsRef().Size(); }
  // Empties the fields; the tags stay.
  void Clear() { FieldsRef().Clear(); }

  void Write(io::DataOutputX& out) override {
    header.Write(out);
    out.WriteByte(0).WriteText(Category);
    WriteTagPart(out, Tags.get(), tagHash, Derived::kName);
    value::WriteValue(out, FieldPtr());
  }

  void Read(io::DataInputX& in) override {
    header.Read(in);
    in.ReadByte();  // version, any value
    Category = in.ReadText();
    tagHash = in.ReadDecimal();
    Tags = ReadMapField(in, "tags");
    FieldPtr() = ReadMapField(in, "fields");
  }

  std::string Category;
  // 0 until the first write with tags computes it, or a read sets it.
  int64_t tagHash = 0;
  // Never absent: readers refuse anything but a map.
  std::shared_ptr<value::MapValue> Tags = value::NewMapValue();

 protected:
  std::shared_ptr<value::MapValue>& FieldPtr() { return static_cast<Derived*>(this)->FieldMap(); }
  const std::shared_ptr<value::MapValue>& FieldPtr() const {
    return static_cast<const Derived*>(this)->FieldMap();
  }
  value::MapValue& FieldsRef() { return *FieldPtr(); }
  const value::MapValue& FieldsRef() const { return *FieldPtr(); }
};

}  // namespace tessel::pack
