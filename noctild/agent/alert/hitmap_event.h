// noctild::alert: the hit-map alert events. The service meter's checks decide that a condition
// has held long enough; these functions keep the time of the last event of each kind and hold a
// new one back until its interval has passed.
//
// Threads: called from the counter task (one run at a time); `lock_` guards both times all the
// same, so a test or a late run cannot tear them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "tessel/lang/pack/event_pack.h"

namespace noctild::alert {

class HitMapAlerts {
 public:
  // An event of the given level ("HitMap vertical <count>", attribute "percent" the level), or
  // null while now < LastHitMapVerEvent + hitmap_ver_event_interval. now: local clock, ms.
  std::unique_ptr<tessel::pack::EventPack> HitMapVertical(int32_t count, uint8_t level,
                                                          int64_t now);
  // A fatal event for a response time of `time` ms (attribute "hitmap_time"), or null while now <
  // LastHitMapHorizEvent + hitmap_horiz_event_interval.
  std::unique_ptr<tessel::pack::EventPack> HitMapHorizontal(int32_t time, int64_t now);

  int64_t LastHitMapVerEvent() const;
  int64_t LastHitMapHorizEvent() const;

 private:
  mutable std::mutex lock_;
  int64_t last_ver_ = 0;    // guarded by lock_; 0: none yet
  int64_t last_horiz_ = 0;  // guarded by lock_
};

// The process's state, made on first use; never destroyed.
HitMapAlerts& GetHitMapAlerts();

}  // namespace noctild::alert
