/*
 * Builds the hit-map alert events and limits how often each kind goes out. Both builders read
 * their interval from the configuration, ask Due under lock_ whether enough time has passed, and
 * only then fill an event through NewEvent. Each kind has its own last time, so one does not hold
 * back the other.
 */
#include "noctild/agent/alert/hitmap_event.h"

#include <string>

#include "noctild/agent/config/config.h"

namespace noctild::alert {

namespace {

std::unique_ptr<tessel::pack::EventPack> NewEvent(uint8_t level, const char* title,
                                                  std::string message) {
  auto e = std::make_unique<tessel::pack::EventPack>();
  e->Level = level;
  e->Title = title;
  e->Message = std::move(message);
  return e;
}

// Whether an event is due, moving `last` to now when it is.
bool Due(int64_t& last, int64_t interval, int64_t now) {
  // The boundary is due: with last 5000 and interval 1000, 5999 is refused and 6000 passes. A
  // refusal leaves last alone, so repeated calls do not lengthen the wait.
  if (now < last + interval) return false;
  last = now;
  return true;
}

}  // namespace

std::unique_ptr<tessel::pack::EventPack> HitMapAlerts::HitMapVertical(int32_t count, uint8_t level,
                                                                      int64_t now) {
  const int64_t interval = config::GetConfig().HitMapVerEventInterval;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Check and update share one hold of the lock, so two calls at once cannot both pass.
    if (!Due(last_ver_, interval, now)) return nullptr;
  }
  auto e = NewEvent(level, "HITMAP_VERTICAL", "HitMap vertical " + std::to_string(count));
  e->Attr.Put("percent", std::to_string(level));
  return e;
}

std::unique_ptr<tessel::pack::EventPack> HitMapAlerts::HitMapHorizontal(int32_t time, int64_t now) {
  const config::Config& cfg = config::GetConfig();
  const int64_t interval = cfg.HitMapHorizEventInterval;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!Due(last_horiz_, interval, now)) return nullptr;
  }
  auto e =
      NewEvent(tessel::pack::FATAL, "HITMAP_HORIZONTAL",
               "response time is " + std::to_string(cfg.HitMapHorizEventDuration.Get()) + " ms ");
  e->Attr.Put("hitmap_time", std::to_string(time));
  return e;
}

int64_t HitMapAlerts::LastHitMapVerEvent() const {
  std::lock_guard<std::mutex> g(lock_);
  return last_ver_;
}

int64_t HitMapAlerts::LastHitMapHorizEvent() const {
  std::lock_guard<std::mutex> g(lock_);
  return last_horiz_;
}

HitMapAlerts& GetHitMapAlerts() {
  static HitMapAlerts* const alerts = new HitMapAlerts();  // leaked: used until exit
  return *alerts;
}

}  // namespace noctild::alert
