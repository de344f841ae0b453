/*
 * Keeps a bounded table of user ids with the time each was last seen, and turns the recent ones
 * into a sketch on request. Both ways of adding an id store the current time and differ in whether
 * a known id moves to the back. That order decides who is pushed out when the table is full, while
 * the stored time decides who has expired.
 */
#include "noctild/agent/counter/meter/meter_users.h"

#include <exception>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/util/dateutil/clock.h"

namespace noctild::meter {

MeterUsers::MeterUsers(std::function<int64_t()> now)
    : now_(now ? std::move(now) : std::function<int64_t()>(tessel::dateutil::Now)),
      users_(101, 0.75f) {
  users_.SetMax(kMeterUsersMaxUsers);
}

void MeterUsers::Seen(int64_t id, bool move_last) {
  if (id == 0 || !config::GetConfig().RealtimeUserEnabled) return;
  const int64_t now = now_();
  std::lock_guard<std::mutex> g(lock_);
  if (move_last) {
    users_.PutLast(id, now);
  } else {
    users_.Put(id, now);
  }
}

void MeterUsers::AddMeterUsers(int64_t id) {
  Seen(id, /*move_last=*/true);
}

void MeterUsers::AddActiveMeterUsers(int64_t id) {
  Seen(id, /*move_last=*/false);
}

tessel::hll::HyperLogLog MeterUsers::GetRealtimeUsers() {
  tessel::hll::HyperLogLog sketch = tessel::hll::NewHyperLogLogDefault();
  const int64_t think = config::GetConfig().RealtimeUserThinktimeMax;
  std::lock_guard<std::mutex> g(lock_);
  try {
    const int64_t now = now_();
    // Expired ids are gathered here and removed after the walk, so the table does not change while
    // it is being enumerated.
    gone_.clear();
    for (auto e = users_.Entries(); e.HasMoreElements();) {
      const auto entry = e.NextElement();
      const int64_t id = entry.GetKey();
      // An id seen exactly the think time ago still counts.
      if (now - entry.GetValue() > think) {
        gone_.push_back(id);
      } else {
        sketch.OfferLong(static_cast<uint64_t>(id));
      }
    }
    for (const int64_t id : gone_) users_.Remove(id);
  } catch (const std::exception& e) {
    logutil::Println("NC411", " MeterUsers Recover", e.what());
  }
  return sketch;
}

void MeterUsers::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  users_.Clear();
}

int64_t MeterUsers::Size() const {
  return users_.Size();
}

MeterUsers& GetMeterUsers() {
  static MeterUsers* const m = new MeterUsers();  // leaked: see the header
  return *m;
}

}  // namespace noctild::meter
