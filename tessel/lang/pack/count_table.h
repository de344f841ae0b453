// The body of the count-table packs (requests by client address, by user agent): the table's
// entry count as a Decimal, then per entry in link order the key as an Int and the count as an
// Int. Reading puts each pair into the given table, so its bound and put rules apply while
// reading (a full table evicts its oldest entry for a new key).
#pragma once

#include <cstdint>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/util/hmap/number_linked_map.h"

namespace tessel::pack {

void WriteCountTable(io::DataOutputX& out, const hmap::IntIntLinkedMap& table);
void ReadCountTable(io::DataInputX& in, hmap::IntIntLinkedMap& table);

}  // namespace tessel::pack
