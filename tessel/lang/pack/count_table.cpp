#include "tessel/lang/pack/count_table.h"

#include <utility>
#include <vector>

namespace tessel::pack {

void WriteCountTable(io::DataOutputX& out, const hmap::IntIntLinkedMap& table) {
  // Taken first, so that the count written matches the pairs behind it while others add.
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (auto e = table.Entries(); e.HasMoreElements();) {
    const auto entry = e.NextElement();
    if (entry) pairs.emplace_back(entry.GetKey(), entry.GetValue());
  }
  out.WriteDecimal(static_cast<int64_t>(pairs.size()));
  for (const auto& [key, count] : pairs) out.WriteInt(key).WriteInt(count);
}

void ReadCountTable(io::DataInputX& in, hmap::IntIntLinkedMap& table) {
  const int64_t n = in.ReadDecimal();
  for (int64_t i = 0; i < n; ++i) {
    const int32_t key = in.ReadInt();
    const int32_t count = in.ReadInt();
    table.Put(key, count);
  }
}

}  // namespace tessel::pack
