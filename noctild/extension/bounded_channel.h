// BoundedChannel: a first-in, first-out queue of fixed capacity between threads whose put waits
// for room and whose take waits for an item, as a channel does. Close ends every wait at once:
// puts then fail and takes drain what is left, then fail.
//
// The slots are one ring made at construction, so a put or take allocates nothing. `mu_` guards
// the ring, the counts and the closed flag; Size reads an atomic copy of the count without the
// lock (the intake's full checks). A waiting side is woken only when someone waits on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace noctild::extension {

template <class T>
class BoundedChannel {
 public:
  // REQUIRES: capacity >= 1.
  explicit BoundedChannel(size_t capacity) : ring_(capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Waits while the channel is full, then queues the item. False (the item destroyed) once the
  // channel is closed.
  bool Put(T item) {
    std::unique_lock lk(mu_);
    while (count_ == ring_.size() && !closed_) {
      ++waiting_putters_;
      not_full_.wait(lk);
      --waiting_putters_;
    }
    if (closed_) return false;
    ring_[(head_ + count_) % ring_.size()] = std::move(item);
    SetCount(count_ + 1);
    const bool wake = waiting_takers_ > 0;
    lk.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }

  // Waits while the channel is empty, then takes the oldest item. Nothing once the channel is
  // closed and empty.
  std::optional<T> Take() {
    std::unique_lock lk(mu_);
    while (count_ == 0 && !closed_) {
      ++waiting_takers_;
      not_empty_.wait(lk);
      --waiting_takers_;
    }
    if (count_ == 0) return std::nullopt;
    std::optional<T> item(std::move(ring_[head_]));
    ring_[head_] = T();
    head_ = (head_ + 1) % ring_.size();
    SetCount(count_ - 1);
    const bool wake = waiting_putters_ > 0;
    lk.unlock();
    if (wake) not_full_.notify_one();
    return item;
  }

  // Ends every wait; later puts fail, takes drain the items left.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // A snapshot of the number of queued items, read without the lock.
  int64_t Size() const { return size_.load(std::memory_order_relaxed); }
  int64_t Capacity() const { return static_cast<int64_t>(ring_.size()); }
  bool IsFull() const { return Size() >= Capacity(); }

 private:
  // REQUIRES: mu_ held.
  void SetCount(size_t n) {
    count_ = n;
    size_.store(static_cast<int64_t>(n), std::memory_order_relaxed);
  }

  std::mutex mu_;
  std::condition_variable not_full_;   // putters wait here
  std::condition_variable not_empty_;  // takers wait here
  std::vector<T> ring_;                // GUARDED_BY(mu_)
  size_t head_ = 0;                    // GUARDED_BY(mu_)
  size_t count_ = 0;                   // GUARDED_BY(mu_)
  int waiting_putters_ = 0;            // GUARDED_BY(mu_)
  int waiting_takers_ = 0;             // GUARDED_BY(mu_)
  bool closed_ = false;                // GUARDED_BY(mu_)
  std::atomic<int64_t> size_{0};
};

}  // namespace noctild::extension
