// StatGeneralPack: one statistics table of any shape ("ip-url", "dom", "gw", "login", "mt",
// "referer", "url-status") as named columns of typed lists, all of one length, one entry per row.
// Type 2320 is the plain form; 2321 adds DataStartTime, the start of the data window (the maker,
// and a reader of such bytes, set the type with SetPackType: the factory builds only 2320).
//
// Body: header, Id as Text, the table's size as Int3 and the table's bytes, then (type 2321 only)
// a Blob holding DataStartTime as a Decimal. Table bytes: a Short column count, then per column
// in insertion order its name as Text, its kind Byte and the list's byte form.
//
// States: being built (columns put, no bytes), written (the table's bytes cached at the first
// Write and sent by every later Write, columns put since included or not), read (bytes, no
// columns) and decoded (columns filled from the bytes, bytes dropped). Decoding happens at most
// once and only on demand: Get, GetDataTable and Iterate decode, Put, IsEmpty and Sort do not.
// A table whose bytes do not decode raises io::ReadError from the decoding call and is left as it
// was read.
//
// One thread builds and writes a pack; the decoding is guarded by the pack's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/lang/pack/pack.h"
#include "tessel/util/hmap/string_key_linked_map.h"
#include "tessel/util/list/any_list.h"

namespace tessel::pack {

using ColumnMap = hmap::StringKeyLinkedMap<list::AnyListPtr>;
using ColumnMapPtr = std::unique_ptr<ColumnMap>;

// Callback of Iterate: the column names and lists in column order (the same two arrays for every
// row) and the row index.
using RowVisitor = std::function<void(const std::vector<std::string>& names,
                                      const std::vector<list::AnyListPtr>& columns, int64_t row)>;

class StatGeneralPack : public HeaderPack {
 public:
  StatGeneralPack();

  int16_t GetPackType() const override { return packType; }
  // 2320 or 2321; set before Read for bytes of type 2321.
  void SetPackType(int16_t type) { packType = type; }

  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;
  std::string ToString() const override;

  // Puts the column under its name by the map's rules (a present name keeps its place). Does not
  // decode. A null list is not a column and is ignored.
  void Put(const std::string& name, list::AnyListPtr column);
  // Decodes if needed; a name the table lacks raises std::out_of_range.
  list::AnyListPtr Get(const std::string& name);
  // Decodes if needed, under the lock, and returns the column map.
  ColumnMap& GetDataTable();
  // No table bytes and no column; does not decode.
  bool IsEmpty() const;
  // Decodes if needed; with at least one column calls visit once per row. The rows run up to the
  // shortest column's size (the first column's when all agree), so every row index handed out is
  // a valid position in every column.
  void Iterate(const RowVisitor& visit);

  // Replace the columns by a new map in which every column is reordered by the row order of the
  // named column (ties in any order) or of the pair of columns (ties of the first broken by the
  // second). Work on the columns as they are, without decoding; a missing name raises
  // std::out_of_range. Columns of unequal length (a received table may have them) are sorted
  // over the rows that all of them have, the rows Iterate visits; every column of the new map
  // has that many entries.
  void Sort(const std::string& name, bool asc);
  void SortAnyList(const std::string& name1, bool asc1, const std::string& name2, bool asc2);

  std::string Id;
  int64_t DataStartTime = 0;

 private:
  void unpack();

  int16_t packType = PACK_STAT_GENERAL;
  std::optional<io::Bytes> dataBytes;  // none, or the table as read or as first written
  int64_t dataBytesSize = 0;
  ColumnMapPtr data;
  std::mutex lock;  // guards the decoding
};

// The same reorderings as free functions on a column map: a new map of capacity 101 and load
// factor 0.75 holding every column filtered by the order, under the same names.
ColumnMapPtr Sort(const ColumnMap& map, const std::string& name, bool asc);
ColumnMapPtr SortAnyList(const ColumnMap& map, const std::string& name1, bool asc1,
                         const std::string& name2, bool asc2);

// The table's bytes: Short count, then name, kind Byte and byte form of every column. More than
// 32767 columns, or a null column, raise io::WriteError.
io::Bytes WriteTable(const ColumnMap& map);
// Reads a table's bytes into map (a read column replaces a put one of the same name) and returns
// the column count read; a count of 0 or below reads no column.
int32_t ReadTable(std::span<const uint8_t> bytes, ColumnMap& map);

}  // namespace tessel::pack
