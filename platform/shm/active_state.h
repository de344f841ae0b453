// platform/shm: how a PHP request is counted in the shared record.
//
// A request is counted in one level slot at a time: slot 0 from its start, then the slot of the
// kind of recorded call it began last; its end takes it out of that slot and, only when the slot
// still held it (an agent reset may have zeroed it), adds the request's figures to the counters.
// The change is made on a local image of the whole record, under the block's mutex taken with a
// zero wait; when the mutex is not obtained nothing changes at all, and the caller goes on.
//
// Nothing here throws, allocates or makes a system call beyond the mutex pair.
#ifndef PLATFORM_SHM_ACTIVE_STATE_H_
#define PLATFORM_SHM_ACTIVE_STATE_H_

#include <cstdint>

#include "platform/shm/named_mutex.h"
#include "platform/shm/shm_data.h"

namespace platform::shm {

// The states a request is counted under; 0 to 4 are the ActiveStat slots.
enum ActiveState : int32_t {
  ACTIVE_STATE_PHP = 0,
  ACTIVE_STATE_HTTPC = 1,
  ACTIVE_STATE_SQL = 2,
  ACTIVE_STATE_DBC = 3,
  ACTIVE_STATE_SOCKET = 4,
  ACTIVE_STATE_END = 5,
  ACTIVE_STATE_START = 6,
};

inline constexpr int32_t kNotCounted = -1;

// What the end of a request adds to the counters.
struct RequestEndFigures {
  int64_t elapsed_ms;          // a negative value (the clock stepped back) counts as 0
  int64_t apdex_time_ms;       // satisfied up to this, tolerated up to 4 times this
  bool ignored;                // the writer sent nothing below its ignore time
  int64_t ignored_elapsed_ms;  // the elapsed ms the writer recorded for an ignored request
  bool below_basetime;         // the writer dropped the profile below its base time
};

// Applies a start (ACTIVE_STATE_START), an end (ACTIVE_STATE_END, with `end`) or the begin of a
// recorded call (1 to 4) to `image`, and sets `active_state` to the state counted. A state outside
// 0 to 6, or an end without figures, changes nothing.
void ApplyActiveState(NoctilShmData& image, int32_t& active_state, int32_t state,
                      const RequestEndFigures* end);

// Takes `mutex` without waiting and, when obtained, loads the record from `view`, applies the
// change, stores it back word by word and releases the mutex. False when the mutex was not
// obtained (nothing is changed, `active_state` included).
bool UpdateActiveState(void* view, SharedMutex* mutex, int32_t& active_state, int32_t state,
                       const RequestEndFigures* end);

}  // namespace platform::shm

#endif  // PLATFORM_SHM_ACTIVE_STATE_H_
