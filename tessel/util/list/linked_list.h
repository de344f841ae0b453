// LinkedList: a doubly linked list of items with its own mutex, the storage under the request
// queues. Each item sits in a LinkedListEntity that callers may hold to walk the list, insert
// before it or remove it.
//
// Ownership: the list owns its entities through shared handles. A handle that a caller holds keeps
// its entity readable after the entity was removed or the list cleared; removing an entity clears
// its links and its item, so GetNext of a removed entity gives no entity.
//
// Locking: every operation takes the list's mutex `lock_` for its own run and nothing else, so the
// mutex is a leaf in every lock order (a queue takes its own lock first, then this one). Size is a
// snapshot read without the lock. GetFirst, GetLast and GetNext hold the mutex only while they
// copy one handle, so a walk beside other threads' puts and removes reads no torn link.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessel/util/list/plain_text.h"

namespace tessel::list {

template <typename T>
class LinkedList;

template <typename T>
class LinkedListEntity : public std::enable_shared_from_this<LinkedListEntity<T>> {
 public:
  explicit LinkedListEntity(T v) : Value(std::move(v)) {}

  // The item. Read it only while the entity is in the list or after it was removed; a put or
  // remove by another thread on the same entity is a race the caller must prevent.
  T Value;

  // The item's plain text form; an empty item gives the empty text.
  std::string ToString() const { return PlainText(Value); }

 private:
  friend class LinkedList<T>;

  // GUARDED_BY(owner's lock_). next_ owns the following entity; prev_ only points back.
  std::shared_ptr<LinkedListEntity> next_;
  LinkedListEntity* prev_ = nullptr;
  // The list the entity is linked in, or null once removed. Atomic because a misplaced handle
  // may be checked by another list than the one that writes it.
  std::atomic<const void*> owner_{nullptr};
};

template <typename T>
class LinkedList {
 public:
  using Entity = LinkedListEntity<T>;
  using EntityPtr = std::shared_ptr<Entity>;

  LinkedList() = default;
  ~LinkedList() { ReleaseChain(std::move(first_)); }
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  // AddLast, then true.
  bool Add(T item) {
    AddLast(std::move(item));
    return true;
  }

  void AddFirst(T item) {
    auto e = std::make_shared<Entity>(std::move(item));
    std::lock_guard lk(lock_);
    LinkFront(std::move(e));
  }

  void AddLast(T item) {
    auto e = std::make_shared<Entity>(std::move(item));
    std::lock_guard lk(lock_);
    LinkBack(std::move(e));
  }

  // Drops every entity. Entities that callers still hold lose their links but keep their items.
  void Clear() {
    EntityPtr chain;
    {
      std::lock_guard lk(lock_);
      chain = std::move(first_);
      last_ = nullptr;
      size_.store(0, std::memory_order_relaxed);
      for (Entity* e = chain.get(); e != nullptr; e = e->next_.get()) {
        e->owner_.store(nullptr, std::memory_order_relaxed);
      }
    }
    ReleaseChain(std::move(chain));
  }

  EntityPtr GetFirst() const {
    std::lock_guard lk(lock_);
    return first_;
  }

  EntityPtr GetLast() const {
    std::lock_guard lk(lock_);
    return last_ ? last_->shared_from_this() : nullptr;
  }

  // The entity after e; none for the last one, for a removed one or for one of another list.
  EntityPtr GetNext(const EntityPtr& e) const {
    if (!e) return nullptr;
    std::lock_guard lk(lock_);
    if (e->owner_.load(std::memory_order_relaxed) != this) return nullptr;
    return e->next_;
  }

  // Links a new entity right before succ (it becomes first when succ was first) and returns it.
  // A succ that is not in this list puts the item at the end instead, so no item is lost.
  EntityPtr PutBefore(T item, const EntityPtr& succ) {
    auto e = std::make_shared<Entity>(std::move(item));
    std::lock_guard lk(lock_);
    if (!succ || succ->owner_.load(std::memory_order_relaxed) != this) {
      LinkBack(e);
      return e;
    }
    Entity* prev = succ->prev_;
    e->owner_.store(this, std::memory_order_relaxed);
    e->prev_ = prev;
    e->next_ = succ;
    succ->prev_ = e.get();
    if (prev) {
      prev->next_ = e;
    } else {
      first_ = e;
    }
    size_.fetch_add(1, std::memory_order_relaxed);
    return e;
  }

  // Unlinks e and returns its item; nothing when e is not (or no longer) in this list.
  std::optional<T> Remove(const EntityPtr& e) {
    if (!e) return std::nullopt;
    EntityPtr hold;  // released after the lock, with whatever chain it still owns
    std::lock_guard lk(lock_);
    if (e->owner_.load(std::memory_order_relaxed) != this) return std::nullopt;
    return Unlink(e.get(), &hold);
  }

  // The item at the head (tail), or nothing when the list is empty.
  std::optional<T> RemoveFirst() {
    EntityPtr hold;
    std::lock_guard lk(lock_);
    if (!first_) return std::nullopt;
    return Unlink(first_.get(), &hold);
  }

  std::optional<T> RemoveLast() {
    EntityPtr hold;
    std::lock_guard lk(lock_);
    if (!last_) return std::nullopt;
    return Unlink(last_, &hold);
  }

  int64_t Size() const { return size_.load(std::memory_order_relaxed); }

  // Copies of the items from first to last.
  std::vector<T> ToArray() const {
    std::lock_guard lk(lock_);
    std::vector<T> out;
    out.reserve(static_cast<size_t>(size_.load(std::memory_order_relaxed)));
    for (Entity* e = first_.get(); e != nullptr; e = e->next_.get()) out.push_back(e->Value);
    return out;
  }

  // The items' plain text forms from first to last, joined by ",".
  std::string ToString() const {
    std::lock_guard lk(lock_);
    std::string out;
    for (Entity* e = first_.get(); e != nullptr; e = e->next_.get()) {
      if (e != first_.get()) out += ',';
      out += PlainText(e->Value);
    }
    return out;
  }

 private:
  // REQUIRES: lock_ is held.
  void LinkFront(EntityPtr e) {
    e->owner_.store(this, std::memory_order_relaxed);
    if (first_) {
      first_->prev_ = e.get();
    } else {
      last_ = e.get();
    }
    e->next_ = std::move(first_);
    first_ = std::move(e);
    size_.fetch_add(1, std::memory_order_relaxed);
  }

  // REQUIRES: lock_ is held.
  void LinkBack(EntityPtr e) {
    e->owner_.store(this, std::memory_order_relaxed);
    e->prev_ = last_;
    Entity* raw = e.get();
    if (last_) {
      last_->next_ = std::move(e);
    } else {
      first_ = std::move(e);
    }
    last_ = raw;
    size_.fetch_add(1, std::memory_order_relaxed);
  }

  // REQUIRES: lock_ is held and e is linked in this list. The owning handle of e moves to *hold so
  // that the entity dies after the lock is released, not while the list is half relinked.
  T Unlink(Entity* e, EntityPtr* hold) {
    Entity* prev = e->prev_;
    EntityPtr next = std::move(e->next_);
    if (prev) {
      *hold = std::move(prev->next_);
    } else {
      *hold = std::move(first_);
    }
    if (next) {
      next->prev_ = prev;
    } else {
      last_ = prev;
    }
    if (prev) {
      prev->next_ = std::move(next);
    } else {
      first_ = std::move(next);
    }
    e->prev_ = nullptr;
    e->owner_.store(nullptr, std::memory_order_relaxed);
    size_.fetch_sub(1, std::memory_order_relaxed);
    T out = std::move(e->Value);
    if constexpr (std::is_default_constructible_v<T> && std::is_move_assignable_v<T>) {
      e->Value = T{};
    }
    return out;
  }

  // Frees a chain one entity at a time: letting the first handle go would otherwise destroy the
  // chain recursively, one stack frame per entity. Entities still held elsewhere survive unlinked.
  static void ReleaseChain(EntityPtr chain) {
    while (chain) {
      EntityPtr next = std::move(chain->next_);
      chain->prev_ = nullptr;
      chain = std::move(next);
    }
  }

  mutable std::mutex lock_;
  EntityPtr first_;         // GUARDED_BY(lock_)
  Entity* last_ = nullptr;  // GUARDED_BY(lock_)
  std::atomic<int64_t> size_{0};
};

}  // namespace tessel::list
