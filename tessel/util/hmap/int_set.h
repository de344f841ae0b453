// IntSet: a plain chained hash set of signed 32-bit keys (configured number and hash lists that
// tracing tests with Contains, the process cache's known ids). No order of its own: walks visit
// the buckets from the highest index down to 0, each chain from its head, and a new key goes to
// the front of its chain. Bucket: the key sign-extended to 64 bits, read as unsigned, modulo the
// bucket count (key -1 lies in bucket 78 of 101). 101 buckets, load factor 0.75; a new key
// arriving at count >= threshold first grows the table to 2n + 1 buckets. Never shrinks.
//
// Locking: one non-re-entrant mutex per set held by every operation but Size, PutAll's loop and
// the enumerator. The enumerator walks a copy of the keys taken when it was made, so it stays
// valid while other threads change the set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace tessel::hmap {

class IntSetEnumer {
 public:
  bool HasMoreElements() const { return pos_ < keys_.size(); }
  // The next key; 0 past the end.
  int32_t NextInt() { return pos_ < keys_.size() ? keys_[pos_++] : 0; }

 private:
  friend class IntSet;
  explicit IntSetEnumer(std::vector<int32_t> keys) : keys_(std::move(keys)) {}
  std::vector<int32_t> keys_;
  size_t pos_ = 0;
};

class IntSet {
 public:
  IntSet();
  ~IntSet();
  IntSet(const IntSet&) = delete;
  IntSet& operator=(const IntSet&) = delete;

  int64_t Size() const { return count_.load(std::memory_order_relaxed); }
  // True when the key was added, false when it was present.
  bool Put(int32_t key);
  // Put of each key in order.
  void PutAll(std::span<const int32_t> keys);
  bool Contains(int32_t key) const;
  // The key when it was removed, 0 when it was absent (so removing key 0 answers 0 either way).
  int32_t Remove(int32_t key);
  // Every bucket emptied; the number of buckets stays.
  void Clear();
  // The keys in bucket order.
  IntSetEnumer Values() const;
  // "{k, k, k}" in bucket order.
  std::string ToString() const;

  uint64_t Capacity() const;

 private:
  struct Node {
    int32_t key;
    Node* next;
  };
  // REQUIRES: lock_ held, for the three below.
  size_t BucketOf(int32_t key) const;
  void rehash();
  void clear();

  mutable std::mutex lock_;
  std::vector<Node*> table_;  // guarded by lock_; never empty
  std::atomic<int64_t> count_{0};
  int64_t threshold_;  // guarded by lock_
  float load_factor_;
};

std::unique_ptr<IntSet> NewIntSet();

}  // namespace tessel::hmap
