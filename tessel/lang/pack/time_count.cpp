/*
 * Adds up counts, errors and times per key and moves them to and from the wire. Add and Merge
 * update one cell; WriteTimeMap and ReadTimeMap carry a whole map of cells, with an absent map
 * standing for no entries; MergeTimeMap folds one map into another through Merge and Copy.
 */
#include "tessel/lang/pack/time_count.h"

#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/stat_math.h"

namespace tessel::pack {
namespace {

// The smallest form of one map entry: an Int key and three one-byte Decimals.
constexpr int64_t kMinTimeMapEntryBytes = 4 + 3;

}  // namespace

void TimeCount::Add(int32_t time, bool error) {
  Count = WrapAdd(Count, 1);
  // The explicit int64_t widens the 32-bit time to the type of the sum.
  Time = WrapAdd<int64_t>(Time, time);
  if (error) Error = WrapAdd(Error, 1);
}

void TimeCount::Merge(const TimeCount& other) {
  Count = WrapAdd(Count, other.Count);
  Time = WrapAdd(Time, other.Time);
  Error = WrapAdd(Error, other.Error);
}

// Error goes before Time, unlike the order in Add, and Read must keep the same order.
void TimeCount::Write(io::DataOutputX& out) const {
  out.WriteDecimal(Count).WriteDecimal(Error).WriteDecimal(Time);
}

TimeCount& TimeCount::Read(io::DataInputX& in) {
  Count = static_cast<int32_t>(in.ReadDecimal());
  Error = static_cast<int32_t>(in.ReadDecimal());
  Time = in.ReadDecimal();
  return *this;
}

std::string TimeCount::ToString() const {
  return "[count=" + std::to_string(Count) + ", error=" + std::to_string(Error) +
         ", time=" + std::to_string(Time) + "]";
}

// An empty map also writes the count 0, so it reads back as no map at all.
void WriteTimeMap(io::DataOutputX& out, const TimeMap* map) {
  if (map == nullptr) {
    out.WriteDecimal(0);
    return;
  }
  // One snapshot, so that the count matches the entries written.
  std::vector<hmap::IntKeyEntry<TimeCountPtr>> entries;
  for (auto c = map->Entries(); c.HasMoreElements();) entries.push_back(c.NextElement());
  out.WriteDecimal(static_cast<int64_t>(entries.size()));
  for (const auto& entry : entries) {
    if (!entry.GetValue()) throw io::WriteError("time map cell is absent");
    out.WriteInt(entry.GetKey());
    entry.GetValue()->Write(out);
  }
}

std::unique_ptr<TimeMap> ReadTimeMap(io::DataInputX& in) {
  const int64_t n = in.ReadDecimal();
  if (n <= 0) return nullptr;
  // Dividing the bytes left avoids the overflow that multiplying a huge count could cause. With 20
  // bytes left, 20 / 7 gives 2, so a count of 3 is refused.
  if (n > in.Available() / kMinTimeMapEntryBytes) {
    throw io::ReadError("time map count " + std::to_string(n) + " exceeds the bytes left");
  }
  auto map = std::make_unique<TimeMap>(n, 1.0f);
  for (int64_t i = 0; i < n; ++i) {
    const int32_t key = in.ReadInt();
    auto cell = std::make_shared<TimeCount>();
    cell->Read(in);
    map->Put(key, std::move(cell));
  }
  return map;
}

void MergeTimeMap(std::unique_ptr<TimeMap>& into, const TimeMap* from) {
  // Returning before the map is created keeps an absent target absent when there is nothing to
  // merge.
  if (from == nullptr || from->Size() == 0) return;
  if (!into) into = std::make_unique<TimeMap>(from->Size(), 1.0f);
  for (auto c = from->Entries(); c.HasMoreElements();) {
    const auto entry = c.NextElement();
    if (!entry.GetValue()) continue;
    // Tests both the key and its cell, so a key that holds an absent cell is filled with a copy as
    // well.
    if (auto mine = into->Get(entry.GetKey()); mine && *mine) {
      (*mine)->Merge(*entry.GetValue());
    } else {
      // A copy keeps later merges into this map from changing the source's cell.
      into->Put(entry.GetKey(), entry.GetValue()->Copy());
    }
  }
}

}  // namespace tessel::pack
