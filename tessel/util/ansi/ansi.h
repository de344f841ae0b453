// Terminal colour escapes for log lines. `Enabled` is on from start and nothing in the agent
// turns it off; it is process-wide and read without a lock.
#pragma once

#include <atomic>
#include <string_view>

namespace tessel::ansi {

inline constexpr std::string_view RED = "\033[31m";
inline constexpr std::string_view GREEN = "\033[32m";
inline constexpr std::string_view RESET = "\033[0m";

namespace internal {
inline std::atomic<bool> enable{true};
}

inline bool Enabled() {
  return internal::enable.load(std::memory_order_relaxed);
}
inline void SetEnabled(bool on) {
  internal::enable.store(on, std::memory_order_relaxed);
}

}  // namespace tessel::ansi
