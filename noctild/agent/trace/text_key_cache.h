// TextKeyCache<V>: a bounded cache from texts to values, in insertion order, keyed by the text's
// hash code (h = h * 31 + byte, 32 bits) but answering only for the very text that was put. A
// text that shares its hash code with a cached one misses, and when it is put it takes the key
// over, so two such texts each get their own result (at the price of a recomputation when they
// alternate). The texts are chosen by applications and their clients: without the comparison,
// "/Aa" would get the answer remembered for "/BB".
//
// Two bounds: the number of keys, and the bytes of the texts and values held (plus a fixed
// overhead per entry), so a few thousand long texts cannot pin hundreds of megabytes. Putting a
// new key evicts the oldest keys until both bounds have room; an existing key keeps its place. A
// single entry larger than the byte bound is not cached.
//
// Concurrency: every operation is atomic. Lookups take only the map's own lock; puts and clears
// are serialised by the cache's lock, which also guards the byte count. Values are copied out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/util/hmap/int_key_linked_map.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::trace {

// The 32-bit hash code of a text: h = h * 31 + byte from h = 0, bytes taken as 0 to 255.
inline int32_t HashCode32(std::string_view text) {
  return static_cast<int32_t>(static_cast<uint32_t>(tessel::stringutil::HashCode(text)));
}

// Bytes a cached value holds beyond its own object; V provides an overload found by lookup.
inline size_t CachedBytes(const std::string& s) {
  return s.size();
}
inline size_t CachedBytes(bool) {
  return 0;
}

struct CacheLimits {
  int64_t capacity;     // initial buckets of the map
  float load_factor;    // growth threshold of the map
  int64_t max_entries;  // keys kept at most
  size_t max_bytes;     // bytes of texts and values kept at most, with kEntryOverhead each
};

template <class V>
class TextKeyCache {
 public:
  // Counted for every entry besides its text and value bytes.
  static constexpr size_t kEntryOverhead = 128;

  explicit TextKeyCache(const CacheLimits& limits)
      : limits_(limits), map_(limits.capacity, limits.load_factor) {}
  TextKeyCache(const TextKeyCache&) = delete;
  TextKeyCache& operator=(const TextKeyCache&) = delete;

  // The value put for exactly this text; `key` is its HashCode32.
  std::optional<V> Get(int32_t key, std::string_view text) const {
    const std::optional<SlotPtr> slot = map_.Get(key);
    if (!slot || (*slot)->text != text) return std::nullopt;
    return (*slot)->value;
  }

  void Put(int32_t key, std::string_view text, V value) {
    const size_t bytes = text.size() + CachedBytes(value) + kEntryOverhead;
    if (bytes > limits_.max_bytes) return;
    auto slot = std::make_shared<const Slot>(Slot{std::string(text), std::move(value), bytes});
    std::lock_guard<std::mutex> g(lock_);
    if (const std::optional<SlotPtr> old = map_.Get(key)) {
      bytes_ -= (*old)->bytes;
    } else {
      while (map_.Size() > 0 &&
             (map_.Size() >= limits_.max_entries || bytes_ + bytes > limits_.max_bytes)) {
        EvictOldestLocked();
      }
    }
    map_.Put(key, std::move(slot));
    bytes_ += bytes;
    while (map_.Size() > 0 && bytes_ > limits_.max_bytes) EvictOldestLocked();
  }

  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    map_.Clear();
    bytes_ = 0;
  }

  int64_t Size() const { return map_.Size(); }
  size_t Bytes() const {
    std::lock_guard<std::mutex> g(lock_);
    return bytes_;
  }

 private:
  struct Slot {
    std::string text;
    V value;
    size_t bytes;
  };
  using SlotPtr = std::shared_ptr<const Slot>;

  // REQUIRES: lock_ held.
  void EvictOldestLocked() {
    if (const std::optional<SlotPtr> gone = map_.RemoveFirst()) bytes_ -= (*gone)->bytes;
  }

  const CacheLimits limits_;
  tessel::hmap::IntKeyLinkedMap<SlotPtr> map_;
  mutable std::mutex lock_;
  size_t bytes_ = 0;  // guarded by lock_
};

}  // namespace noctild::trace
