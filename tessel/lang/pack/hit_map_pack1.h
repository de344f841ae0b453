// HitMapPack1: a response-time histogram of 120 slots with a parallel error histogram. The
// service meter and the transaction counter task keep one, the tracing threads fill it through
// Add, and the counter task swaps it for a new one when it collects it (the meter owns that
// hand-over and its lock; the pack has none).
//
// Slot widths: 0-39 cover 125 ms each (0 to 4999 ms), 40-59 250 ms (to 9999), 60-79 500 ms (to
// 19999), 80-99 1000 ms (to 39999), 100-119 2000 ms; slot 119 also takes everything from
// 78000 ms on.
#pragma once

#include <array>
#include <cstdint>

#include "tessel/lang/pack/pack.h"

namespace tessel::pack {

inline constexpr int HITMAP_LENGTH = 120;
// First slot the vertical alert check counts (2500 ms and more).
inline constexpr int HITMAP_VERTICAL_INDEX = 20;
inline constexpr int HITMAP_HORIZONTAL_INDEX = 60;

class HitMapPack1 : public HeaderPack {
 public:
  using Slots = std::array<int32_t, HITMAP_LENGTH>;

  int16_t GetPackType() const override { return PACK_HITMAP_1; }

  // Counts the time into its slot, and into the error histogram when error. A time whose slot
  // falls outside the table (-9999 to -125 ms) is counted in the nearest slot, 0. Counts wrap at
  // the int32 range instead of overflowing.
  void Add(int32_t time, bool error);

  // Slot of a response time, divisions truncating toward zero. Times from -9999 to -125 give a
  // negative slot (-79 to -1), which no table holds; callers that index a table with the result
  // must pass elapsed times or clamp it as Add does.
  static int32_t HitMapIndex(int32_t time);
  // Lower bound in milliseconds of a slot; 80000 for every slot from 120 on.
  static int32_t HitMapTime(int32_t slot);

  // Header, version Byte 1, then Hit[i] and Error[i] as Shorts for each slot: the low 16 bits of
  // each count.
  void Write(io::DataOutputX& out) override;
  // Header and version byte; only version 1 is followed by the slots, each read as an unsigned
  // 16-bit count. Any other version leaves both histograms as they were.
  void Read(io::DataInputX& in) override;

  Slots Hit{};
  Slots Error{};
};

}  // namespace tessel::pack
