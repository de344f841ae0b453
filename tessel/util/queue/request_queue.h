// RequestQueue: a bounded first-in, first-out queue between threads. A put never waits: on a full
// queue Put refuses the new item and PutForce drops the oldest items to make room; either hands
// the item it lets go to an optional callback. A take waits for an item (Get), waits up to a time
// limit (GetTimeout) or returns at once (GetNoWait).
//
// Items are moved in and out. Use an owning item type (unique_ptr, shared_ptr, a byte block): an
// item that is refused or dropped with no callback set is destroyed by the queue.
//
// Locking: `lock_` guards the capacity test together with the put or take; the inner list takes
// its own mutex inside it (lock order: this queue's lock, then its list's mutex). Callbacks run
// with `lock_` held, so a callback must not use its own queue; it may put into another queue,
// whose lock is then taken inside this one. Every put, refused or not, wakes all waiting takers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "tessel/util/list/linked_list.h"

namespace tessel::queue {

// The longest wait a timed take honours; longer timeouts wait this long (about 35 years), which
// keeps the deadline arithmetic far from overflow.
inline constexpr int64_t kMaxTimeoutMs = int64_t{1} << 40;

namespace detail {

// The stop-aware timed take of both queues: locks mu, waits on cond until has_item() holds,
// timeout_ms passes or stop is requested, and returns take() (called with mu held), or nothing
// once stop is requested (also before the call). The stop callback is registered before mu is
// taken: one run at once on an already stopped token must not find the lock held by its own
// thread. It notifies under mu, so a stop that lands between the predicate and the wait cannot
// be missed.
template <typename T, typename HasItem, typename Take>
std::optional<T> TakeUnlessStopped(std::mutex& mu, std::condition_variable& cond,
                                   int64_t timeout_ms, std::stop_token stop, HasItem has_item,
                                   Take take) {
  std::stop_callback wake(stop, [&] {
    std::lock_guard lk(mu);
    cond.notify_all();
  });
  std::unique_lock lk(mu);
  if (stop.stop_requested()) return std::nullopt;
  if (timeout_ms > 0 && !has_item()) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(std::min(timeout_ms, kMaxTimeoutMs));
    cond.wait_until(lk, deadline, [&] { return has_item() || stop.stop_requested(); });
    if (stop.stop_requested()) return std::nullopt;
  }
  return take();
}

}  // namespace detail

template <typename T>
class RequestQueue {
 public:
  using Callback = std::function<void(T)>;

  // An empty queue holding at most `size` items; 0 or below means unbounded.
  explicit RequestQueue(int64_t size) : capacity_(size) {}
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // REQUIRES: called before the queue is shared with other threads.
  // `Failed` receives each item that Put refuses, `Overflowed` each item that PutForce drops.
  void SetFailed(Callback cb) { failed_ = std::move(cb); }
  void SetOverflowed(Callback cb) { overflowed_ = std::move(cb); }

  // Empties the queue. The removed items reach no callback and no waiter is woken.
  void Clear() {
    std::lock_guard lk(lock_);
    queue_.Clear();
  }

  // Waits while the queue is empty, then takes the head.
  T Get() {
    std::unique_lock lk(lock_);
    cond_.wait(lk, [this] { return queue_.Size() > 0; });
    return std::move(*queue_.RemoveFirst());
  }

  // The head, or nothing when the queue is empty; never waits.
  std::optional<T> GetNoWait() {
    std::lock_guard lk(lock_);
    return queue_.RemoveFirst();
  }

  // The head as soon as there is one, or nothing once `timeout_ms` milliseconds have passed on the
  // monotonic clock, so a step of the wall clock neither stalls nor hurries the wait. A timeout of
  // 0 or below makes one attempt.
  std::optional<T> GetTimeout(int64_t timeout_ms) {
    std::unique_lock lk(lock_);
    if (timeout_ms > 0 && queue_.Size() == 0) {
      auto deadline = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(std::min(timeout_ms, kMaxTimeoutMs));
      cond_.wait_until(lk, deadline, [this] { return queue_.Size() > 0; });
    }
    return queue_.RemoveFirst();
  }

  // As GetTimeout, and the wait ends at once, with nothing taken, when stop is requested (also
  // before the call).
  std::optional<T> GetTimeout(int64_t timeout_ms, std::stop_token stop) {
    return detail::TakeUnlessStopped<T>(
        lock_, cond_, timeout_ms, std::move(stop), [this] { return queue_.Size() > 0; },
        [this] { return queue_.RemoveFirst(); });
  }

  // Queues the item and answers true when there is room; otherwise hands it to `Failed` (when
  // set), leaves the queue unchanged and answers false.
  bool Put(T item) {
    bool queued;
    {
      std::lock_guard lk(lock_);
      queued = HasRoom();
      if (queued) {
        queue_.AddLast(std::move(item));
      } else if (failed_) {
        failed_(std::move(item));
      }
    }
    cond_.notify_all();
    return queued;
  }

  // Queues the item in every case. Answers true when nothing had to go; otherwise the oldest
  // items were dropped, each handed to `Overflowed` (when set), until the queue was below its
  // capacity (several after the capacity was lowered), and the answer is false.
  bool PutForce(T item) {
    bool clean;
    {
      std::lock_guard lk(lock_);
      clean = HasRoom();
      while (!HasRoom()) {
        std::optional<T> old = queue_.RemoveFirst();
        if (!old) break;
        if (overflowed_) overflowed_(std::move(*old));
      }
      queue_.AddLast(std::move(item));
    }
    cond_.notify_all();
    return clean;
  }

  int64_t GetCapacity() const { return capacity_.load(std::memory_order_relaxed); }
  // Items already queued stay; the next put sees the new capacity.
  void SetCapacity(int64_t size) { capacity_.store(size, std::memory_order_relaxed); }
  // A snapshot of the number of queued items.
  int64_t Size() const { return queue_.Size(); }

 private:
  // REQUIRES: lock_ is held.
  bool HasRoom() const {
    int64_t cap = capacity_.load(std::memory_order_relaxed);
    return cap <= 0 || queue_.Size() < cap;
  }

  list::LinkedList<T> queue_;  // changed only with lock_ held
  std::atomic<int64_t> capacity_;
  std::mutex lock_;
  std::condition_variable cond_;  // signalled after every put
  Callback failed_;
  Callback overflowed_;
};

}  // namespace tessel::queue
