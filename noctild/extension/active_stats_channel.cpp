/*
 * Moves counts between threads through a deque guarded by one mutex: a put signals the condition
 * variable that TakeFor waits on, while TryTake returns at once when nothing is queued.
 */
#include "noctild/extension/active_stats_channel.h"

namespace noctild::extension {

bool ActiveStatsChannel::TryPut(const ActiveStatsCounts& counts) {
  {
    std::lock_guard lk(mu_);
    if (items_.size() >= kCapacity) return false;
    items_.push_back(counts);
  }
  // Signalled after the lock is released, so the woken thread does not block on it.
  cv_.notify_one();
  return true;
}

std::optional<ActiveStatsCounts> ActiveStatsChannel::TryTake() {
  std::lock_guard lk(mu_);
  if (items_.empty()) return std::nullopt;
  const ActiveStatsCounts counts = items_.front();
  items_.pop_front();
  return counts;
}

std::optional<ActiveStatsCounts> ActiveStatsChannel::TakeFor(std::chrono::milliseconds timeout,
                                                             std::stop_token stop) {
  std::unique_lock lk(mu_);
  // The result is the predicate's last value, so counts already queued are returned even when a
  // stop was requested.
  if (!cv_.wait_for(lk, stop, timeout, [this] { return !items_.empty(); })) return std::nullopt;
  const ActiveStatsCounts counts = items_.front();
  items_.pop_front();
  return counts;
}

size_t ActiveStatsChannel::Size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

ActiveStatsChannel& GetActiveStatsChan() {
  static ActiveStatsChannel* chan = new ActiveStatsChannel;  // leaked: read until the end
  return *chan;
}

}  // namespace noctild::extension
