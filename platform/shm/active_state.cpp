/*
 * Moves a request between the level slots of the shared record and, at its end, adds its figures
 * to the totals. The rules work on a plain image of the record; the locked entry point loads that
 * image, applies them and stores it back. The caller keeps the request's current state between
 * calls, since the record holds only counts.
 */
#include "platform/shm/active_state.h"

#include <limits>

namespace platform::shm {

namespace {

bool IsSlot(int32_t state) {
  return state >= ACTIVE_STATE_PHP && state <= ACTIVE_STATE_SOCKET;
}

// Takes the request out of the slot it was counted in; false when it is in none (not counted,
// counted as ended, or its slot already zeroed by a reset).
bool LeaveSlot(NoctilShmData& image, int32_t active_state) {
  // The range test must come first, as kNotCounted (-1) and ACTIVE_STATE_END (5) are no valid
  // index.
  if (!IsSlot(active_state) || image.ActiveStat[active_state] <= 0) return false;
  image.ActiveStat[active_state] -= 1;
  if (image.CurrentCount > 0) image.CurrentCount -= 1;
  return true;
}

void CountEnd(NoctilShmData& image, const RequestEndFigures& end) {
  int64_t elapsed = end.elapsed_ms < 0 ? 0 : end.elapsed_ms;
  if (elapsed > std::numeric_limits<int32_t>::max()) elapsed = std::numeric_limits<int32_t>::max();
  image.TpsCount += 1;
  image.RespSum += static_cast<uint64_t>(elapsed);
  const int64_t apdex = end.apdex_time_ms;
  // Saturates because apdex * 4 could overflow; 1200 gives 4800.
  const int64_t tolerated_limit = apdex > std::numeric_limits<int64_t>::max() / 4
                                      ? std::numeric_limits<int64_t>::max()
                                      : apdex * 4;
  if (elapsed <= apdex) {
    image.SatisfiedCount += 1;
  } else if (elapsed <= tolerated_limit) {
    image.ToleratedCount += 1;
  }
  // Ignored requests stay in TpsCount and RespSum too.
  if (end.ignored) {
    image.IgnoreCount += 1;
    image.IgnoreRespSum +=
        static_cast<uint64_t>(end.ignored_elapsed_ms < 0 ? 0 : end.ignored_elapsed_ms);
  }
  if (end.below_basetime) image.BasetimeCount += 1;
}

}  // namespace

void ApplyActiveState(NoctilShmData& image, int32_t& active_state, int32_t state,
                      const RequestEndFigures* end) {
  if (state == ACTIVE_STATE_END) {
    if (end == nullptr) return;
    if (LeaveSlot(image, active_state)) CountEnd(image, *end);
    // Set even when nothing was counted, so a repeated end finds no slot.
    active_state = ACTIVE_STATE_END;
    return;
  }
  if (state == ACTIVE_STATE_START) {
    image.ReqCount += 1;
    state = ACTIVE_STATE_PHP;
  }
  if (!IsSlot(state)) return;
  // The result is not needed: a request whose slot was zeroed is simply counted afresh in the new
  // one.
  LeaveSlot(image, active_state);
  image.ActiveStat[state] += 1;
  image.CurrentCount += 1;
  active_state = state;
}

bool UpdateActiveState(void* view, SharedMutex* mutex, int32_t& active_state, int32_t state,
                       const RequestEndFigures* end) {
  if (view == nullptr || mutex == nullptr) return false;
  int error_number = 0;
  if (!Held(TryLock(mutex, error_number))) return false;
  NoctilShmData image = LoadRecord(view);
  ApplyActiveState(image, active_state, state, end);
  StoreRecord(view, image);
  Unlock(mutex);
  return true;
}

}  // namespace platform::shm
