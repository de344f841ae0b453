/*
 * Passes received packs between threads in arrival order through a bounded queue. Put waits for
 * room and Take for a pack on the same condition variable, so each change wakes all waiters.
 */
#include "noctild/net/tcp_queue.h"

#include <algorithm>
#include <chrono>

namespace noctild::net {

bool RecvBuffer::Put(tessel::pack::PackPtr pack, std::stop_token stop) {
  std::unique_lock<std::mutex> hold(mu_);
  // With room left, the put succeeds even after a stop request.
  if (!changed_.wait(hold, stop, [this] { return packs_.size() < capacity_; })) return false;
  packs_.push_back(std::move(pack));
  changed_.notify_all();
  return true;
}

std::optional<tessel::pack::PackPtr> RecvBuffer::Take(int64_t timeout_ms, std::stop_token stop) {
  std::unique_lock<std::mutex> hold(mu_);
  // A negative timeout_ms becomes 0, which looks once without waiting.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(std::clamp<int64_t>(timeout_ms, 0, tessel::queue::kMaxTimeoutMs));
  if (!changed_.wait_until(hold, stop, deadline, [this] { return !packs_.empty(); })) {
    return std::nullopt;
  }
  tessel::pack::PackPtr p = std::move(packs_.front());
  packs_.pop_front();
  changed_.notify_all();
  return p;
}

size_t RecvBuffer::Size() const {
  std::lock_guard<std::mutex> hold(mu_);
  return packs_.size();
}

}  // namespace noctild::net
