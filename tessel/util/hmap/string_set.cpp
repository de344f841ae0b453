/*
 * Stores non-empty texts in linked chains of heap nodes and hands out one shared instance of each.
 * Lookups, inserts and removals deal with the empty text first, hash the text before taking the
 * mutex, then search or change a single chain under it. An insert may first grow the table, so a
 * bucket index holds only until the next growth. The nodes belong to the set, while the texts are
 * reference counted and outlive removal for as long as a caller holds them.
 */
#include "tessel/util/hmap/string_set.h"

#include <utility>

#include "tessel/util/hash/hash.h"
#include "tessel/util/hmap/linked_table.h"

namespace tessel::hmap {
namespace {

const SharedText& EmptyShared() {
  // Allocated once and never destroyed, so the reference stays valid even while other static
  // objects are torn down at exit.
  static const SharedText* empty = new SharedText(std::make_shared<const std::string>());
  return *empty;
}

uint64_t TextHash(std::string_view text) {
  return hash::TableHash(hash::HashStr(text));
}

}  // namespace

StringSet::StringSet()
    : table_(static_cast<size_t>(DEFAULT_CAPACITY), nullptr), load_factor_(DEFAULT_LOAD_FACTOR) {
  threshold_ = TableThreshold(table_.size(), load_factor_);
}

StringSet::~StringSet() {
  clear();
}

StringSet::Node* StringSet::find(std::string_view text, uint64_t hash) const {
  for (Node* n = table_[BucketIndex(hash, table_.size())]; n != nullptr; n = n->next) {
    // Different texts can share a hash, so the text itself decides; testing the hash first spares
    // string comparisons along the chain.
    if (n->hash == hash && *n->key == text) return n;
  }
  return nullptr;
}

// make runs only for a text not yet stored, so a hit allocates nothing. Search and insert share
// one hold of the lock, so two threads bringing equal texts get the same instance.
template <class MakeText>
SharedText StringSet::unipoint(std::string_view text, MakeText&& make) {
  if (text.empty()) return EmptyShared();
  const uint64_t h = TextHash(text);
  std::lock_guard<std::mutex> g(lock_);
  if (Node* n = find(text, h)) return n->key;
  // Growth must come before the bucket is picked, since the index depends on the table size. With
  // 101 buckets and a threshold of 75, the 76th text triggers it.
  if (Size() >= threshold_) rehash();
  Node*& head = table_[BucketIndex(h, table_.size())];
  head = new Node{h, make(), head};
  count_.fetch_add(1, std::memory_order_relaxed);
  return head->key;
}

SharedText StringSet::Unipoint(const SharedText& text) {
  if (!text) return EmptyShared();
  return unipoint(*text, [&] { return text; });
}

SharedText StringSet::Unipoint(std::string_view text) {
  return unipoint(text, [&] { return std::make_shared<const std::string>(text); });
}

bool StringSet::Contains(std::string_view text) const {
  if (text.empty()) return false;
  const uint64_t h = TextHash(text);
  std::lock_guard<std::mutex> g(lock_);
  return find(text, h) != nullptr;
}

bool StringSet::Remove(std::string_view text) {
  if (text.empty()) return false;
  const uint64_t h = TextHash(text);
  Node* gone = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    // link is the address of the pointer leading to the node, either the bucket head or the
    // previous node's next, so both unlink alike.
    for (Node** link = &table_[BucketIndex(h, table_.size())]; *link != nullptr;
         link = &(*link)->next) {
      if ((*link)->hash == h && *(*link)->key == text) {
        gone = *link;
        *link = gone->next;
        count_.fetch_sub(1, std::memory_order_relaxed);
        break;
      }
    }
  }
  delete gone;
  return gone != nullptr;
}

void StringSet::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  clear();
}

StringEnumer StringSet::Keys() const {
  std::vector<SharedText> texts;
  std::lock_guard<std::mutex> g(lock_);
  texts.reserve(static_cast<size_t>(Size()));
  for (size_t i = table_.size(); i-- > 0;) {
    for (Node* n = table_[i]; n != nullptr; n = n->next) texts.push_back(n->key);
  }
  return StringEnumer(std::move(texts));
}

uint64_t StringSet::Capacity() const {
  std::lock_guard<std::mutex> g(lock_);
  return table_.size();
}

// Grows by the table rule, placing each text by the hash stored with it (the same as hashing the
// text again).
void StringSet::rehash() {
  GrowChains(table_, &Node::next, [](const Node& n) { return n.hash; });
  threshold_ = TableThreshold(table_.size(), load_factor_);
}

// Takes no lock itself, because Clear already holds the non-re-entrant mutex when it calls this.
void StringSet::clear() {
  for (Node*& head : table_) {
    Node* n = std::exchange(head, nullptr);
    while (n != nullptr) delete std::exchange(n, n->next);
  }
  count_.store(0, std::memory_order_relaxed);
}

std::unique_ptr<StringSet> NewStringSet() {
  return std::make_unique<StringSet>();
}

}  // namespace tessel::hmap
