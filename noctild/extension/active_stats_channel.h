// ActiveStatsChan: the answers of type 41 (five active-transaction counts each), put by the
// intake processing thread without waiting and taken by the active-statistics counter task after
// QueryActiveStats. Bounded (100); a put into a full channel is refused.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace noctild::extension {

using ActiveStatsCounts = std::array<int16_t, 5>;

class ActiveStatsChannel {
 public:
  static constexpr size_t kCapacity = 100;

  // False when full (nothing is put).
  bool TryPut(const ActiveStatsCounts& counts);
  std::optional<ActiveStatsCounts> TryTake();
  // Waits up to timeout for counts; none after it or on a stop request.
  std::optional<ActiveStatsCounts> TakeFor(std::chrono::milliseconds timeout,
                                           std::stop_token stop = {});
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ActiveStatsCounts> items_;  // GUARDED_BY(mu_)
};

// The process's channel: exists from first use on, never destroyed.
ActiveStatsChannel& GetActiveStatsChan();

}  // namespace noctild::extension
