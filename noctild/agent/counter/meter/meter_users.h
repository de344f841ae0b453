// noctild::meter: the realtime-users meter. It remembers which user ids were seen recently (the
// last time each was seen, server time) and once per counter period turns those still within the
// think time into a HyperLogLog sketch, from which the collection server estimates the number of
// distinct users.
//
// Ids arrive at every transaction start (AddMeterUsers: the id moves to the back) and, for
// transactions still running, from the active-transaction census (AddActiveMeterUsers: a known
// id keeps its place). At most 7000 ids are kept; a new one beyond that pushes out the first.
//
// Threads and locks: adds come from tracing threads and the counter thread, the walk runs on the
// counter thread; `lock_` serialises them all (the table's own lock is a leaf inside it).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "tessel/util/hll/hyper_log_log.h"
#include "tessel/util/hmap/number_linked_map.h"

namespace noctild::meter {

inline constexpr int64_t kMeterUsersMaxUsers = 7000;

// Configuration read at every call: realtime_user_enabled (off while the agent is disabled and
// for application types 20-22), realtime_user_thinktime_max.
class MeterUsers {
 public:
  // now: server time in ms (tessel::dateutil::Now by default).
  explicit MeterUsers(std::function<int64_t()> now = {});
  MeterUsers(const MeterUsers&) = delete;
  MeterUsers& operator=(const MeterUsers&) = delete;

  // The user as seen now, moved to the back; id 0 (no user) is never kept.
  void AddMeterUsers(int64_t id);
  // The same, but a known id keeps its place.
  void AddActiveMeterUsers(int64_t id);
  // Forgets the ids not seen within the think time (strictly longer ago) and answers a sketch of
  // the rest (p = 10). A failure inside is logged (NC411); the sketch built so far is answered.
  tessel::hll::HyperLogLog GetRealtimeUsers();
  void Clear();

  int64_t Size() const;

 private:
  void Seen(int64_t id, bool move_last);

  const std::function<int64_t()> now_;
  mutable std::mutex lock_;
  tessel::hmap::LongLongLinkedMap users_;  // guarded by lock_: id → last seen
  std::vector<int64_t> gone_;              // guarded by lock_: the walk's scratch
};

// The process's meter, made on first use; never destroyed.
MeterUsers& GetMeterUsers();

}  // namespace noctild::meter
