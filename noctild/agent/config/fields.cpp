/*
 * Hands out version numbers for published values and the per-thread cache slots that let an
 * unchanged cell be read without its lock.
 */
#include "noctild/agent/config/fields.h"

namespace noctild::config {

namespace detail {

uint64_t NextVersion() {
  // Starting at 1 keeps 0, the version of a fresh CachedValue, from being the number of a
  // published value.
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough for unique numbers because the increment is atomic. The ordering
  // between a new value and its readers comes from the release store in Shared::Set and the
  // acquire load in Slot.
  return next.fetch_add(1, std::memory_order_relaxed);
}

CachedValue& CacheSlot(const void* cell) {
  constexpr size_t kSlots = 256;
  // Each slot's keep pointer holds a value alive after its cell has moved on, until this thread
  // refreshes the slot, reuses it for another cell, or ends.
  thread_local CachedValue slots[kSlots];
  const auto a = reinterpret_cast<uintptr_t>(cell);
  // The shift by 3 drops low address bits that alignment leaves equal, and the second shift mixes
  // in higher ones. Address 0x1000 gives 0x200 ^ 0x2 = 0x202, so slot 2. Two cells may share a
  // slot: Slot() compares the cell address and refills on a mismatch, so a collision costs a lock,
  // not a wrong value.
  return slots[(a >> 3 ^ a >> 11) % kSlots];
}

}  // namespace detail

}  // namespace noctild::config
