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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/lang/value/value_table.h"

namespace tessel::value {

template <typename K, typename Table, uint8_t kCode>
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
      table.Put(key, ReadValue(in));
    }
  }

  // WriteError when an entry holds no value. Nested maps are written while this map's lock is
  // held; their locks are taken inside it.
  void Write(io::DataOutputX& out) const final {
    table.ForEachLocked([&out](int64_t n) { out.WriteDecimal(n); },
                        [&out](const K& key, const ValuePtr& v) {
                          if (!v) detail::ThrowAbsentWrite("map");
                          WriteKey(out, key);
                          WriteValue(out, *v);
                        });
  }

  // Returns the previous value, or the absent value for a new key.
  ValuePtr Put(const K& key, ValuePtr v) { return table.Put(key, std::move(v)).value_or(nullptr); }
  void PutString(const K& key, std::string_view v) { table.Put(key, NewTextValue(v)); }
  void PutLong(const K& key, int64_t v) { table.Put(key, NewDecimalValue(v)); }
  // Puts a new empty list under the key and returns it.
  std::shared_ptr<ListValue> NewList(const K& key) {
    auto list = std::make_shared<ListValue>();
    table.Put(key, list);
    return list;
  }

  // The value, or the absent value when the key is missing.
  ValuePtr Get(const K& key) const { return table.Get(key).value_or(nullptr); }
  bool ContainsKey(const K& key) const { return table.ContainsKey(key); }
  // The text of a TextValue, otherwise the empty text.
  std::string GetString(const K& key) const {
    return Typed<TextValue>(key, [](const TextValue* v) { return v ? v->Val : std::string(); });
  }
  // The flag of a BoolValue, otherwise false.
  bool GetBool(const K& key) const {
    return Typed<BoolValue>(key, [](const BoolValue* v) { return v && v->Val; });
  }
  // The number of a DecimalValue, otherwise 0 (an IntValue or LongValue also gives 0).
  int64_t GetLong(const K& key) const {
    return Typed<DecimalValue>(key, [](const DecimalValue* v) { return v ? v->Val : int64_t{0}; });
  }
  // The number of a FloatValue, otherwise 0 (a DoubleValue also gives 0).
  float GetFloat(const K& key) const {
    return Typed<FloatValue>(key, [](const FloatValue* v) { return v ? v->Val : 0.0f; });
  }

  bool IsEmpty() const { return table.IsEmpty(); }
  size_t Size() const { return static_cast<size_t>(table.Size()); }
  void Clear() { table.Clear(); }

  // "{k=v,k=v}" with each value in its own text form.
  std::string ToString() const override {
    std::string s = "{";
    bool first = true;
    for (const auto& [key, v] : table.Snapshot()) {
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

  // The entries. A value is built by one thread and then handed over; the map's own lock keeps
  // each single operation safe.
  Table table;

 protected:
  // Same count and, for every key here, an Equals value under that key there; order is ignored.
  // Works on copies of the handles, so no two maps' locks are ever held together.
  bool EqualsSame(const Value& other) const final {
    const auto& o = static_cast<const KeyedMapValue&>(other);
    if (&o == this) return EqualsSelf();
    if (table.Size() != o.table.Size()) return false;
    for (const auto& [key, v] : table.Snapshot()) {
      const std::optional<ValuePtr> ov = o.table.Get(key);
      if (!ov) return false;
      if (!v || !*ov) detail::ThrowAbsentEquals("map");
      if (!v->Equals(ov->get())) return false;
    }
    return true;
  }

  // Entry count first, then the entries in key order: key, then value.
  int CompareSame(const Value& other) const final {
    const auto& o = static_cast<const KeyedMapValue&>(other);
    auto a = SortedItems(), b = o.SortedItems();
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].first != b[i].first) return a[i].first < b[i].first ? -1 : 1;
      const Value* x = a[i].second.get();
      const Value* y = b[i].second.get();
      const int c = x ? x->CompareTo(y) : (y ? -1 : 0);
      if (c != 0) return c;
    }
    return 0;
  }

 private:
  using Item = typename Table::Item;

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

  // f(the stored value as a T, or nullptr when it is missing, absent or of another type).
  template <typename T, typename F>
  auto Typed(const K& key, F&& f) const {
    return table.Visit(key, [&](const ValuePtr* p) {
      const bool match = p != nullptr && *p && (*p)->GetValueType() == T::kType;
      return f(match ? static_cast<const T*>(p->get()) : nullptr);
    });
  }

  // Equals of a map with itself still meets its absent entries.
  bool EqualsSelf() const {
    for (const auto& [key, v] : table.Snapshot()) {
      if (!v) detail::ThrowAbsentEquals("map");
      if (!v->Equals(v.get())) return false;
    }
    return true;
  }

  std::vector<Item> SortedItems() const {
    std::vector<Item> v = table.Snapshot();
    std::sort(v.begin(), v.end(), [](const Item& x, const Item& y) { return x.first < y.first; });
    return v;
  }
};

class MapValue final : public KeyedMapValue<std::string, detail::StringValueTable, VALUE_MAP> {
 public:
  // Puts every entry of other, in other's order (the values are shared, not copied).
  void PutAll(const MapValue& other);
  // The keys in the map's order; past the end NextString gives the empty text.
  detail::StringValueTable::Keys_t Keys() const { return table.Keys(); }
  std::string String() const { return ToString(); }
};

std::shared_ptr<MapValue> NewMapValue();
// The Byte 80, then the map's body; returns out.
io::DataOutputX& WriteMapValue(io::DataOutputX& out, const MapValue& m);
// Reads one Byte; anything but 80 gives no map (only that byte consumed), otherwise a new map
// with the body read.
std::shared_ptr<MapValue> ReadMapValue(io::DataInputX& in);

}  // namespace tessel::value
