// The agent's own cost in time slots: for now the bytes the collector link flushes to the network
// (the CPU and memory series and the stat of the remote command join it with the counter loop).
//
// A slot is the agent clock plus the server offset cut down to a multiple of
// `meter_self_interval`. While samples fall into one slot they add to its sum and raise its
// maximum; the first sample of a later slot files the finished one under the later slot's start,
// in KiB, and starts the new slot with itself. At most `meter_self_buffer_max` finished slots are
// kept; the oldest goes first.
//
// Threads: the link's sender threads (and the failover resend of the connection keeper) add
// packets; readers take copies. `lock_` guards every field.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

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

  // The finished slots, oldest first: (slot start, KiB summed) and (slot start, largest KiB).
  using Series = std::vector<std::pair<int64_t, int64_t>>;
  Series PacketSums() const;
  Series PacketMaxima() const;

 private:
  static Series Copy(const tessel::hmap::LongLongLinkedMap& map);

  const std::function<int64_t()> clock_;
  mutable std::mutex lock_;
  int64_t packet_last_time_ = 0;                                // guarded by lock_; 0: no slot yet
  int64_t packet_sum_ = 0;                                      // guarded by lock_
  int64_t packet_max_ = 0;                                      // guarded by lock_
  tessel::hmap::LongLongLinkedMap packet_map_{101, 0.75f};      // guarded by lock_
  tessel::hmap::LongLongLinkedMap packet_max_map_{101, 0.75f};  // guarded by lock_
};

// The process's meter, made on first use; never destroyed.
MeterSelf& GetInstanceMeterSelf();

}  // namespace noctild::meter
