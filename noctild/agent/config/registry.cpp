/*
 * Turns the key table into an array of rows, each with the key's description as text and function
 * pointers that read its field from a Config. The table macro is expanded with a row macro that
 * picks a switch reader by type and a Text overload by the field's C++ type. Lookups go through an
 * index built on first use, which points into the array. Rows hold no values of their own, so a
 * caller passes the record it wants shown.
 */
#include "noctild/agent/config/registry.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>
#include <vector>

namespace noctild::config {

namespace {

// Must stay above the Scalar template: bool has no namespace for argument-dependent lookup, so the
// call inside the template finds just what is declared before it.
std::string Text(bool v) {
  return v ? "true" : "false";
}
template <class T>
std::string Text(const Scalar<T>& s) {
  if constexpr (std::is_same_v<T, bool>) {
    return Text(s.Get());
  } else if constexpr (std::is_same_v<T, float>) {
    char buf[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same float,
    // and 32 bytes hold it for any float. It adds no terminating null, hence the length from
    // r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, s.Get());
    return std::string(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, Duration>) {
    return std::to_string(s.Get().count());
  } else {
    return std::to_string(s.Get());
  }
}
std::string Text(const TextCell& t) {
  return t.Str();
}
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += v[i];
  }
  return out;
}
std::string Text(const ListCell& l) {
  return Joined(*l.Get());
}
std::string Text(const StringSetCell& s) {
  std::vector<std::string> v;
  auto e = s.Get()->Keys();
  while (e.HasMoreElements()) v.push_back(e.NextString());
  // Sorted so that the text does not depend on the set's enumeration order.
  std::sort(v.begin(), v.end());
  return Joined(v);
}
std::string Text(const IntSetCell& s) {
  std::vector<int32_t> n;
  auto e = s.Get()->Values();
  while (e.HasMoreElements()) n.push_back(e.NextInt());
  // Sorting happens on the numbers, before they become text: 10 and 9 give "9,10", where sorted
  // texts would give "10,9".
  std::sort(n.begin(), n.end());
  std::vector<std::string> v;
  for (int32_t x : n) v.push_back(std::to_string(x));
  return Joined(v);
}

// The row macro pastes the table's type onto this prefix. A new type in the table needs its own
// line here, or the array does not compile.
#define NOCTIL_SWITCH_Bool(Field) [](const Config& c) { return c.Field.Get(); }
#define NOCTIL_SWITCH_Int(Field) nullptr
#define NOCTIL_SWITCH_Long(Field) nullptr
#define NOCTIL_SWITCH_Float(Field) nullptr
#define NOCTIL_SWITCH_Text(Field) nullptr
#define NOCTIL_SWITCH_List(Field) nullptr
#define NOCTIL_SWITCH_HostList(Field) nullptr
#define NOCTIL_SWITCH_TextSet(Field) nullptr
#define NOCTIL_SWITCH_HashSet(Field) nullptr
#define NOCTIL_SWITCH_HashCodeSet(Field) nullptr
#define NOCTIL_SWITCH_IntSet(Field) nullptr
#define NOCTIL_SWITCH_LongU16(Field) nullptr
#define NOCTIL_SWITCH_IntU8(Field) nullptr
#define NOCTIL_SWITCH_IntLong(Field) nullptr
#define NOCTIL_SWITCH_Seconds(Field) nullptr
#define NOCTIL_SWITCH_Millis(Field) nullptr

// The values follow KeyRow's field order, since the initialization is positional. The lambdas
// capture nothing, which lets them convert to plain function pointers.
#define NOCTIL_KEY_ROW(Rec, Key, Type, Default, Field, Needs, Read, Rule) \
  KeyRow{#Rec,                                                            \
         Key,                                                             \
         #Type,                                                           \
         #Default,                                                        \
         #Field,                                                          \
         Needs,                                                           \
         #Read,                                                           \
         #Rule,                                                           \
         NOCTIL_SWITCH_##Type(Field),                                     \
         [](const Config& c) -> std::string { return Text(c.Field); }},

const KeyRow kRows[] = {NOCTIL_CONFIG_KEYS_ALL(NOCTIL_KEY_ROW)};

#undef NOCTIL_KEY_ROW

const std::unordered_map<std::string_view, const KeyRow*>& Index() {
  // Built once, even with concurrent first callers, and never freed, so lookups still work while
  // other static objects are destroyed.
  static const auto* const index = [] {
    auto* m = new std::unordered_map<std::string_view, const KeyRow*>();
    for (const KeyRow& r : kRows) m->emplace(r.key, &r);  // the first row of a key stays
    return m;
  }();
  return *index;
}

}  // namespace

std::span<const KeyRow> KeyRows() {
  return kRows;
}

const KeyRow* FindKey(std::string_view key) {
  const auto& idx = Index();
  auto it = idx.find(key);
  return it == idx.end() ? nullptr : it->second;
}

size_t DistinctKeyCount() {
  return Index().size();
}

}  // namespace noctild::config
