// MapValue (text keys, code 80) and the shared shape of the keyed map values. Entries keep
// insertion order: a key put again keeps its place and takes the new value, a new key goes to the
// back. Body: a Decimal entry count, then for each entry in order its key (Text for MapValue, Int
// for IntMapValue) and its value as by WriteValue.
//
// Read merges into the map: entries already there stay, a key read again keeps its first place
// and takes the later value, and a count of 0 or less reads nothing more.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/ordered_entries.h"
#include "tessel/lang/value/scalar_value.h"

namespace tessel::value {

template <typename K, uint8_t kCode>
class KeyedMapValue : public Value {
 public:
  static constexpr uint8_t kType = kCode;

  uint8_t GetValueType() const final { return kCode; }

  void Read(io::DataInputX& in) final {
    detail::ReadNesting nesting;
    const int64_t n = in.ReadDecimal();
    // Each entry takes at least two bytes of input, so the loop ends at the end of the data.
    for (int64_t i = 0; i < n; ++i) {
      K key = ReadKey(in);
      table_.Put(std::move(key), ReadValue(in));
    }
  }

  // WriteError when an entry holds no value.
  void Write(io::DataOutputX& out) const final {
    out.WriteDecimal(static_cast<int64_t>(table_.Size()));
    for (const auto& [key, v] : table_.Items()) {
      if (!v) detail::ThrowAbsentWrite("map");
      WriteKey(out, key);
      WriteValue(out, *v);
    }
  }

  // Returns the previous value, or the absent value for a new key.
  ValuePtr Put(K key, ValuePtr v) { return table_.Put(std::move(key), std::move(v)); }
  void PutString(K key, std::string_view v) { table_.Put(std::move(key), NewTextValue(v)); }
  void PutLong(K key, int64_t v) { table_.Put(std::move(key), NewDecimalValue(v)); }
  // Puts a new empty list under the key and returns it.
  std::shared_ptr<ListValue> NewList(K key) {
    auto list = std::make_shared<ListValue>();
    table_.Put(std::move(key), list);
    return list;
  }

  // The value, or the absent value when the key is missing.
  ValuePtr Get(const K& key) const {
    const ValuePtr* p = table_.Find(key);
    return p ? *p : nullptr;
  }
  bool ContainsKey(const K& key) const { return table_.Find(key) != nullptr; }
  // The text of a TextValue, otherwise the empty text.
  std::string GetString(const K& key) const {
    const auto* v = Typed<TextValue>(key);
    return v ? v->Val : std::string();
  }
  // The flag of a BoolValue, otherwise false.
  bool GetBool(const K& key) const {
    const auto* v = Typed<BoolValue>(key);
    return v && v->Val;
  }
  // The number of a DecimalValue, otherwise 0 (an IntValue or LongValue also gives 0).
  int64_t GetLong(const K& key) const {
    const auto* v = Typed<DecimalValue>(key);
    return v ? v->Val : 0;
  }
  // The number of a FloatValue, otherwise 0 (a DoubleValue also gives 0).
  float GetFloat(const K& key) const {
    const auto* v = Typed<FloatValue>(key);
    return v ? v->Val : 0.0f;
  }

  bool IsEmpty() const { return table_.Size() == 0; }
  size_t Size() const { return table_.Size(); }
  void Clear() { table_.Clear(); }

  // Calls f(key, value) for each entry in order.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& [key, v] : table_.Items()) f(key, v);
  }

  // "{k=v,k=v}" with each value in its own text form.
  std::string ToString() const override {
    std::string s = "{";
    bool first = true;
    for (const auto& [key, v] : table_.Items()) {
      if (!first) s += ',';
      first = false;
      if constexpr (std::is_same_v<K, std::string>) {
        s += key;
      } else {
        s += std::to_string(key);
      }
      s += '=';
      s += detail::TextOf(v.get());
    }
    s += '}';
    return s;
  }

 protected:
  using Table = detail::OrderedEntries<K>;

  const Table& table() const { return table_; }

  // Same count and, for every key here, an Equals value under that key there; order is ignored.
  bool EqualsSame(const Value& other) const final {
    const auto& o = static_cast<const KeyedMapValue&>(other);
    if (table_.Size() != o.table_.Size()) return false;
    for (const auto& [key, v] : table_.Items()) {
      const ValuePtr* ov = o.table_.Find(key);
      if (ov == nullptr) return false;
      if (!v || !*ov) detail::ThrowAbsentEquals("map");
      if (!v->Equals(ov->get())) return false;
    }
    return true;
  }

  // Entry count first, then the entries in key order: key, then value.
  int CompareSame(const Value& other) const final {
    const auto& o = static_cast<const KeyedMapValue&>(other);
    if (table_.Size() != o.table_.Size()) return table_.Size() < o.table_.Size() ? -1 : 1;
    const auto a = SortedEntries(), b = o.SortedEntries();
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i]->first != b[i]->first) return a[i]->first < b[i]->first ? -1 : 1;
      const Value* x = a[i]->second.get();
      const Value* y = b[i]->second.get();
      const int c = x ? x->CompareTo(y) : (y ? -1 : 0);
      if (c != 0) return c;
    }
    return 0;
  }

 private:
  using Entry = typename Table::Entry;

  static K ReadKey(io::DataInputX& in) {
    if constexpr (std::is_same_v<K, std::string>) {
      return in.ReadText();
    } else {
      return in.ReadInt();
    }
  }
  static void WriteKey(io::DataOutputX& out, const K& key) {
    if constexpr (std::is_same_v<K, std::string>) {
      out.WriteText(key);
    } else {
      out.WriteInt(key);
    }
  }

  template <typename T>
  const T* Typed(const K& key) const {
    const ValuePtr* p = table_.Find(key);
    if (p == nullptr || !*p || (*p)->GetValueType() != T::kType) return nullptr;
    return static_cast<const T*>(p->get());
  }

  std::vector<const Entry*> SortedEntries() const {
    std::vector<const Entry*> v;
    v.reserve(table_.Size());
    for (const Entry& e : table_.Items()) v.push_back(&e);
    std::sort(v.begin(), v.end(),
              [](const Entry* x, const Entry* y) { return x->first < y->first; });
    return v;
  }

  Table table_;
};

class MapValue final : public KeyedMapValue<std::string, VALUE_MAP> {
 public:
  // Enumerates the keys in the map's order; past the end NextString gives the empty text.
  class StringEnumer {
   public:
    explicit StringEnumer(const Table* t) : keys_(t) {}
    bool HasMoreElements() const { return keys_.HasMoreElements(); }
    std::string NextString() { return keys_.Next(); }

   private:
    detail::KeyEnumer<std::string> keys_;
  };

  // Puts every entry of other, in other's order (the values are shared, not copied).
  void PutAll(const MapValue& other);
  StringEnumer Keys() const { return StringEnumer(&table()); }
  std::string String() const { return ToString(); }
};

std::shared_ptr<MapValue> NewMapValue();
// The Byte 80, then the map's body; returns out.
io::DataOutputX& WriteMapValue(io::DataOutputX& out, const MapValue& m);
// Reads one Byte; anything but 80 gives no map (only that byte consumed), otherwise a new map
// with the body read.
std::shared_ptr<MapValue> ReadMapValue(io::DataInputX& in);

}  // namespace tessel::value
