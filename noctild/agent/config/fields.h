// The cells that hold the fields of the configuration record. One thread (the one running a pass
// of apply) writes them while every other thread reads them without a lock:
// - Scalar<T>: one machine word, loaded and stored atomically (relaxed: a pass does not make two
//   fields change together; a reader that needs two fields consistent reads each once).
// - Shared<T>: an immutable value (text, list, set, callback) behind a shared pointer that a pass
//   replaces as a whole, never edits. Get() hands out a reference the reader keeps as long as it
//   likes; it is never null (an unset cell holds a shared empty value). Reads of an unchanged
//   value take no lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/util/hmap/int_set.h"
#include "tessel/util/hmap/string_set.h"

namespace noctild::config {

template <class T>
class Scalar {
 public:
  using value_type = T;
  Scalar() = default;
  explicit Scalar(T v) : v_(v) {}
  Scalar(const Scalar&) = delete;
  Scalar& operator=(const Scalar&) = delete;

  T Get() const { return v_.load(std::memory_order_relaxed); }
  operator T() const { return Get(); }
  void Set(T v) { v_.store(v, std::memory_order_relaxed); }
  Scalar& operator=(T v) {
    Set(v);
    return *this;
  }

 private:
  std::atomic<T> v_{};
};

namespace detail {

// A process-wide counter: every value a cell publishes gets a number never used before, so a
// reader's cached copy can never be mistaken for the value of a later cell at the same address.
uint64_t NextVersion();

// One entry of a thread's cache of published values.
struct CachedValue {
  const void* cell = nullptr;
  uint64_t version = 0;
  std::shared_ptr<const void> keep;
};
// The calling thread's cache entry for a cell (a small direct-mapped table per thread).
CachedValue& CacheSlot(const void* cell);

}  // namespace detail

// An immutable value behind a shared pointer, replaced as a whole. A writer publishes under the
// cell's lock and moves its version; a reader compares the version (one atomic load) with the
// copy its thread cached and takes the lock only after a change, so reads of an unchanged value
// take no lock and touch no shared reference count.
template <class T>
class Shared {
 public:
  using value_type = T;
  using Ptr = std::shared_ptr<const T>;
  Shared() : p_(Empty()), version_(detail::NextVersion()) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // The value, kept alive for as long as the caller holds it; never null.
  Ptr Get() const { return std::static_pointer_cast<const T>(Slot().keep); }
  // Publishes a new value; a null pointer publishes the empty value.
  void Set(Ptr p) {
    std::lock_guard<std::mutex> g(mu_);
    p_ = p ? std::move(p) : Empty();
    version_.store(detail::NextVersion(), std::memory_order_release);
  }

  // The shared empty value (never freed, so it outlives every reader).
  static const Ptr& Empty() {
    static const Ptr* const empty = new Ptr(std::make_shared<const T>());
    return *empty;
  }

 protected:
  // The value, valid until this thread's next read of any cell: for use within one method.
  const T& Peek() const { return *static_cast<const T*>(Slot().keep.get()); }

 private:
  detail::CachedValue& Slot() const {
    const uint64_t v = version_.load(std::memory_order_acquire);
    detail::CachedValue& s = detail::CacheSlot(this);
    if (s.cell != this || s.version != v) {
      std::lock_guard<std::mutex> g(mu_);
      s.cell = this;
      s.version = version_.load(std::memory_order_relaxed);
      s.keep = p_;
    }
    return s;
  }

  mutable std::mutex mu_;
  Ptr p_;  // guarded by mu_
  std::atomic<uint64_t> version_;
};

// A text field.
class TextCell : public Shared<std::string> {
 public:
  // A copy of the text.
  std::string Str() const { return Peek(); }
  operator std::string() const { return Str(); }
  bool IsEmpty() const { return Peek().empty(); }
  bool operator==(std::string_view s) const { return Peek() == s; }
  // True when the text is a prefix of s.
  bool IsPrefixOf(std::string_view s) const { return s.starts_with(Peek()); }
  // Publishes the text; an equal text keeps the current value.
  void Set(std::string_view s) {
    if (Peek() == s) return;
    Shared::Set(std::make_shared<const std::string>(s));
  }
  void Set(Ptr p) { Shared::Set(std::move(p)); }
  TextCell& operator=(std::string_view s) {
    Set(s);
    return *this;
  }
};

// A list of texts.
class ListCell : public Shared<std::vector<std::string>> {
 public:
  std::vector<std::string> Copy() const { return Peek(); }
  size_t Size() const { return Peek().size(); }
  // Publishes the list; an equal list keeps the current value.
  void Set(std::vector<std::string> v) {
    if (Peek() == v) return;
    Shared::Set(std::make_shared<const std::vector<std::string>>(std::move(v)));
  }
  void Set(Ptr p) { Shared::Set(std::move(p)); }
};

// A text set, or a set of 32-bit numbers (hashes, hash codes or plain numbers). The published
// value carries a sorted copy of the members, which Contains and Size search without a lock; Get
// hands out the collection itself.
template <class S, class Key>
class SetCell {
 public:
  std::shared_ptr<const S> Get() const {
    std::shared_ptr<const Frozen> f = cell_.Get();
    return std::shared_ptr<const S>(f, f->set.get());
  }
  template <class K>
  bool Contains(const K& key) const {
    const std::vector<Key>& sorted = cell_.Peek().sorted;
    return std::binary_search(sorted.begin(), sorted.end(), key, std::less<>());
  }
  int64_t Size() const { return static_cast<int64_t>(cell_.Peek().sorted.size()); }
  // Publishes the set (null: an empty one); the cell owns it from now on and nobody changes it.
  void Set(std::shared_ptr<S> p) {
    auto f = std::make_shared<Frozen>();
    if (p) {
      f->sorted = Members(*p);
      std::sort(f->sorted.begin(), f->sorted.end());
      f->set = std::move(p);
    }
    cell_.Set(std::move(f));
  }

 private:
  struct Frozen {
    std::shared_ptr<const S> set = std::make_shared<const S>();
    std::vector<Key> sorted;
  };
  class Cell : public Shared<Frozen> {
   public:
    using Shared<Frozen>::Peek;
  };
  static std::vector<Key> Members(const S& set);

  Cell cell_;
};

template <>
inline std::vector<std::string> SetCell<tessel::hmap::StringSet, std::string>::Members(
    const tessel::hmap::StringSet& set) {
  std::vector<std::string> out;
  for (auto e = set.Keys(); e.HasMoreElements();) out.push_back(e.NextString());
  return out;
}

template <>
inline std::vector<int32_t> SetCell<tessel::hmap::IntSet, int32_t>::Members(
    const tessel::hmap::IntSet& set) {
  std::vector<int32_t> out;
  for (auto e = set.Values(); e.HasMoreElements();) out.push_back(e.NextInt());
  return out;
}

using StringSetCell = SetCell<tessel::hmap::StringSet, std::string>;
using IntSetCell = SetCell<tessel::hmap::IntSet, int32_t>;

// A callback without arguments, replaced as a whole.
class FuncCell : public Shared<std::function<void()>> {
 public:
  void Set(std::function<void()> f) {
    Shared::Set(f ? std::make_shared<const std::function<void()>>(std::move(f)) : nullptr);
  }
  // Calls the callback when one is set; returns whether it did.
  bool Call() const {
    Ptr f = Get();
    if (!*f) return false;
    (*f)();
    return true;
  }
};

using Duration = std::chrono::milliseconds;

// Log texts of the cells (found by the log's argument capture).
template <class T>
T LogArg(const Scalar<T>& s) {
  return s.Get();
}
inline long long LogArg(const Scalar<Duration>& s) {
  return static_cast<long long>(s.Get().count());
}
inline std::string LogArg(const TextCell& s) {
  return s.Str();
}
inline std::vector<std::string> LogArg(const ListCell& s) {
  return s.Copy();
}

}  // namespace noctild::config
