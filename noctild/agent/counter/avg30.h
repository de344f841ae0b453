// noctild::counter: the 30-second averages of transactions per second and response time that
// the counter tasks report instead of the last period's figures when spikes are to be smoothed.
// One instance per task, used by that task's counter runs only (no lock).
#pragma once

#include <cstdint>

#include "tessel/lang/pack/counter_pack.h"
#include "tessel/util/hmap/long_key_linked_map.h"

namespace noctild::counter {

// One counter period's figures: transactions per second and mean response time.
struct Item {
  double tps = 0;
  double rtime = 0;
};

inline constexpr int64_t kAvgWindowMs = 30000;

class Avg30 {
 public:
  // The last six periods by pack time.
  Avg30();

  void Put(int64_t time, Item item) { map_.Put(time, item); }
  // Tps and RespTime of the pack become the means of the periods whose time is `from` or later;
  // without such a period they stay as they are.
  void calc(tessel::pack::CounterPack1& pack, int64_t from) const;

 private:
  tessel::hmap::LongKeyLinkedMap<Item> map_;
};

}  // namespace noctild::counter
