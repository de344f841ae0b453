// php_noctil/intercept: the calling thread's two per-request lists, the open database connections
// and the bound statement parameters, as the recorders use them.
//
// Both lists live in the request area of ext_globals, newest first, each bounded by
// noctil.profile_db_connection_map_size (at least one entry). Entries, texts and parameter arrays
// are request memory; a statement entry holds counted references on the values the script bound,
// so a value bound by reference stays linked to the script's variable until the execute reads it.
// The request end releases both lists (release_request_lists), which drops those references while
// the interpreter still runs.
#ifndef PHP_NOCTIL_INTERCEPT_REQUEST_LISTS_H_
#define PHP_NOCTIL_INTERCEPT_REQUEST_LISTS_H_

#include <cstdint>

#include "php_noctil/core/php_headers.h"
#include "php_noctil/intercept/connection_list.h"

namespace php_noctil::intercept {

// Connection list of the calling thread (see connection_list.h for the rules).
void db_connection_add(int64_t handle_id, const char* text, uint32_t db_type);
void db_connection_remove(int64_t handle_id, uint32_t db_type, bool by_type);
DbConnectionEntry* db_connection_find(int64_t handle_id, uint32_t db_type);

// The SQL step's connection text: that of (handle_id, db_type), else of the newest connection of
// the type, cut to 4096 bytes; none when neither is listed.
void select_connection(int64_t handle_id, uint32_t db_type);
// The same with the newest connection of the type only.
void select_connection_by_type(uint32_t db_type);

struct StatementParamEntry {
  int64_t handle_id;  // never 0
  uint32_t db_type;
  zval params;  // an array: the bound values under the positions or names the script used
};

// Finds or registers the statement (evicting the oldest at the bound), then adds the elements of
// the argument array at positions start, start+1, ... (to the end when count <= 0) under their
// own keys, each sharing its value. Nothing for handle 0.
void stmt_param_add_range(int64_t handle_id, uint32_t db_type, zval* array, uint32_t start,
                          int32_t count);
// Finds or registers the statement, then stores the argument at value_pos under the key that the
// argument at key_pos gives (an integer or a string; anything else is the integer key 0). Nothing
// for handle 0 or when there is no argument at value_pos.
void stmt_param_add_keyed(int64_t handle_id, uint32_t db_type, zval* array, uint32_t key_pos,
                          uint32_t value_pos);
void stmt_param_remove(int64_t handle_id, uint32_t db_type);
StatementParamEntry* stmt_param_find(int64_t handle_id, uint32_t db_type);

// Request end: releases every entry of both lists.
void release_request_lists();

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_REQUEST_LISTS_H_
