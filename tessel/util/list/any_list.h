// AnyList: the one interface of the typed growable lists (IntList, LongList, FloatList,
// DoubleList, StringList). A table of named columns of different element types holds each
// column as an AnyList: it appends, reads and converts elements through this interface, writes
// and reads the columns in their byte form, and sorts the whole table by one column (Sorting or
// SortingAnyList gives the row order, Filtering applies it to every column).
//
// Byte form, big-endian: the count as Int3, then the elements in the member's form (Decimal for
// both integer lists, Float, Double, Text). The form carries no kind code; where several lists
// are stored together each is preceded by its kind byte (CreateAnyList makes the list back).
//
// Failures raise: std::out_of_range for positions, std::invalid_argument for texts that do not
// parse, std::length_error for growth beyond ANYLIST_MAX_SIZE, io::ReadError from Read,
// io::WriteError from Write of a list longer than its Int3 count can say.
//
// A list is owned by one thread at a time and takes no lock, except that the two sorting
// operations hold the list's own mutex while they read it.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/value/value.h"

namespace tessel::list {

// Kind codes.
inline constexpr uint8_t ANYLIST_INT = 1;
inline constexpr uint8_t ANYLIST_LONG = 2;
inline constexpr uint8_t ANYLIST_FLOAT = 3;
inline constexpr uint8_t ANYLIST_DOUBLE = 4;
inline constexpr uint8_t ANYLIST_STRING = 5;

// The first table of a list that has none, and the largest table a list may have.
inline constexpr int64_t ANYLIST_DEFAULT_CAPACITY = 10;
inline constexpr int64_t ANYLIST_MAX_SIZE = 2147483639;

class AnyList;
using AnyListPtr = std::shared_ptr<AnyList>;

class AnyList {
 public:
  virtual ~AnyList() = default;

  // Append the value converted to the element type; a text that does not parse leaves the list
  // unchanged.
  virtual void AddDouble(double v) = 0;
  virtual void AddFloat(float v) = 0;
  virtual void AddInt(int64_t v) = 0;
  virtual void AddLong(int64_t v) = 0;
  virtual void AddString(std::string_view v) = 0;

  // A new list of the same member with this list's elements at the given positions, in the
  // given order (positions may repeat).
  virtual AnyListPtr Filtering(std::span<const int64_t> positions) const = 0;

  virtual double GetDouble(int64_t pos) const = 0;
  virtual float GetFloat(int64_t pos) const = 0;
  virtual int64_t GetInt(int64_t pos) const = 0;
  virtual int64_t GetLong(int64_t pos) const = 0;
  // Always absent (an empty std::any), for any position.
  std::any GetObject(int64_t /*pos*/) const { return {}; }
  virtual std::string GetString(int64_t pos) const = 0;
  virtual uint8_t GetType() const = 0;
  // The element as a new DecimalValue, FloatValue, DoubleValue or TextValue.
  virtual value::ValuePtr GetValue(int64_t pos) const = 0;

  // Reads one byte form and appends its elements to what the list holds.
  virtual void Read(io::DataInputX& in) = 0;

  virtual void SetDouble(int64_t pos, double v) = 0;
  virtual void SetFloat(int64_t pos, float v) = 0;
  virtual void SetInt(int64_t pos, int64_t v) = 0;
  virtual void SetLong(int64_t pos, int64_t v) = 0;
  virtual void SetString(int64_t pos, std::string_view v) = 0;

  virtual int64_t Size() const = 0;

  // The positions of the elements in sorted order; the list is not changed. Not-a-number
  // elements go after every number in both directions; elements that compare equal come in no
  // fixed order.
  virtual std::vector<int64_t> Sorting(bool asc) const = 0;
  // As Sorting, with ties broken by the child list (texts byte by byte when the child holds
  // texts, else its elements as 64-bit floats, not-a-number last). The child must hold at least
  // as many elements as this list (the child's position failure otherwise).
  virtual std::vector<int64_t> SortingAnyList(bool asc, const AnyList& child,
                                              bool child_asc) const = 0;

  // Raises io::WriteError, writing nothing, for more elements than an Int3 count holds.
  virtual void Write(io::DataOutputX& out) const = 0;

  // "[e0 e1 ...]" with each element in its plain text form; "[]" when empty.
  virtual std::string ToString() const = 0;
};

// Orders positions i1 and i2 of child: texts byte by byte when child.GetType() is
// ANYLIST_STRING, else their GetDouble values; with ord false the second is compared with the
// first. 0 when equal, 1 when the first compared value is greater, -1 otherwise (also when either
// value is not a number).
int CompareChild(const AnyList& child, bool ord, int64_t i1, int64_t i2);

// An empty list of the member for a kind code, made like NewXxxListDefault: 1 IntList, 2
// LongList, 3 FloatList, 4 DoubleList, any other code StringList.
AnyListPtr CreateAnyList(uint8_t kind);

}  // namespace tessel::list
