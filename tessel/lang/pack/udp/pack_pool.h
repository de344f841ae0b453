// A process-wide pool of idle intake packs of one type, safe for concurrent use: the intake
// processing threads and the out-of-order replay thread take and return packs at once.
//
// The pool keeps at most max_idle cleared packs and deletes the rest, so a burst does not pin
// memory; its idle list is sized once, so returning never allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tessel/lang/pack/udp/udp_pack.h"

namespace tessel::udp {

struct PoolStats {
  int64_t live = 0;     // handed out and not yet returned
  int64_t idle = 0;     // waiting in the pool
  int64_t created = 0;  // made because the pool was empty
};

class PackPool {
 public:
  using Factory = UdpPack* (*)();

  PackPool(Factory make, size_t max_idle);
  PackPool(const PackPool&) = delete;
  PackPool& operator=(const PackPool&) = delete;

  // An idle pack, or a new one with the type's defaults. The caller owns it.
  UdpPack* Take();
  // Takes back a pack the caller has cleared; keeps it when there is room, else deletes it.
  void Return(UdpPack* pack) noexcept;
  PoolStats Stats() const;

 private:
  const Factory make_;
  const size_t max_idle_;
  mutable std::mutex lock_;
  std::vector<UdpPack*> idle_;  // GUARDED_BY(lock_); owned, capacity max_idle_
  std::atomic<int64_t> live_{0};
  std::atomic<int64_t> created_{0};
};

}  // namespace tessel::udp
