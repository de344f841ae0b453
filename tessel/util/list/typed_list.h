// The five typed lists: one template over the element kind.
//
//   member      kind  element      byte form  GetValue      text parse suffix
//   IntList     1     int64_t      Decimal    DecimalValue  ") to int"
//   LongList    2     int64_t      Decimal    DecimalValue  ") to int64"
//   FloatList   3     float        Float      FloatValue    ") to float32"
//   DoubleList  4     double       Double     DoubleValue   ") to float64"
//   StringList  5     std::string  Text       TextValue     (texts are stored unchanged)
//
// Elements are stored unboxed in one table whose length is the capacity; slots after the
// elements hold the element type's zero. A list made by the default constructor has no table at
// all (its first growth makes at least ANYLIST_DEFAULT_CAPACITY slots); NewXxxListDefault makes a
// table of length 0 (growing 1, 2, 3, 4, 6, 9, 13, ...); NewXxxList(n) a table of n slots.
// Growth: the new capacity is old + old/2, or the needed capacity when that is more; above
// ANYLIST_MAX_SIZE it fails with "too big size" and the list is unchanged.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/list/any_list.h"
#include "tessel/util/list/list_text.h"

namespace tessel::list {

struct IntListKind {
  using Elem = int64_t;
  static constexpr uint8_t kKind = ANYLIST_INT;
  static constexpr const char* kSuffix = ") to int";
};
struct LongListKind {
  using Elem = int64_t;
  static constexpr uint8_t kKind = ANYLIST_LONG;
  static constexpr const char* kSuffix = ") to int64";
};
struct FloatListKind {
  using Elem = float;
  static constexpr uint8_t kKind = ANYLIST_FLOAT;
  static constexpr const char* kSuffix = ") to float32";
};
struct DoubleListKind {
  using Elem = double;
  static constexpr uint8_t kKind = ANYLIST_DOUBLE;
  static constexpr const char* kSuffix = ") to float64";
};
struct StringListKind {
  using Elem = std::string;
  static constexpr uint8_t kKind = ANYLIST_STRING;
  static constexpr const char* kSuffix = "";
};

template <class Kind>
class TypedList final : public AnyList {
 public:
  using Elem = typename Kind::Elem;

  // A list without a table.
  TypedList() = default;
  // A list with a table of `capacity` slots (a negative capacity counts as 0).
  explicit TypedList(int64_t capacity) : has_table_(true) {
    if (capacity > ANYLIST_MAX_SIZE) ThrowTooBig();
    table_.resize(static_cast<size_t>(capacity < 0 ? 0 : capacity));
  }
  TypedList(const TypedList&) = delete;
  TypedList& operator=(const TypedList&) = delete;

  // ---- the AnyList interface ----
  void AddDouble(double v) override { add(FromDouble(v)); }
  void AddFloat(float v) override { add(FromFloat(v)); }
  void AddInt(int64_t v) override { add(FromInt(v)); }
  void AddLong(int64_t v) override { add(FromInt(v)); }
  void AddString(std::string_view v) override { add(FromString(v)); }

  AnyListPtr Filtering(std::span<const int64_t> positions) const override {
    auto out = std::make_shared<TypedList>(size_);
    for (int64_t p : positions) out->add(get(p));
    return out;
  }

  double GetDouble(int64_t pos) const override {
    const Elem& e = get(pos);
    if constexpr (std::is_same_v<Elem, std::string>) {
      return ParseFloat64(e, ") to float64");
    } else {
      return static_cast<double>(e);
    }
  }
  float GetFloat(int64_t pos) const override {
    const Elem& e = get(pos);
    if constexpr (std::is_same_v<Elem, std::string>) {
      return ParseFloat32(e, ") to float32");
    } else if constexpr (std::is_same_v<Elem, double>) {
      return DoubleToFloat(e);
    } else {
      return static_cast<float>(e);
    }
  }
  int64_t GetInt(int64_t pos) const override { return ToInteger(get(pos), ") to int"); }
  int64_t GetLong(int64_t pos) const override { return ToInteger(get(pos), ") to int64"); }
  std::string GetString(int64_t pos) const override { return Text(get(pos)); }
  uint8_t GetType() const override { return Kind::kKind; }
  value::ValuePtr GetValue(int64_t pos) const override {
    const Elem& e = get(pos);
    if constexpr (std::is_same_v<Elem, int64_t>) {
      return value::NewDecimalValue(e);
    } else if constexpr (std::is_same_v<Elem, float>) {
      return value::NewFloatValue(e);
    } else if constexpr (std::is_same_v<Elem, double>) {
      return value::NewDoubleValue(e);
    } else {
      return value::NewTextValue(e);
    }
  }

  // Appends as the elements arrive: the count alone never sizes the table, so a corrupt count
  // fails at the first missing element without allocating ahead of the data.
  void Read(io::DataInputX& in) override {
    const int32_t count = in.ReadInt3();
    for (int32_t i = 0; i < count; ++i) {
      if constexpr (std::is_same_v<Elem, int64_t>) {
        add(in.ReadDecimal());
      } else if constexpr (std::is_same_v<Elem, float>) {
        add(in.ReadFloat());
      } else if constexpr (std::is_same_v<Elem, double>) {
        add(in.ReadDouble());
      } else {
        add(in.ReadText());
      }
    }
  }

  void SetDouble(int64_t pos, double v) override { set(pos, FromDouble(v)); }
  void SetFloat(int64_t pos, float v) override { set(pos, FromFloat(v)); }
  void SetInt(int64_t pos, int64_t v) override { set(pos, FromInt(v)); }
  void SetLong(int64_t pos, int64_t v) override { set(pos, FromInt(v)); }
  void SetString(int64_t pos, std::string_view v) override { set(pos, FromString(v)); }

  int64_t Size() const override { return size_; }

  std::vector<int64_t> Sorting(bool asc) const override {
    std::lock_guard<std::mutex> g(lock_);
    auto pairs = Pairs();
    std::sort(pairs.begin(), pairs.end(),
              [asc](const Pair& a, const Pair& b) { return ValueLess(a.value, b.value, asc); });
    return Keys(pairs);
  }

  std::vector<int64_t> SortingAnyList(bool asc, const AnyList& child,
                                      bool child_asc) const override {
    std::lock_guard<std::mutex> g(lock_);
    // The child's keys are taken once, for this list's positions only; a shorter child fails
    // here with its own position failure.
    const bool texts = child.GetType() == ANYLIST_STRING;
    std::vector<std::string> child_texts;
    std::vector<double> child_numbers;
    if (texts) {
      child_texts.reserve(static_cast<size_t>(size_));
      for (int64_t i = 0; i < size_; ++i) child_texts.push_back(child.GetString(i));
    } else {
      child_numbers.reserve(static_cast<size_t>(size_));
      for (int64_t i = 0; i < size_; ++i) child_numbers.push_back(child.GetDouble(i));
    }
    auto pairs = Pairs();
    std::sort(pairs.begin(), pairs.end(), [&](const Pair& a, const Pair& b) {
      if (ValueLess(a.value, b.value, asc)) return true;
      if (ValueLess(b.value, a.value, asc)) return false;
      const auto i = static_cast<size_t>(a.key), j = static_cast<size_t>(b.key);
      return texts ? ValueLess(&child_texts[i], &child_texts[j], child_asc)
                   : ValueLess(child_numbers[i], child_numbers[j], child_asc);
    });
    return Keys(pairs);
  }

  void Write(io::DataOutputX& out) const override {
    if (size_ > io::INT3_MAX_VALUE) {
      throw io::WriteError("list of " + std::to_string(size_) +
                           " elements is too long for its Int3 count");
    }
    out.WriteInt3(static_cast<int32_t>(size_));
    for (int64_t i = 0; i < size_; ++i) {
      const Elem& e = table_[static_cast<size_t>(i)];
      if constexpr (std::is_same_v<Elem, int64_t>) {
        out.WriteDecimal(e);
      } else if constexpr (std::is_same_v<Elem, float>) {
        out.WriteFloat(e);
      } else if constexpr (std::is_same_v<Elem, double>) {
        out.WriteDouble(e);
      } else {
        out.WriteText(e);
      }
    }
  }

  std::string ToString() const override {
    std::string out = "[";
    for (int64_t i = 0; i < size_; ++i) {
      if (i > 0) out += ' ';
      const Elem& e = table_[static_cast<size_t>(i)];
      if constexpr (std::is_same_v<Elem, int64_t>) {
        out += IntText(e);
      } else if constexpr (std::is_same_v<Elem, std::string>) {
        out += e;
      } else {
        out += ShortestText(e);
      }
    }
    out += ']';
    return out;
  }

  // ---- members outside the interface ----

  // Appends every element of other (which may be this list), growing once.
  void AddAll(const TypedList& other) {
    const int64_t n = other.size_;
    ensure(size_ + n);
    for (int64_t i = 0; i < n; ++i) {
      table_[static_cast<size_t>(size_ + i)] = other.table_[static_cast<size_t>(i)];
    }
    size_ += n;
  }
  void AddAllArray(std::span<const Elem> values) {
    ensure(size_ + static_cast<int64_t>(values.size()));
    for (const Elem& v : values) table_[static_cast<size_t>(size_++)] = v;
  }
  std::vector<Elem> ToArray() const {
    return std::vector<Elem>(table_.begin(), table_.begin() + static_cast<ptrdiff_t>(size_));
  }
  // The table's length (0 for a list without a table).
  int64_t Capacity() const { return static_cast<int64_t>(table_.size()); }

  void ensure(int64_t min_capacity) {
    const auto old_capacity = static_cast<int64_t>(table_.size());
    if (old_capacity >= min_capacity) return;
    if (!has_table_) min_capacity = std::max(ANYLIST_DEFAULT_CAPACITY, min_capacity);
    int64_t capacity = old_capacity + old_capacity / 2;
    if (capacity < min_capacity) capacity = min_capacity;
    if (capacity > ANYLIST_MAX_SIZE) ThrowTooBig();
    std::vector<Elem> grown(static_cast<size_t>(capacity));
    std::move(table_.begin(), table_.end(), grown.begin());
    table_.swap(grown);
    has_table_ = true;
  }
  void add(Elem v) {
    ensure(size_ + 1);
    table_[static_cast<size_t>(size_)] = std::move(v);
    ++size_;
  }
  const Elem& get(int64_t pos) const {
    CheckGetIndex(pos, size_);
    return table_[static_cast<size_t>(pos)];
  }
  // Returns the element replaced.
  Elem set(int64_t pos, Elem v) {
    CheckSetIndex(pos, size_);
    return std::exchange(table_[static_cast<size_t>(pos)], std::move(v));
  }
  // Returns the element removed; the elements after it move down by one.
  Elem remove(int64_t pos) {
    CheckSetIndex(pos, size_);
    const auto p = static_cast<size_t>(pos);
    Elem out = std::move(table_[p]);
    std::move(table_.begin() + static_cast<ptrdiff_t>(p) + 1,
              table_.begin() + static_cast<ptrdiff_t>(size_),
              table_.begin() + static_cast<ptrdiff_t>(p));
    table_[static_cast<size_t>(size_ - 1)] = Elem{};
    --size_;
    return out;
  }

 private:
  // Strings are sorted through pointers to the stored texts, numbers by value.
  using SortValue = std::conditional_t<std::is_same_v<Elem, std::string>, const std::string*, Elem>;
  struct Pair {
    int64_t key;
    SortValue value;
  };

  std::vector<Pair> Pairs() const {
    std::vector<Pair> pairs;
    pairs.reserve(static_cast<size_t>(size_));
    for (int64_t i = 0; i < size_; ++i) {
      const Elem& e = table_[static_cast<size_t>(i)];
      if constexpr (std::is_same_v<Elem, std::string>) {
        pairs.push_back({i, &e});
      } else {
        pairs.push_back({i, e});
      }
    }
    return pairs;
  }
  static std::vector<int64_t> Keys(const std::vector<Pair>& pairs) {
    std::vector<int64_t> keys;
    keys.reserve(pairs.size());
    for (const Pair& p : pairs) keys.push_back(p.key);
    return keys;
  }

  // A strict weak order in both directions: texts byte by byte (unsigned), numbers by value,
  // not-a-number after every number and equivalent to itself.
  template <class T>
  static bool ValueLess(const T& a, const T& b, bool asc) {
    if constexpr (std::is_pointer_v<T>) {
      return asc ? *a < *b : *b < *a;
    } else {
      if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
      }
      return asc ? a < b : b < a;
    }
  }

  static Elem FromInt(int64_t v) {
    if constexpr (std::is_same_v<Elem, std::string>) {
      return IntText(v);
    } else {
      return static_cast<Elem>(v);
    }
  }
  static Elem FromDouble(double v) {
    if constexpr (std::is_same_v<Elem, int64_t>) {
      return FloatToInt(v);
    } else if constexpr (std::is_same_v<Elem, float>) {
      return DoubleToFloat(v);
    } else if constexpr (std::is_same_v<Elem, double>) {
      return v;
    } else {
      return FixedText(v);
    }
  }
  static Elem FromFloat(float v) {
    if constexpr (std::is_same_v<Elem, int64_t>) {
      return FloatToInt(v);
    } else if constexpr (std::is_same_v<Elem, std::string>) {
      return FixedText(v);
    } else {
      return static_cast<Elem>(v);
    }
  }
  static Elem FromString(std::string_view v) {
    if constexpr (std::is_same_v<Elem, int64_t>) {
      return ParseInt(v, Kind::kSuffix);
    } else if constexpr (std::is_same_v<Elem, float>) {
      return ParseFloat32(v, Kind::kSuffix);
    } else if constexpr (std::is_same_v<Elem, double>) {
      return ParseFloat64(v, Kind::kSuffix);
    } else {
      return std::string(v);
    }
  }
  static int64_t ToInteger(const Elem& e, const char* text_suffix) {
    if constexpr (std::is_same_v<Elem, int64_t>) {
      return e;
    } else if constexpr (std::is_same_v<Elem, std::string>) {
      return ParseInt(e, text_suffix);
    } else {
      return FloatToInt(e);
    }
  }
  static std::string Text(const Elem& e) {
    if constexpr (std::is_same_v<Elem, int64_t>) {
      return IntText(e);
    } else if constexpr (std::is_same_v<Elem, std::string>) {
      return e;
    } else {
      return FixedText(e);
    }
  }

  int64_t size_ = 0;
  std::vector<Elem> table_;  // length = capacity
  bool has_table_ = false;
  mutable std::mutex lock_;  // held by the sorting operations only
};

using IntList = TypedList<IntListKind>;
using LongList = TypedList<LongListKind>;
using FloatList = TypedList<FloatListKind>;
using DoubleList = TypedList<DoubleListKind>;
using StringList = TypedList<StringListKind>;

extern template class TypedList<IntListKind>;
extern template class TypedList<LongListKind>;
extern template class TypedList<FloatListKind>;
extern template class TypedList<DoubleListKind>;
extern template class TypedList<StringListKind>;

// An empty list whose table has `capacity` slots; the Default forms make a table of no slots.
inline std::shared_ptr<IntList> NewIntList(int64_t capacity) {
  return std::make_shared<IntList>(capacity);
}
inline std::shared_ptr<IntList> NewIntListDefault() {
  return NewIntList(0);
}
inline std::shared_ptr<LongList> NewLongList(int64_t capacity) {
  return std::make_shared<LongList>(capacity);
}
inline std::shared_ptr<LongList> NewLongListDefault() {
  return NewLongList(0);
}
inline std::shared_ptr<FloatList> NewFloatList(int64_t capacity) {
  return std::make_shared<FloatList>(capacity);
}
inline std::shared_ptr<FloatList> NewFloatListDefault() {
  return NewFloatList(0);
}
inline std::shared_ptr<DoubleList> NewDoubleList(int64_t capacity) {
  return std::make_shared<DoubleList>(capacity);
}
inline std::shared_ptr<DoubleList> NewDoubleListDefault() {
  return NewDoubleList(0);
}
inline std::shared_ptr<StringList> NewStringList(int64_t capacity) {
  return std::make_shared<StringList>(capacity);
}
inline std::shared_ptr<StringList> NewStringListDefault() {
  return NewStringList(0);
}

}  // namespace tessel::list
