// The records layout shared by the statistics packs: a Records byte array holding a 16-bit count
// n followed by n records back to back, with the count repeated in the pack's RecordCount.
//
// The builders take the records from an enumeration (anything with NextElement()) or from a list
// (anything with ToArray(), or a range), each element being a record, a pointer to one or an
// optional pointer. An absent element raises io::WriteError, and so does a count the 16-bit
// prefix cannot hold: the count written always matches the records behind it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tessel/io/data_output.h"
#include "tessel/io/io_error.h"

namespace tessel::pack::records {

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

// The record an element stands for.
template <class R, class E>
const R& RecordOf(const E& e) {
  using D = std::decay_t<E>;
  if constexpr (std::is_base_of_v<R, D>) {
    return e;
  } else if constexpr (IsOptional<D>::value) {
    if (!e) throw io::WriteError("records: element is absent");
    return RecordOf<R>(*e);
  } else {
    if (!e) throw io::WriteError("records: element is absent");
    return *e;
  }
}

// Diagnostic line: the parts joined by single spaces, with a line end.
inline std::string Line(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out + "\n";
}

inline void CheckCount(int64_t n, int64_t max) {
  if (n < 0 || n > max) {
    throw io::WriteError("records: count " + std::to_string(n) + " outside 0.." +
                         std::to_string(max));
  }
}

// The count as a Short, then the next n elements of e, each written by write(out, record).
template <class R, class Enumeration, class WriteFn>
io::Bytes FromEnumeration(int64_t n, int64_t max, Enumeration& e, WriteFn&& write) {
  CheckCount(n, max);
  io::DataOutputX out;
  out.WriteShort(static_cast<int16_t>(static_cast<uint16_t>(n)));
  for (int64_t i = 0; i < n; ++i) {
    auto elem = e.NextElement();
    write(out, RecordOf<R>(elem));
  }
  return out.Release();
}

// The same from a whole list, front to back; returns the bytes and sets count to the list's length.
template <class R, class List, class WriteFn>
io::Bytes FromList(const List& list, int64_t max, int64_t& count, WriteFn&& write) {
  io::DataOutputX out;
  const auto put_all = [&](const auto& items) {
    const int64_t n = static_cast<int64_t>(std::size(items));
    CheckCount(n, max);
    out.WriteShort(static_cast<int16_t>(static_cast<uint16_t>(n)));
    for (const auto& elem : items) write(out, RecordOf<R>(elem));
    count = n;
  };
  if constexpr (requires { list.ToArray(); }) {
    put_all(list.ToArray());
  } else {
    put_all(list);
  }
  return out.Release();
}

}  // namespace tessel::pack::records
