/*
 * Keeps what later calls on a connection or statement need to find again, in two lists of the
 * current request. The connection functions bind the shared list code to this thread's list, size
 * setting and allocator. Statement entries are managed here: the add functions find or create an
 * entry and put bound values in its array, which stays until the statement is removed, pushed out
 * by newer ones or released at request end.
 */
#include "php_noctil/intercept/request_lists.h"

#include "php_noctil/core/call_record.h"
#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/transport.h"

namespace php_noctil::intercept {

namespace {

RequestList& connections() {
  return NOCTIL_G(request).connections;
}

RequestList& statements() {
  return NOCTIL_G(request).statements;
}

StatementParamEntry* statement_of(const core::ListNode* node) {
  return static_cast<StatementParamEntry*>(node->data);
}

// Both fields must match, because handles of different libraries can be the same number.
core::ListNode* find_statement_node(int64_t handle_id, uint32_t db_type) {
  for (core::ListNode* node = statements().head; node != nullptr; node = node->next) {
    const StatementParamEntry* entry = statement_of(node);
    if (entry->db_type == db_type && entry->handle_id == handle_id) return node;
  }
  return nullptr;
}

// Drops the array's references before freeing the entry that holds it; the node itself is left to
// the list function that called.
void stmt_param_release(core::ListNode* node) {
  StatementParamEntry* entry = statement_of(node);
  zval_ptr_dtor(&entry->params);
  efree(entry);
  node->data = nullptr;
}

// The entry of (handle_id, db_type), registered with an empty parameter array when absent.
StatementParamEntry* find_or_register_statement(int64_t handle_id, uint32_t db_type) {
  // A hit does not move the entry to the front, so eviction follows registration order: with a
  // bound of 2 and statements 5 and 6 listed, adding 7 drops 5 even if 5 was bound last.
  if (StatementParamEntry* entry = stmt_param_find(handle_id, db_type)) return entry;
  RequestList& list = statements();
  // The bound is at least one, so a list that reaches it has a last entry to drop.
  if (list.count >= list_bound(NOCTIL_G(profile_db_connection_map_size))) {
    core::list_drop_last(&list.head, &stmt_param_release, RequestHeap());
    list.count -= 1;
  }
  auto* entry = static_cast<StatementParamEntry*>(emalloc(sizeof(StatementParamEntry)));
  entry->handle_id = handle_id;
  entry->db_type = db_type;
  array_init(&entry->params);
  core::list_push(&list.head, entry, RequestHeap());
  list.count += 1;
  return entry;
}

}  // namespace

void db_connection_add(int64_t handle_id, const char* text, uint32_t db_type) {
  db_connection_add(connections(), NOCTIL_G(profile_db_connection_map_size), handle_id, text,
                    db_type, RequestHeap());
}

void db_connection_remove(int64_t handle_id, uint32_t db_type, bool by_type) {
  db_connection_remove(connections(), handle_id, db_type, by_type);
}

DbConnectionEntry* db_connection_find(int64_t handle_id, uint32_t db_type) {
  return db_connection_find(connections(), handle_id, db_type);
}

void select_connection(int64_t handle_id, uint32_t db_type) {
  select_connection_text(NOCTIL_G(request).steps.sql.connection, connections(), handle_id, db_type,
                         RequestHeap());
}

void select_connection_by_type(uint32_t db_type) {
  select_connection_text_by_type(NOCTIL_G(request).steps.sql.connection, connections(), db_type,
                                 RequestHeap());
}

void stmt_param_add_range(int64_t handle_id, uint32_t db_type, zval* array, uint32_t start,
                          int32_t count) {
  if (handle_id == 0) return;
  StatementParamEntry* entry = find_or_register_statement(handle_id, db_type);
  core::copy_array_range(&entry->params, array, start, count);
}

void stmt_param_add_keyed(int64_t handle_id, uint32_t db_type, zval* array, uint32_t key_pos,
                          uint32_t value_pos) {
  if (handle_id == 0) return;
  StatementParamEntry* entry = find_or_register_statement(handle_id, db_type);
  core::copy_keyed_arg(&entry->params, array, key_pos, value_pos);
}

void stmt_param_remove(int64_t handle_id, uint32_t db_type) {
  core::ListNode* node = find_statement_node(handle_id, db_type);
  if (node == nullptr) return;
  RequestList& list = statements();
  core::list_unlink(&list.head, node, &stmt_param_release, RequestHeap());
  list.count -= 1;
}

// The entry still belongs to the list; the pointer is good only until the statement is removed or
// evicted or the lists are released.
StatementParamEntry* stmt_param_find(int64_t handle_id, uint32_t db_type) {
  core::ListNode* node = find_statement_node(handle_id, db_type);
  return node != nullptr ? statement_of(node) : nullptr;
}

void release_request_lists() {
  db_connection_free_all(connections(), RequestHeap());
  RequestList& list = statements();
  core::list_free_all(&list.head, &stmt_param_release, RequestHeap());
  // The count is kept by hand beside the nodes; left at its old value, it could make the next
  // registration evict from an empty list.
  list.count = 0;
}

}  // namespace php_noctil::intercept
