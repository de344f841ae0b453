/*
 * Sorts response times into histogram slots that grow wider as times get longer, and moves the
 * counts to and from bytes. HitMapIndex and HitMapTime hold the same slot table in opposite
 * directions and must be changed together. Add relies on HitMapIndex and clamps its result before
 * touching an array.
 */
#include "tessel/lang/pack/hit_map_pack1.h"

namespace tessel::pack {
namespace {

void Increment(int32_t& count) {
  // Unsigned addition wraps, where signed overflow would be undefined.
  count = static_cast<int32_t>(static_cast<uint32_t>(count) + 1u);
}

}  // namespace

void HitMapPack1::Add(int32_t time, bool error) {
  int32_t slot = HitMapIndex(time);
  if (slot < 0) slot = 0;
  if (slot >= HITMAP_LENGTH) slot = HITMAP_LENGTH - 1;
  const auto i = static_cast<size_t>(slot);
  Increment(Hit[i]);
  if (error) Increment(Error[i]);
}

int32_t HitMapPack1::HitMapIndex(int32_t t) {
  // Truncation puts -9999 to 9999 into case 0; times of -10000 and below reach the default and
  // count as slot 119.
  switch (t / 10000) {
    case 0:
      // For 5250 this gives 250 / 250 + 40 = 41, and HitMapTime(41) gives 41 * 250 - 5000 = 5250
      // again.
      return t > 4999 ? (t - 5000) / 250 + 40 : t / 125;
    case 1:
      return (t - 10000) / 500 + 60;
    case 2:
    case 3:
      return (t - 20000) / 1000 + 80;
    case 4:
    case 5:
    case 6:
    case 7:
      return (t - 40000) / 2000 + 100;
    default:
      return HITMAP_LENGTH - 1;
  }
}

int32_t HitMapPack1::HitMapTime(int32_t slot) {
  // Computed on 64 bits: a very negative slot must not overflow; the result wraps like the
  // 32-bit arithmetic it stands for.
  const int64_t i = slot;
  int64_t t;
  if (i < 40) {
    t = i * 125;
  } else if (i < 60) {
    t = i * 250 - 5000;
  } else if (i < 80) {
    t = i * 500 - 20000;
  } else if (i < 100) {
    t = i * 1000 - 60000;
  } else if (i < HITMAP_LENGTH) {
    t = i * 2000 - 160000;
  } else {
    t = 80000;
  }
  return static_cast<int32_t>(t);
}

void HitMapPack1::Write(io::DataOutputX& out) {
  header.Write(out);
  out.WriteByte(1);
  for (size_t i = 0; i < Hit.size(); ++i) {
    out.WriteShort(static_cast<int16_t>(Hit[i]));
    out.WriteShort(static_cast<int16_t>(Error[i]));
  }
}

void HitMapPack1::Read(io::DataInputX& in) {
  header.Read(in);
  if (in.ReadByte() != 1) return;
  // Read into locals first, so input that ends midway throws before Hit or Error has changed.
  Slots hit{};
  Slots err{};
  for (size_t i = 0; i < hit.size(); ++i) {
    hit[i] = in.ReadUShort();
    err[i] = in.ReadUShort();
  }
  Hit = hit;
  Error = err;
}

}  // namespace tessel::pack
