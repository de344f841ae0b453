/*
 * Implements a set of ints as an array of singly linked chains whose nodes the set owns. Put,
 * Contains and Remove take the lock, turn the key into a bucket index and scan that one chain.
 * Values copies the keys under the lock, and ToString works from such a copy. The private helpers
 * do not lock, because the mutex cannot be taken twice by the same thread.
 */
#include "tessel/util/hmap/int_set.h"

#include <utility>

#include "tessel/util/hmap/linked_table.h"

namespace tessel::hmap {

IntSet::IntSet()
    : table_(static_cast<size_t>(DEFAULT_CAPACITY), nullptr), load_factor_(DEFAULT_LOAD_FACTOR) {
  threshold_ = TableThreshold(table_.size(), load_factor_);
}

IntSet::~IntSet() {
  clear();
}

// Must use the same sign-extended hash as rehash, or keys moved by a growth would no longer be
// found.
size_t IntSet::BucketOf(int32_t key) const {
  return BucketIndex(static_cast<uint64_t>(static_cast<int64_t>(key)), table_.size());
}

bool IntSet::Put(int32_t key) {
  std::lock_guard<std::mutex> g(lock_);
  for (Node* n = table_[BucketOf(key)]; n != nullptr; n = n->next) {
    if (n->key == key) return false;
  }
  // Growth comes after the duplicate scan, so a key already present cannot trigger it, and before
  // the bucket is chosen, since the index depends on the table size.
  if (Size() >= threshold_) rehash();
  Node*& head = table_[BucketOf(key)];
  head = new Node{key, head};
  count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Locks once per key through Put, so other threads may see or change the set between two keys.
void IntSet::PutAll(std::span<const int32_t> keys) {
  for (int32_t k : keys) Put(k);
}

bool IntSet::Contains(int32_t key) const {
  std::lock_guard<std::mutex> g(lock_);
  for (Node* n = table_[BucketOf(key)]; n != nullptr; n = n->next) {
    if (n->key == key) return true;
  }
  return false;
}

int32_t IntSet::Remove(int32_t key) {
  Node* gone = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    // link points at the pointer that leads to the current node, so unlinking the head of a chain
    // needs no special case.
    for (Node** link = &table_[BucketOf(key)]; *link != nullptr; link = &(*link)->next) {
      if ((*link)->key == key) {
        gone = *link;
        *link = gone->next;
        count_.fetch_sub(1, std::memory_order_relaxed);
        break;
      }
    }
  }
  if (gone == nullptr) return 0;
  // The node is already unlinked, so it can be freed after the lock is released.
  delete gone;
  return key;
}

void IntSet::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  clear();
}

IntSetEnumer IntSet::Values() const {
  std::vector<int32_t> keys;
  std::lock_guard<std::mutex> g(lock_);
  keys.reserve(static_cast<size_t>(Size()));
  for (size_t i = table_.size(); i-- > 0;) {
    for (Node* n = table_[i]; n != nullptr; n = n->next) keys.push_back(n->key);
  }
  return IntSetEnumer(std::move(keys));
}

std::string IntSet::ToString() const {
  std::string out = "{";
  bool sep = false;
  // Values does the locking; holding the lock here as well would deadlock.
  for (IntSetEnumer e = Values(); e.HasMoreElements();) {
    if (sep) out += ", ";
    sep = true;
    out += std::to_string(e.NextInt());
  }
  out += '}';
  return out;
}

uint64_t IntSet::Capacity() const {
  std::lock_guard<std::mutex> g(lock_);
  return table_.size();
}

// Grows by the table rule; a key's hash is the key itself, sign-extended to 64 bits.
void IntSet::rehash() {
  GrowChains(table_, &Node::next,
             [](const Node& n) { return static_cast<uint64_t>(static_cast<int64_t>(n.key)); });
  threshold_ = TableThreshold(table_.size(), load_factor_);
}

void IntSet::clear() {
  for (Node*& head : table_) {
    // The bucket is emptied first; then each step reads the next pointer before its node is
    // deleted.
    Node* n = std::exchange(head, nullptr);
    while (n != nullptr) delete std::exchange(n, n->next);
  }
  count_.store(0, std::memory_order_relaxed);
}

std::unique_ptr<IntSet> NewIntSet() {
  return std::make_unique<IntSet>();
}

}  // namespace tessel::hmap
