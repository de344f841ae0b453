// StringSet: a plain chained hash set of non-empty texts (configured lists of header names,
// daemon URLs and pack names; the host's local addresses), which also interns texts: Unipoint
// answers the stored instance of an equal text, so that callers keep one shared copy.
//
// Bucket: the 32-bit text hash sign-extended to 64 bits, read as unsigned, modulo the bucket
// count ("abc" lies in bucket 67 of 101, "a" in bucket 29). No order of its own: walks visit the
// buckets from the highest index down, each chain from its head; a new text goes to the front of
// its chain. 101 buckets, load factor 0.75, growth to 2n + 1 buckets; never shrinks. The empty
// text is never stored: Put and Unipoint answer it unchanged, Contains answers false.
//
// Locking: one non-re-entrant mutex per set held by every operation but Size and the enumerator,
// which walks a copy of the stored texts taken when it was made.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::hmap {

// A stored text, shared with whoever interned it.
using SharedText = std::shared_ptr<const std::string>;

class StringEnumer {
 public:
  bool HasMoreElements() const { return pos_ < texts_.size(); }
  // The next text; the empty text past the end.
  std::string NextString() { return pos_ < texts_.size() ? *texts_[pos_++] : std::string(); }

 private:
  friend class StringSet;
  explicit StringEnumer(std::vector<SharedText> texts) : texts_(std::move(texts)) {}
  std::vector<SharedText> texts_;
  size_t pos_ = 0;
};

class StringSet {
 public:
  StringSet();
  ~StringSet();
  StringSet(const StringSet&) = delete;
  StringSet& operator=(const StringSet&) = delete;

  int64_t Size() const { return count_.load(std::memory_order_relaxed); }

  // The stored text equal to text when there is one; otherwise text itself, now stored. The
  // empty text (or a null one) answers a shared empty text and stores nothing.
  SharedText Unipoint(const SharedText& text);
  // As above; a text not yet stored is copied once into a new shared instance.
  SharedText Unipoint(std::string_view text);
  SharedText Put(const SharedText& text) { return Unipoint(text); }
  SharedText Put(std::string_view text) { return Unipoint(text); }

  bool Contains(std::string_view text) const;
  bool HasKey(std::string_view text) const { return Contains(text); }
  // True when the text was removed; false when it was absent or empty.
  bool Remove(std::string_view text);
  // Every bucket emptied; the number of buckets stays.
  void Clear();
  // The texts in bucket order.
  StringEnumer Keys() const;

  uint64_t Capacity() const;

 private:
  struct Node {
    uint64_t hash;  // the text hash sign-extended
    SharedText key;
    Node* next;
  };
  // REQUIRES: lock_ held, for the three below.
  Node* find(std::string_view text, uint64_t hash) const;
  void rehash();
  void clear();
  template <class MakeText>
  SharedText unipoint(std::string_view text, MakeText&& make);

  mutable std::mutex lock_;
  std::vector<Node*> table_;  // guarded by lock_; never empty
  std::atomic<int64_t> count_{0};
  int64_t threshold_;  // guarded by lock_
  float load_factor_;
};

std::unique_ptr<StringSet> NewStringSet();

}  // namespace tessel::hmap
