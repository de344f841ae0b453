/*
 * Measures a step by stamping a StepTimer from the monotonic clock at its start and subtracting at
 * its stop, with memory and CPU deltas when the caller supplies readings. The start must come
 * first, since it clears the timer and leaves the values that the stop subtracts.
 */
#include "php_noctil/core/step_record.h"

#include <sys/resource.h>

#include <type_traits>

#include "php_noctil/core/util.h"

namespace php_noctil::core {

static_assert(std::is_trivial_v<StepTimer> && std::is_trivial_v<StepRecords>,
              "step records live in zero-cleared per-thread globals");

void step_timer_start_at(StepTimer& timer, const RequestEpoch& epoch, int64_t counter_ms) {
  timer = StepTimer{};
  timer.start_counter_ms = counter_ms;
  // The wall clock is not read again: with an epoch of 1000 ms at counter 50, a step at counter 80
  // starts at 1030.
  timer.start_ms = epoch.start_ms + (counter_ms - epoch.start_counter_ms);
}

void step_timer_stop_at(StepTimer& timer, int64_t counter_ms) {
  // Modulo 2^32 on both sides, so a wrap of the low 32 bits still gives the right difference.
  timer.elapsed_ms =
      static_cast<uint32_t>(counter_ms) - static_cast<uint32_t>(timer.start_counter_ms);
}

void step_timer_start(StepTimer& timer, const RequestEpoch& epoch) {
  step_timer_start_at(timer, epoch, monotonic_ms());
}

void step_timer_start_usage(StepTimer& timer, const RequestEpoch& epoch,
                            const ResourceReading& reading) {
  // Must precede the assignments below, because it zeroes the whole timer.
  step_timer_start(timer, epoch);
  timer.start_memory = reading.memory;
  timer.start_peak_memory = reading.peak_memory;
  timer.start_cpu_ms = reading.cpu_ms;
}

void step_timer_stop(StepTimer& timer) {
  step_timer_stop_at(timer, monotonic_ms());
}

void step_timer_stop_usage(StepTimer& timer, const ResourceReading& reading) {
  step_timer_stop(timer);
  // Signed, so memory freed during the step gives a negative delta.
  timer.memory_delta = reading.memory - timer.start_memory;
  timer.peak_memory_delta = reading.peak_memory - timer.start_peak_memory;
  timer.cpu_delta_ms = reading.cpu_ms - timer.start_cpu_ms;
}

int64_t process_cpu_ms() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Each microsecond part is cut to whole milliseconds separately: 1999 us of user and 1999 us of
  // system time add 2 ms, not 3. A failed getrusage gives 0.
  return (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000 +
         usage.ru_utime.tv_usec / 1000 + usage.ru_stime.tv_usec / 1000;
}

}  // namespace php_noctil::core
