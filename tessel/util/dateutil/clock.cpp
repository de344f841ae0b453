#include "tessel/util/dateutil/clock.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace tessel::dateutil {
namespace internal {

// Constant-initialised, so SystemNow works from any static initialiser and after any static
// destructor.
constinit std::atomic<int64_t> sync_time_millis{0};
constinit std::atomic<int64_t> delta{0};

int64_t SystemClockMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace internal

namespace {

using internal::sync_time_millis;
using internal::SystemClockMillis;

// Control of the cached clock's thread. Allocated once and never freed, so that nothing at exit
// destroys a joinable thread or state the thread still reads.
struct Ticker {
  std::mutex control;  // serialises start and stop
  std::thread thread;  // GUARDED_BY(control)
  std::atomic<bool> running{false};
};

Ticker& GetTicker() {
  static Ticker* const ticker = new Ticker;
  return *ticker;
}

// The clock thread: every millisecond it stores the tick's time; once TIME_SYNC_INTERVAL has
// passed since the last sync it reads the system clock again. Ticks it cannot take in time are
// dropped, so under load the cached clock may lag by some milliseconds.
void RunTicker(Ticker& ticker, int64_t last_sync) noexcept {
  try {
    using std::chrono::steady_clock;
    constexpr auto kPeriod = std::chrono::milliseconds(1);
    auto next = steady_clock::now();
    while (ticker.running.load(std::memory_order_acquire)) {
      next += kPeriod;
      const auto now = steady_clock::now();
      if (next + kPeriod < now) next = now;  // lost ticks
      std::this_thread::sleep_until(next);
      int64_t tick = SystemClockMillis();
      if (tick > last_sync + TIME_SYNC_INTERVAL) {
        tick = SystemClockMillis();
        last_sync = tick;
      }
      sync_time_millis.store(tick, std::memory_order_relaxed);
    }
  } catch (...) {
    // Nothing above is expected to throw; should it, readers fall back to the system clock.
    ticker.running.store(false, std::memory_order_release);
    sync_time_millis.store(0, std::memory_order_relaxed);
  }
}

void StopSyncTime() {
  Ticker& ticker = GetTicker();
  std::lock_guard<std::mutex> guard(ticker.control);
  ticker.running.store(false, std::memory_order_release);
  if (ticker.thread.joinable()) ticker.thread.join();
  sync_time_millis.store(0, std::memory_order_relaxed);
}

bool IsDefaultMode(const char* mode) {
  return mode == nullptr || mode[0] == '\0' || std::strcmp(mode, "default") == 0;
}

// The mode is read once, when the program starts.
[[maybe_unused]] const bool kModeApplied = [] {
  internal::InitSyncTimeMode(std::getenv("NOCTIL_DATETIME_MODE"));
  return true;
}();

}  // namespace

void internal::InitSyncTimeMode(const char* mode) {
  if (IsDefaultMode(mode)) {
    StopSyncTime();
  } else {
    StartSyncTime();
  }
}

void StartSyncTime() {
  Ticker& ticker = GetTicker();
  std::lock_guard<std::mutex> guard(ticker.control);
  if (ticker.running.load(std::memory_order_acquire)) return;
  if (ticker.thread.joinable()) ticker.thread.join();  // a thread that ended on its own
  const int64_t now = SystemClockMillis();
  sync_time_millis.store(now, std::memory_order_relaxed);
  ticker.running.store(true, std::memory_order_release);
  try {
    ticker.thread = std::thread(RunTicker, std::ref(ticker), now);
  } catch (...) {
    // No thread to be had: the system clock keeps serving, the clock never fails.
    ticker.running.store(false, std::memory_order_release);
    sync_time_millis.store(0, std::memory_order_relaxed);
  }
}

bool IsSyncTime() {
  return GetTicker().running.load(std::memory_order_acquire);
}

int64_t SetServerTime(int64_t server_time, double rate) {
  int64_t d = 0;
  if (__builtin_sub_overflow(server_time, SystemNow(), &d)) {
    d = server_time < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  int64_t next = 0;
  if (d != 0) {
    const double product = static_cast<double>(d) * rate;
    // 2^63 as a double; the conversion below truncates toward zero.
    constexpr double kLimit = 9223372036854775808.0;
    if (std::isnan(product)) {
      next = 0;
    } else if (product >= kLimit) {
      next = std::numeric_limits<int64_t>::max();
    } else if (product < -kLimit) {
      next = std::numeric_limits<int64_t>::min();
    } else {
      next = static_cast<int64_t>(product);
    }
  }
  internal::delta.store(next, std::memory_order_relaxed);
  return next;
}

}  // namespace tessel::dateutil
