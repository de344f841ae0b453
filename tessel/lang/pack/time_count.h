// TimeCount: a cell of a count, an error count and a summed time (ms), kept per SQL text or per
// HTTP call inside the statistics records, and by the general statistics tables.
//
// TimeMap: the per-key cells of a record, an IntKeyMap whose bucket order is the order in which
// the record writes them. A cell is shared by pointer inside one record; copies between records
// are made with Copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/util/hmap/int_key_map.h"

namespace tessel::pack {

struct TimeCount {
  int32_t Count = 0;
  int32_t Error = 0;
  int64_t Time = 0;

  // One more event of that time, failed or not.
  void Add(int32_t time, bool error);
  void Merge(const TimeCount& other);
  std::shared_ptr<TimeCount> Copy() const { return std::make_shared<TimeCount>(*this); }
  // Decimals Count, Error, Time.
  void Write(io::DataOutputX& out) const;
  // Three Decimals in that order; the 32-bit fields keep the low 32 bits.
  TimeCount& Read(io::DataInputX& in);
  std::string ToString() const;
};

using TimeCountPtr = std::shared_ptr<TimeCount>;
using TimeMap = hmap::IntKeyMap<TimeCountPtr>;

// Absent: the Decimal 0. Present: the Decimal entry count, then per entry in bucket order the key
// as an Int and the cell. An absent cell raises io::WriteError.
void WriteTimeMap(io::DataOutputX& out, const TimeMap* map);
// The Decimal count n; n <= 0 gives no map. Otherwise a map of capacity n and load factor 1.0
// holding the n pairs that follow. A count larger than the bytes left could hold raises
// io::ReadError before anything is allocated (REQUIRES: a reader over a byte buffer).
std::unique_ptr<TimeMap> ReadTimeMap(io::DataInputX& in);
// Merges every cell of `from` into the cell of the same key in `into`, or a copy of it where `into`
// lacks the key. An absent or empty `from` changes nothing; an absent `into` becomes a map of
// capacity from's count and load factor 1.0.
void MergeTimeMap(std::unique_ptr<TimeMap>& into, const TimeMap* from);

}  // namespace tessel::pack
