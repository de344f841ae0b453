// RequestDoubleQueue: two bounded first-in, first-out sides under one lock. Every take serves
// side 1 whenever it holds an item and side 2 only while side 1 is empty, so a steady flow into
// side 1 holds side 2 back. Puts follow the rules of RequestQueue per side, with that side's
// capacity; there are no callbacks, so an item refused or dropped is destroyed by the queue.
//
// Locking: `lock_` guards both sides; each inner list takes its own mutex inside it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "tessel/util/list/linked_list.h"
#include "tessel/util/queue/request_queue.h"

namespace tessel::queue {

template <typename T>
class RequestDoubleQueue {
 public:
  // Two empty sides holding at most size1 and size2 items; 0 or below means unbounded.
  RequestDoubleQueue(int64_t size1, int64_t size2) : capacity1_(size1), capacity2_(size2) {}
  RequestDoubleQueue(const RequestDoubleQueue&) = delete;
  RequestDoubleQueue& operator=(const RequestDoubleQueue&) = delete;

  // Empties both sides; no waiter is woken.
  void Clear() {
    std::lock_guard lk(lock_);
    queue1_.Clear();
    queue2_.Clear();
  }

  // Waits while both sides are empty, then takes the head of side 1, else of side 2.
  T Get() {
    std::unique_lock lk(lock_);
    cond_.wait(lk, [this] { return !Empty(); });
    return std::move(*TakeHead());
  }

  std::optional<T> GetNoWait() {
    std::lock_guard lk(lock_);
    return TakeHead();
  }

  // As RequestQueue::GetTimeout, over both sides.
  std::optional<T> GetTimeout(int64_t timeout_ms) {
    std::unique_lock lk(lock_);
    if (timeout_ms > 0 && Empty()) {
      auto deadline = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(std::min(timeout_ms, kMaxTimeoutMs));
      cond_.wait_until(lk, deadline, [this] { return !Empty(); });
    }
    return TakeHead();
  }

  // As GetTimeout, and the wait ends at once, with nothing taken, when stop is requested (also
  // before the call).
  std::optional<T> GetTimeout(int64_t timeout_ms, std::stop_token stop) {
    return detail::TakeUnlessStopped<T>(
        lock_, cond_, timeout_ms, std::move(stop), [this] { return !Empty(); },
        [this] { return TakeHead(); });
  }

  bool Put1(T item) { return PutOn(queue1_, capacity1_, std::move(item)); }
  bool Put2(T item) { return PutOn(queue2_, capacity2_, std::move(item)); }
  bool PutForce1(T item) { return PutForceOn(queue1_, capacity1_, std::move(item)); }
  bool PutForce2(T item) { return PutForceOn(queue2_, capacity2_, std::move(item)); }

  int64_t GetCapacity1() const { return capacity1_.load(std::memory_order_relaxed); }
  int64_t GetCapacity2() const { return capacity2_.load(std::memory_order_relaxed); }
  // Items already queued stay; the next put sees the new capacities.
  void SetCapacity(int64_t sz1, int64_t sz2) {
    capacity1_.store(sz1, std::memory_order_relaxed);
    capacity2_.store(sz2, std::memory_order_relaxed);
  }

  // Snapshots of the queued counts.
  int64_t Size() const { return queue1_.Size() + queue2_.Size(); }
  int64_t Size1() const { return queue1_.Size(); }
  int64_t Size2() const { return queue2_.Size(); }

  // The items of one side, head first, in their plain text forms joined by ",".
  std::string ToString1() const { return queue1_.ToString(); }
  std::string ToString2() const { return queue2_.ToString(); }

 private:
  using Side = list::LinkedList<T>;

  static bool HasRoom(const Side& side, const std::atomic<int64_t>& capacity) {
    int64_t cap = capacity.load(std::memory_order_relaxed);
    return cap <= 0 || side.Size() < cap;
  }

  // REQUIRES: lock_ is held.
  bool Empty() const { return queue1_.Size() == 0 && queue2_.Size() == 0; }

  // REQUIRES: lock_ is held.
  std::optional<T> TakeHead() {
    if (queue1_.Size() > 0) return queue1_.RemoveFirst();
    return queue2_.RemoveFirst();
  }

  bool PutOn(Side& side, const std::atomic<int64_t>& capacity, T item) {
    bool queued;
    {
      std::lock_guard lk(lock_);
      queued = HasRoom(side, capacity);
      if (queued) side.AddLast(std::move(item));
    }
    cond_.notify_all();
    return queued;
  }

  bool PutForceOn(Side& side, const std::atomic<int64_t>& capacity, T item) {
    bool clean;
    {
      std::lock_guard lk(lock_);
      clean = HasRoom(side, capacity);
      while (!HasRoom(side, capacity)) {
        if (!side.RemoveFirst()) break;
      }
      side.AddLast(std::move(item));
    }
    cond_.notify_all();
    return clean;
  }

  Side queue1_;  // changed only with lock_ held
  Side queue2_;  // changed only with lock_ held
  std::atomic<int64_t> capacity1_;
  std::atomic<int64_t> capacity2_;
  std::mutex lock_;
  std::condition_variable cond_;  // signalled after every put
};

}  // namespace tessel::queue
