/*
 * Holds a table of named columns that moves between two forms, a column map and its encoded bytes.
 * Write encodes the map when it holds no bytes, Read stores bytes without looking inside, and
 * unpack turns them into columns when an accessor first needs them. Sorting computes a row order
 * from the key column and applies it to every column, so that rows stay together.
 */
#include "tessel/lang/pack/stat_general_pack.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "tessel/io/io_error.h"

namespace tessel::pack {
namespace {

// A name stored with a null list counts as missing too, so callers can dereference the result.
list::AnyListPtr Column(const ColumnMap& map, const std::string& name) {
  std::optional<list::AnyListPtr> c = map.Get(name);
  if (!c || !*c) throw std::out_of_range("StatGeneralPack has no column " + name);
  return *c;
}

// The rows every column has: the shortest column's size (0 with a null column), as Iterate walks.
int64_t CommonRows(const ColumnMap& map) {
  // Sizes 3 and 2 give 2. A map without columns would give INT64_MAX, but both sorts call Column
  // first, which throws in that case.
  int64_t rows = INT64_MAX;
  for (const std::string& name : map.KeyArray()) {
    std::optional<list::AnyListPtr> c = map.Get(name);
    if (c) rows = std::min(rows, *c ? (*c)->Size() : 0);
  }
  return rows;
}

// The column's first `rows` entries: the column itself when it has no more, so equal columns
// are sorted in place of a copy.
list::AnyListPtr FirstRows(const list::AnyListPtr& column, int64_t rows) {
  if (column->Size() <= rows) return column;
  std::vector<int64_t> first(static_cast<size_t>(rows));
  std::iota(first.begin(), first.end(), int64_t{0});
  return column->Filtering(first);
}

// The indices in order must exist in every column, which holds because the callers sort only the
// common rows. With a null column there are no common rows, so order is empty.
ColumnMapPtr Reorder(const ColumnMap& map, const std::vector<int64_t>& order) {
  auto out = std::make_unique<ColumnMap>();
  for (const std::string& name : map.KeyArray()) {
    std::optional<list::AnyListPtr> c = map.Get(name);
    if (!c) continue;
    out->Put(name, *c ? (*c)->Filtering(order) : nullptr);
  }
  return out;
}

}  // namespace

StatGeneralPack::StatGeneralPack() : data(std::make_unique<ColumnMap>()) {}

void StatGeneralPack::Write(io::DataOutputX& out) {
  // An empty buffer counts as none, so columns put after reading a table of size 0 are still
  // encoded.
  if (data->Size() > 0 && (!dataBytes || dataBytes->empty())) {
    io::Bytes table = WriteTable(*data);
    // Tested before the bytes are cached and before the header is written, so a refused table
    // leaves both the pack and the output as they were.
    if (table.size() > static_cast<size_t>(io::INT3_MAX_VALUE)) {
      throw io::WriteError("StatGeneralPack table of " + std::to_string(table.size()) +
                           " bytes is too long for its Int3 size");
    }
    dataBytesSize = static_cast<int64_t>(table.size());
    dataBytes = std::move(table);
  }
  const size_t n = dataBytes ? dataBytes->size() : 0;
  if (n > static_cast<size_t>(io::INT3_MAX_VALUE)) {
    throw io::WriteError("StatGeneralPack table too long for its Int3 size");
  }
  header.Write(out);
  out.WriteText(Id);
  out.WriteInt3(static_cast<int32_t>(n));
  if (n > 0) out.WriteBytes(*dataBytes);
  // The Decimal is built in its own buffer because the blob needs its length in front: 1000
  // becomes 02 03 E8, sent as 03 02 03 E8.
  if (packType != PACK_STAT_GENERAL) {
    io::DataOutputX start;
    start.WriteDecimal(DataStartTime);
    out.WriteBlob(start.View());
  }
}

void StatGeneralPack::Read(io::DataInputX& in) {
  header.Read(in);
  Id = in.ReadText();
  const int32_t n = in.ReadInt3();
  dataBytes = in.ReadBytes(n);  // a negative size raises ReadError
  dataBytesSize = n;
  if (packType != PACK_STAT_GENERAL) {
    const io::Bytes blob = in.ReadBlob();
    io::DataInputX start(blob);
    DataStartTime = start.ReadDecimal();
  }
}

std::string StatGeneralPack::ToString() const {
  return "StatGeneralPack  " + header.ToString() + " packType= " + std::to_string(packType) +
         " ,data= " + std::to_string(data->Size()) + " ,length= " + std::to_string(dataBytesSize) +
         " ,bytes= " + std::to_string(dataBytes ? dataBytes->size() : 0) + "\n";
}

void StatGeneralPack::Put(const std::string& name, list::AnyListPtr column) {
  if (column) data->Put(name, std::move(column));
}

list::AnyListPtr StatGeneralPack::Get(const std::string& name) {
  unpack();
  return Column(*data, name);
}

ColumnMap& StatGeneralPack::GetDataTable() {
  unpack();
  return *data;
}

bool StatGeneralPack::IsEmpty() const {
  // dataBytesSize moves together with dataBytes: Write and Read set it, unpack zeroes it.
  return dataBytesSize == 0 && data->Size() == 0;
}

void StatGeneralPack::Iterate(const RowVisitor& visit) {
  unpack();
  std::vector<std::string> names;
  std::vector<list::AnyListPtr> columns;
  for (const std::string& name : data->KeyArray()) {
    std::optional<list::AnyListPtr> c = data->Get(name);
    if (!c) continue;
    names.push_back(name);
    columns.push_back(*c);
  }
  if (columns.empty()) return;
  int64_t rows = INT64_MAX;
  for (const auto& c : columns) rows = std::min(rows, c ? c->Size() : 0);
  // The lock is already released here, so the visitor may call Get. It walks local copies of the
  // names and list pointers, which a Put does not alter.
  for (int64_t row = 0; row < rows; ++row) visit(names, columns, row);
}

void StatGeneralPack::Sort(const std::string& name, bool asc) {
  // The qualifier is needed because the member Sort hides the free function. If that throws, data
  // keeps the old map.
  data = pack::Sort(*data, name, asc);
}

void StatGeneralPack::SortAnyList(const std::string& name1, bool asc1, const std::string& name2,
                                  bool asc2) {
  data = pack::SortAnyList(*data, name1, asc1, name2, asc2);
}

// Decodes into a separate map first, so that a damaged table leaves the pack as it was read.
void StatGeneralPack::unpack() {
  // Taken before dataBytes is tested, so of two threads arriving together one decodes and the
  // other finds the bytes gone.
  std::lock_guard<std::mutex> g(lock);
  if (!dataBytes) return;
  if (!dataBytes->empty()) {
    ColumnMap read;
    ReadTable(*dataBytes, read);
    for (const std::string& name : read.KeyArray()) {
      if (auto c = read.Get(name)) data->Put(name, *c);
    }
  }
  // Reached only after a complete decode. Dropping the bytes marks the pack as decoded and makes
  // the next Write encode the current columns.
  dataBytes.reset();
  dataBytesSize = 0;
}

ColumnMapPtr Sort(const ColumnMap& map, const std::string& name, bool asc) {
  const list::AnyListPtr c = Column(map, name);
  // Sorting returns row positions, not values: [3 1 2] ascending gives {1, 2, 0}, and Reorder then
  // turns [c a b] into [a b c].
  return Reorder(map, FirstRows(c, CommonRows(map))->Sorting(asc));
}

ColumnMapPtr SortAnyList(const ColumnMap& map, const std::string& name1, bool asc1,
                         const std::string& name2, bool asc2) {
  const list::AnyListPtr c1 = Column(map, name1);
  const list::AnyListPtr c2 = Column(map, name2);
  const int64_t rows = CommonRows(map);
  // Both keys are cut to the common rows: with [5 5 1] ascending and [a b] descending, two rows
  // remain, the tie on 5 is decided by b before a, and the order is {1, 0}.
  return Reorder(map, FirstRows(c1, rows)->SortingAnyList(asc1, *FirstRows(c2, rows), asc2));
}

io::Bytes WriteTable(const ColumnMap& map) {
  const std::vector<std::string> names = map.KeyArray();
  if (names.size() > static_cast<size_t>(INT16_MAX)) {
    throw io::WriteError("StatGeneralPack table of " + std::to_string(names.size()) +
                         " columns is too wide for its Short count");
  }
  io::DataOutputX out;
  out.WriteShort(static_cast<int16_t>(names.size()));
  for (const std::string& name : names) {
    std::optional<list::AnyListPtr> c = map.Get(name);
    if (!c || !*c) throw io::WriteError("StatGeneralPack column " + name + " is not a typed list");
    out.WriteText(name);
    // The kind goes ahead of the list's bytes because ReadTable must create the matching list
    // before it can read them.
    out.WriteByte((*c)->GetType());
    (*c)->Write(out);
  }
  return out.Release();
}

// Columns enter map as they are read, so a failure partway leaves the earlier ones there; unpack
// passes a scratch map for that reason.
int32_t ReadTable(std::span<const uint8_t> bytes, ColumnMap& map) {
  io::DataInputX in(bytes);
  const int16_t count = in.ReadShort();
  for (int32_t i = 0; i < count; ++i) {
    std::string name = in.ReadText();
    list::AnyListPtr column = list::CreateAnyList(in.ReadByte());
    column->Read(in);
    map.Put(name, std::move(column));
  }
  return count;
}

}  // namespace tessel::pack
