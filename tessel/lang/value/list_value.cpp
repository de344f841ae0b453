/*
 * Implements the list value over the single vector in table: its binary body, text form, access by
 * position, equality and order. Read builds a separate vector and moves it in at the end, and the
 * typed getters go through Get to share its range check. An element may be a null pointer: getters
 * and ordering accept it, while writing and equality throw.
 */
#include "tessel/lang/value/list_value.h"

#include "tessel/io/io_error.h"
#include "tessel/lang/value/scalar_value.h"

namespace tessel::value {
namespace {

[[noreturn]] void OutOfRange(size_t pos, size_t size) {
  throw ValueError("list position out of range: " + std::to_string(pos) +
                   " size=" + std::to_string(size));
}

}  // namespace

void ListValue::Read(io::DataInputX& in) {
  // An element may itself be a list or a map, whose Read opens its own ReadNesting inside this
  // one.
  detail::ReadNesting nesting;
  const int64_t n = in.ReadDecimal();
  if (n < 0) throw io::ReadError("negative list count: " + std::to_string(n));
  if (n == 0) return;
  // Grow as elements arrive: every element takes at least one byte of input, so a bogus count
  // fails at the end of the data instead of reserving memory for it.
  std::vector<ValuePtr> elements;
  for (int64_t i = 0; i < n; ++i) elements.push_back(ReadValue(in));
  table = std::move(elements);
}

void ListValue::Write(io::DataOutputX& out) const {
  out.WriteDecimal(static_cast<int64_t>(table.size()));
  for (const ValuePtr& v : table) {
    // The count and the elements before the absent one are already in out when this throws.
    if (!v) detail::ThrowAbsentWrite("list");
    WriteValue(out, *v);
  }
}

std::string ListValue::ToString() const {
  std::string s = "[";
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0) s += ',';
    s += detail::TextOf(table[i].get());
  }
  s += ']';
  return s;
}

void ListValue::AddLong(int64_t v) {
  table.push_back(NewDecimalValue(v));
}

void ListValue::AddString(std::string_view v) {
  table.push_back(NewTextValue(v));
}

void ListValue::Set(size_t pos, ValuePtr v) {
  // Set only replaces: pos equal to the size is out of range too, so a list grows through the Add
  // calls.
  if (pos >= table.size()) OutOfRange(pos, table.size());
  table[pos] = std::move(v);
}

const ValuePtr& ListValue::Get(size_t pos) const {
  if (pos >= table.size()) OutOfRange(pos, table.size());
  return table[pos];
}

std::string ListValue::GetString(size_t pos) const {
  const Value* v = Get(pos).get();
  // The type code must match before the static_cast; a null element gets the same default as
  // another type.
  if (v == nullptr || v->GetValueType() != VALUE_TEXT) return {};
  return static_cast<const TextValue*>(v)->Val;
}

bool ListValue::GetBool(size_t pos) const {
  const Value* v = Get(pos).get();
  if (v == nullptr || v->GetValueType() != VALUE_BOOLEAN) return false;
  return static_cast<const BoolValue*>(v)->Val;
}

bool ListValue::EqualsSame(const Value& other) const {
  const auto& o = static_cast<const ListValue&>(other);
  // Lists of different length are unequal before any element is looked at, so an absent element
  // doesn't throw here.
  if (table.size() != o.table.size()) return false;
  for (size_t i = 0; i < table.size(); ++i) {
    if (!table[i] || !o.table[i]) detail::ThrowAbsentEquals("list");
    if (!table[i]->Equals(o.table[i].get())) return false;
  }
  return true;
}

int ListValue::CompareSame(const Value& other) const {
  const auto& o = static_cast<const ListValue&>(other);
  const size_t n = table.size() < o.table.size() ? table.size() : o.table.size();
  for (size_t i = 0; i < n; ++i) {
    const Value* a = table[i].get();
    const Value* b = o.table[i].get();
    int c;
    if (a == nullptr) {
      // Unlike in EqualsSame, absent elements are allowed: one sorts before any present value and
      // ties with another absent one.
      c = b == nullptr ? 0 : -1;
    } else {
      c = a->CompareTo(b);
    }
    if (c != 0) return c;
  }
  // All shared positions tie, so the shorter list comes first: [1] sorts before [1,2].
  return table.size() < o.table.size() ? -1 : (o.table.size() < table.size() ? 1 : 0);
}

std::shared_ptr<ListValue> NewListValue(std::vector<ValuePtr> elements) {
  return std::make_shared<ListValue>(std::move(elements));
}

}  // namespace tessel::value
