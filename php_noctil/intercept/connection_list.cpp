/*
 * Keeps a request's database connections in a bounded list, newest first, so that a statement can
 * be given the text of its connection. Adding a known handle and type again either counts a
 * reference or replaces the text; removing takes a reference away and drops the entry with the
 * last one. Each entry remembers the allocator it came from, and db_connection_release frees it
 * when the list functions let its node go. The list's count is kept by hand beside every push and
 * drop, so the two must change together. The select functions copy an entry's text into a slot the
 * caller owns.
 */
#include "php_noctil/intercept/connection_list.h"

#include <climits>
#include <cstring>

namespace php_noctil::intercept {

namespace {

DbConnectionEntry* entry_of(const core::ListNode* node) {
  return static_cast<DbConnectionEntry*>(node->data);
}

// Two nulls are equal, but null and an empty text are not.
bool same_text(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// Null comes back both for a null text and for a failed copy, so callers look at `text` to tell
// them apart.
char* copy_text(const char* text, const core::RequestAllocator& heap) {
  return text == nullptr ? nullptr : core::copy_bounded(text, std::strlen(text), SIZE_MAX, heap);
}

void free_text(char*& text, const core::RequestAllocator& heap) {
  if (text != nullptr) heap.release(text);
  text = nullptr;
}

// One reference less; the entry goes with its last one.
void drop_reference(RequestList& list, core::ListNode* node) {
  DbConnectionEntry* entry = entry_of(node);
  if (entry->ref_count > 1) {
    entry->ref_count -= 1;
    return;
  }
  // Taken before the unlink, which frees the entry. The reference is to the allocator itself,
  // which has to outlive the entries.
  const core::RequestAllocator& heap = *entry->heap;
  core::list_unlink(&list.head, node, &db_connection_release, heap);
  list.count -= 1;
}

// The slot becomes the entry's text cut to the bound; a slot that holds it already is kept (the
// statements of one connection follow each other).
void take_entry_text(char*& slot, const DbConnectionEntry* entry,
                     const core::RequestAllocator& heap) {
  // Without an entry or a text the slot is emptied, so a text from an earlier connection does not
  // stay behind.
  const char* text = entry != nullptr ? entry->connection_text : nullptr;
  if (text == nullptr) {
    free_text(slot, heap);
    return;
  }
  // Equal within the bound: the slot is the text's cut form.
  if (slot != nullptr && std::strncmp(slot, text, kSqlConnectionBound) == 0) return;
  free_text(slot, heap);
  slot = core::copy_bounded(text, strnlen(text, kSqlConnectionBound), kSqlConnectionBound, heap);
}

}  // namespace

int32_t list_bound(int64_t configured_size) {
  // A bound of at least 1 keeps db_connection_add from dropping out of an empty list and taking
  // the count to -1.
  if (configured_size < 1) return 1;
  return configured_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(configured_size);
}

void db_connection_add(RequestList& list, int64_t bound, int64_t handle_id, const char* text,
                       uint32_t db_type, const core::RequestAllocator& heap) {
  // 0 means "no handle" in db_connection_remove, so such an entry could not be removed by its
  // handle.
  if (handle_id == 0) return;
  if (DbConnectionEntry* entry = db_connection_find(list, handle_id, db_type)) {
    if (same_text(entry->connection_text, text)) {
      entry->ref_count += 1;
      return;
    }
    // Copied before the old text is freed, so that a failed allocation leaves the entry as it was.
    // With another text the handle counts as a new connection, and its references start again at
    // 1.
    char* replacement = copy_text(text, *entry->heap);
    if (text != nullptr && replacement == nullptr) return;
    free_text(entry->connection_text, *entry->heap);
    entry->connection_text = replacement;
    entry->ref_count = 1;
    return;
  }
  auto* entry = static_cast<DbConnectionEntry*>(heap.alloc(sizeof(DbConnectionEntry)));
  if (entry == nullptr) return;
  *entry = DbConnectionEntry{handle_id, db_type, 1, copy_text(text, heap), &heap};
  if (text != nullptr && entry->connection_text == nullptr) {
    heap.release(entry);
    return;
  }
  // Makes room before the push: with a bound of 2 and B, A in the list, adding C drops A and
  // leaves C, B. The oldest entry goes whatever its reference count. If the push then fails, the
  // count is still right, only one lower.
  if (list.count >= list_bound(bound)) {
    core::list_drop_last(&list.head, &db_connection_release, heap);
    list.count -= 1;
  }
  if (core::list_push(&list.head, entry, heap) == nullptr) {
    // No node holds the entry yet, so it is freed by hand.
    free_text(entry->connection_text, heap);
    heap.release(entry);
    return;
  }
  list.count += 1;
}

void db_connection_remove(RequestList& list, int64_t handle_id, uint32_t db_type, bool by_type) {
  core::ListNode* newest_of_type = nullptr;
  for (core::ListNode* node = list.head; node != nullptr; node = node->next) {
    const DbConnectionEntry* entry = entry_of(node);
    if (entry->db_type != db_type) continue;
    if (newest_of_type == nullptr) newest_of_type = node;
    if (handle_id != 0 && entry->handle_id == handle_id) {
      // The node may be freed by this call, so the loop must not go on to node->next.
      drop_reference(list, node);
      return;
    }
  }
  // Only a zero handle falls back to the newest entry of the type. A handle that is not in the
  // list removes nothing.
  if (handle_id == 0 && by_type && newest_of_type != nullptr) drop_reference(list, newest_of_type);
}

DbConnectionEntry* db_connection_find(const RequestList& list, int64_t handle_id,
                                      uint32_t db_type) {
  for (const core::ListNode* node = list.head; node != nullptr; node = node->next) {
    DbConnectionEntry* entry = entry_of(node);
    if (entry->db_type == db_type && entry->handle_id == handle_id) return entry;
  }
  return nullptr;
}

DbConnectionEntry* db_connection_find_by_type(const RequestList& list, uint32_t db_type) {
  for (const core::ListNode* node = list.head; node != nullptr; node = node->next) {
    DbConnectionEntry* entry = entry_of(node);
    if (entry->db_type == db_type) return entry;
  }
  return nullptr;
}

// Callback for the list functions, which free the node itself. The allocator is fetched first,
// because it is reached through the entry that is about to be freed.
void db_connection_release(core::ListNode* node) {
  DbConnectionEntry* entry = entry_of(node);
  const core::RequestAllocator& heap = *entry->heap;
  free_text(entry->connection_text, heap);
  heap.release(entry);
  node->data = nullptr;
}

void db_connection_free_all(RequestList& list, const core::RequestAllocator& heap) {
  // Entries go regardless of their reference counts, and the list can be used again afterwards.
  core::list_free_all(&list.head, &db_connection_release, heap);
  list.count = 0;
}

void select_connection_text(char*& slot, const RequestList& list, int64_t handle_id,
                            uint32_t db_type, const core::RequestAllocator& heap) {
  const DbConnectionEntry* entry = db_connection_find(list, handle_id, db_type);
  // The exact connection wins; an unknown handle gets the newest connection of the same type. If
  // there is none of that type either, the slot ends up null.
  take_entry_text(slot, entry != nullptr ? entry : db_connection_find_by_type(list, db_type), heap);
}

void select_connection_text_by_type(char*& slot, const RequestList& list, uint32_t db_type,
                                    const core::RequestAllocator& heap) {
  take_entry_text(slot, db_connection_find_by_type(list, db_type), heap);
}

}  // namespace php_noctil::intercept
