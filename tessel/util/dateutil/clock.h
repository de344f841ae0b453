// The agent's millisecond clock. SystemNow is the local clock in ms since the epoch; Now adds the
// server-time offset that the collector link keeps with SetServerTime.
//
// By default SystemNow reads the system clock at each call. When NOCTIL_DATETIME_MODE is set at
// start to anything but the empty text or "default", a background thread instead advances a
// cached clock every millisecond, and SystemNow is one load and one branch.
//
// Threads: the cached clock's thread writes only the atomics below and the clock's private
// state. It is never joined at exit: its control block is leaked on purpose, so static
// destructors never wait for it or destroy what it touches. Tests stop it through
// internal::InitSyncTimeMode.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessel::dateutil {

// Milliseconds between re-reads of the system clock by the cached clock.
inline constexpr int64_t TIME_SYNC_INTERVAL = 5000;

namespace internal {
// The cached clock; 0 while the cached clock is off, so that SystemNow needs only this load.
extern std::atomic<int64_t> sync_time_millis;
// Server time minus local time, in ms.
extern std::atomic<int64_t> delta;

int64_t SystemClockMillis();

// Applies a NOCTIL_DATETIME_MODE value as at start: a null, empty or "default" value stops the
// cached clock, any other value starts it. The module calls it once with the environment's value
// when the program starts; tests call it to switch modes without a restart.
void InitSyncTimeMode(const char* mode);
}  // namespace internal

// The local clock in ms since the epoch. Never fails, never allocates.
inline int64_t SystemNow() {
  const int64_t cached = internal::sync_time_millis.load(std::memory_order_relaxed);
  return cached != 0 ? cached : internal::SystemClockMillis();
}

// The server's clock as far as this agent knows it: SystemNow plus the server-time offset.
inline int64_t Now() {
  return static_cast<int64_t>(
      static_cast<uint64_t>(SystemNow()) +
      static_cast<uint64_t>(internal::delta.load(std::memory_order_relaxed)));
}

// The current server-time offset in ms (0 until the first SetServerTime).
inline int64_t Delta() {
  return internal::delta.load(std::memory_order_relaxed);
}

// Sets the offset from a server time: d = server_time - SystemNow(); the offset becomes 0 when d
// is 0, else d * rate truncated toward zero (a product beyond the 64-bit range saturates, a rate
// that is not a number gives 0). Returns the new offset.
int64_t SetServerTime(int64_t server_time, double rate);

// Starts the cached clock (no effect when it runs already).
void StartSyncTime();
// Whether the cached clock runs.
bool IsSyncTime();

}  // namespace tessel::dateutil
