// noctild::meter: the agent's own cost in time slots: the bytes the collector link flushes to the
// network, the agent's CPU share and its memory. The control handler returns the finished slots
// on request (GetMeterSelfStat).
//
// A slot is the agent clock plus the server offset cut down to a multiple of
// `meter_self_interval` (a value of 0 or below, which cannot cut the clock, acts as 300000).
// While samples fall into one slot they add to its sum (and count) and raise its maximum; the
// first sample of a later slot files the finished one under the later slot's start (packets as
// KiB sums, CPU and memory as means) and starts the new slot with itself. At most
// `meter_self_buffer_max` finished slots are kept per series; the oldest goes first.
//
// Threads: the link's sender threads (and the failover resend of the connection keeper) add
// packets, the counter thread CPU and memory, the control thread reads the stat; `lock_` guards
// every field.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tessel/lang/value/map_value.h"
#include "tessel/util/hmap/number_linked_map.h"

namespace noctild::meter {

class MeterSelf {
 public:
  // clock: ms since the epoch, server offset included (tessel::dateutil::Now by default).
  explicit MeterSelf(std::function<int64_t()> clock = {});
  MeterSelf(const MeterSelf&) = delete;
  MeterSelf& operator=(const MeterSelf&) = delete;

  // Adds bytes flushed to the network to the current slot. A failure inside is logged NC421.
  void AddMeterSelfPacket(int64_t bytes);
  // The agent's CPU percentage of one counter period (NC422 on a failure).
  void AddMeterSelfCpu(float percent);
  // The agent's memory in KiB (NC423 on a failure).
  void AddMeterSelfMem(int64_t kib);

  // Nine lists in this order: "packetTime", "packet", "packetMax", "cpuTime", "cpu", "cpuMax",
  // "memTime", "mem", "memMax" (slot starts and values of the finished slots, oldest first; CPU
  // values as floats, the rest as longs). A failure inside is logged NC424 and gives the lists
  // made so far.
  std::shared_ptr<tessel::value::MapValue> GetMeterSelfStat() const;
  // Empties the six series (counter shutdown); the slots being filled go on.
  void Clear();

  // The finished packet slots, oldest first: (slot start, KiB summed) and (slot start, largest
  // KiB).
  using Series = std::vector<std::pair<int64_t, int64_t>>;
  Series PacketSums() const;
  Series PacketMaxima() const;

 private:
  struct Slot {
    int64_t start;
    int64_t keep;
  };
  Slot SlotNow() const;
  void KeepAtMost(int64_t keep);
  static Series Copy(const tessel::hmap::LongLongLinkedMap& map);

  const std::function<int64_t()> clock_;
  mutable std::mutex lock_;
  int64_t packet_last_time_ = 0;  // guarded by lock_; 0: no slot yet
  int64_t packet_sum_ = 0;        // guarded by lock_
  int64_t packet_max_ = 0;        // guarded by lock_
  int64_t cpu_last_time_ = 0;     // guarded by lock_
  int32_t cpu_cnt_ = 0;           // guarded by lock_
  float cpu_sum_ = 0;             // guarded by lock_
  float cpu_max_ = 0;             // guarded by lock_
  int64_t mem_last_time_ = 0;     // guarded by lock_
  int32_t mem_cnt_ = 0;           // guarded by lock_
  int64_t mem_sum_ = 0;           // guarded by lock_
  int64_t mem_max_ = 0;           // guarded by lock_
  // The finished slots, all guarded by lock_.
  tessel::hmap::LongLongLinkedMap packet_map_{101, 0.75f};
  tessel::hmap::LongLongLinkedMap packet_max_map_{101, 0.75f};
  tessel::hmap::LongFloatLinkedMap cpu_map_;  // 101 buckets, load factor 0.75
  tessel::hmap::LongFloatLinkedMap cpu_max_map_;
  tessel::hmap::LongLongLinkedMap mem_map_{101, 0.75f};
  tessel::hmap::LongLongLinkedMap mem_max_map_{101, 0.75f};
};

// The process's meter, made on first use; never destroyed.
MeterSelf& GetInstanceMeterSelf();

}  // namespace noctild::meter
