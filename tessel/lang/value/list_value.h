// ListValue: a sequence of shared values. Body: a Decimal count, then each element as by
// WriteValue. Reading a count of 0 leaves the list as it was; any other count replaces the whole
// list with the elements read (the list is unchanged when that read fails). A negative count is a
// ReadError.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/lang/value/value.h"

namespace tessel::value {

class ListValue final : public Value {
 public:
  static constexpr uint8_t kType = VALUE_LIST;

  ListValue() = default;
  explicit ListValue(std::vector<ValuePtr> elements) : table(std::move(elements)) {}

  uint8_t GetValueType() const override { return kType; }
  void Read(io::DataInputX& in) override;
  // WriteError when an element is absent.
  void Write(io::DataOutputX& out) const override;
  // "[a,b]" with each element in its own text form.
  std::string ToString() const override;

  // Positions count from 0; a position outside the list raises a ValueError.
  void Add(ValuePtr v) { table.push_back(std::move(v)); }
  void AddLong(int64_t v);
  void AddString(std::string_view v);
  void Set(size_t pos, ValuePtr v);
  const ValuePtr& Get(size_t pos) const;
  // The text of a TextValue, otherwise the empty text.
  std::string GetString(size_t pos) const;
  // The flag of a BoolValue, otherwise false.
  bool GetBool(size_t pos) const;
  size_t Size() const { return table.size(); }
  void Clear() { table.clear(); }

  std::vector<ValuePtr> table;

 protected:
  // ValueError when either list holds an absent element at a compared position.
  bool EqualsSame(const Value& other) const override;
  int CompareSame(const Value& other) const override;
};

std::shared_ptr<ListValue> NewListValue(std::vector<ValuePtr> elements = {});

}  // namespace tessel::value
