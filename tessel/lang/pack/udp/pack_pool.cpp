/*
 * Keeps idle packs in a stack, so the pack returned last is taken first. The lock covers only the
 * list; making and deleting packs happen outside it, and the counters are atomics.
 */
#include "tessel/lang/pack/udp/pack_pool.h"

namespace tessel::udp {

PackPool::PackPool(Factory make, size_t max_idle) : make_(make), max_idle_(max_idle) {
  // Return depends on this: its push_back stays within the capacity and so cannot throw.
  idle_.reserve(max_idle);
}

UdpPack* PackPool::Take() {
  UdpPack* pack = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!idle_.empty()) {
      pack = idle_.back();
      idle_.pop_back();
    }
  }
  if (pack == nullptr) {
    pack = make_();
    created_.fetch_add(1, std::memory_order_relaxed);
  }
  live_.fetch_add(1, std::memory_order_relaxed);
  return pack;
}

void PackPool::Return(UdpPack* pack) noexcept {
  live_.fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(pack);
      return;
    }
  }
  delete pack;
}

// The three numbers are read one after another, so under concurrent use they may not match
// exactly.
PoolStats PackPool::Stats() const {
  PoolStats stats;
  stats.live = live_.load(std::memory_order_relaxed);
  stats.created = created_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> guard(lock_);
  stats.idle = static_cast<int64_t>(idle_.size());
  return stats;
}

}  // namespace tessel::udp
