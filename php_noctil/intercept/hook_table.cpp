/*
 * Swaps the interpreter's handlers of a fixed list of functions and methods for wrappers that run
 * a recorder around the original handler. One compile-time table drives it: a row's index also
 * selects its wrapper, its saved handler and its prepared name strings, so these parallel arrays
 * must be used with the same index. Names are hashed first, then installation looks each function
 * up and hands it to override_handler with the row's slot and wrapper. During a call the wrapper
 * reads that slot and either passes straight through or records. Restoration walks the same rows
 * but leaves methods alone.
 */
#include "php_noctil/intercept/hook_table.h"

#include <array>
#include <cstring>
#include <utility>

#include "php_noctil/core/engine_util.h"
#include "php_noctil/core/guard.h"
#include "php_noctil/core/php_noctil.h"
#include "php_noctil/intercept/cubrid_odbc_recorders.h"
#include "php_noctil/intercept/curl_recorders.h"
#include "php_noctil/intercept/file_recorders.h"
#include "php_noctil/intercept/handler_swap.h"
#include "php_noctil/intercept/method_recorders.h"
#include "php_noctil/intercept/mysql_recorders.h"
#include "php_noctil/intercept/oci8_mssql_sqlsrv_recorders.h"
#include "php_noctil/intercept/pdo_pgsql_recorders.h"
#include "php_noctil/intercept/redis_recorders.h"

namespace php_noctil::intercept {

namespace {

// The class key stays empty here, which is harmless because lookup reads it only for kMethod rows.
constexpr HookRow Fn(std::string_view key, Recorder recorder) {
  return {HookLookup::kFunction, {}, key, recorder};
}

// Both keys are needed because a method is found in two steps: the class in the class table, then
// the method in that class's own function table.
constexpr HookRow Method(std::string_view class_key, std::string_view key, Recorder recorder) {
  return {HookLookup::kMethod, class_key, key, recorder};
}

// The hook table, library by library in the order of installation and restoration.
// clang-format off
constexpr HookRow kHookRows[] = {
  // curl
  Fn("curl_init",                record_curl_init),
  Fn("curl_setopt",              record_curl_setopt),
  Fn("curl_setopt_array",        record_curl_setopt_array),
  Fn("curl_exec",                record_curl_exec),
  Fn("curl_multi_exec",          record_curl_multi),
  Fn("curl_multi_select",        record_curl_multi),
  Fn("curl_multi_close",         record_curl_multi_close),
  // mysql
  Fn("mysql_connect",            record_mysql_connect),
  Fn("mysql_pconnect",           record_mysql_connect),
  Fn("mysql_db_query",           record_mysql_query),
  Fn("mysql_query",              record_mysql_query),
  Fn("mysql_close",              record_mysql_close),
  // mysqli: the functions, then the methods of mysqli, then those of mysqli_stmt
  Fn("mysqli_connect",           record_mysqli_connect),
  Fn("mysqli_query",             record_mysqli_query),
  Fn("mysqli_real_query",        record_mysqli_query),
  Fn("mysqli_real_connect",      record_mysqli_real_connect),
  Fn("mysqli_prepare",           record_mysqli_prepare),
  Fn("mysqli_stmt_prepare",      record_mysqli_prepare),
  Fn("mysqli_execute",           record_mysqli_stmt_execute),
  Fn("mysqli_stmt_execute",      record_mysqli_stmt_execute),
  Fn("mysqli_execute_query",     record_mysqli_execute_query),
  Fn("mysqli_close",             record_mysqli_close),
  Fn("mysqli_stmt_init",         record_mysqli_stmt_init),
  Fn("mysqli_stmt_bind_param",   record_mysqli_stmt_bind_param),
  Fn("mysqli_stmt_close",        record_mysqli_stmt_close),
  Method("mysqli", "__construct",   record_mysqli_obj_connect),
  Method("mysqli", "mysqli",        record_mysqli_obj_connect),
  Method("mysqli", "connect",       record_mysqli_obj_connect),
  Method("mysqli", "real_connect",  record_mysqli_obj_connect),
  Method("mysqli", "query",         record_mysqli_obj_query),
  Method("mysqli", "real_query",    record_mysqli_obj_query),
  Method("mysqli", "prepare",       record_mysqli_obj_prepare),
  Method("mysqli", "execute_query", record_mysqli_obj_execute_query),
  Method("mysqli", "close",         record_mysqli_obj_close),
  Method("mysqli", "stmt_init",     record_mysqli_obj_stmt_init),
  Method("mysqli_stmt", "prepare",    record_mysqli_obj_prepare),
  Method("mysqli_stmt", "execute",    record_mysqli_stmt_obj_execute),
  Method("mysqli_stmt", "bind_param", record_mysqli_stmt_obj_bind_param),
  Method("mysqli_stmt", "close",      record_mysqli_stmt_obj_close),
  // PDO
  Method("pdo", "__construct",        record_pdo_construct),
  Method("pdo", "exec",               record_pdo_query),
  Method("pdo", "query",              record_pdo_query),
  Method("pdo", "prepare",            record_pdo_prepare),
  Method("pdostatement", "execute",   record_pdo_stmt_execute),
  Method("pdostatement", "bindparam", record_pdo_stmt_bind),
  Method("pdostatement", "bindvalue", record_pdo_stmt_bind),
  // pgsql
  Fn("pg_connect",               record_pg_connect),
  Fn("pg_pconnect",              record_pg_connect),
  Fn("pg_query",                 record_pg_query),
  Fn("pg_send_query",            record_pg_query),
  Fn("pg_query_params",          record_pg_query_params),
  Fn("pg_send_query_params",     record_pg_query_params),
  Fn("pg_prepare",               record_pg_prepare),
  Fn("pg_send_prepare",          record_pg_prepare),
  Fn("pg_execute",               record_pg_execute),
  Fn("pg_send_execute",          record_pg_execute),
  Fn("pg_close",                 record_pg_close),
  // oci8
  Fn("oci_connect",              record_oci_connect),
  Fn("oci_new_connect",          record_oci_connect),
  Fn("oci_pconnect",             record_oci_connect),
  Fn("ocilogon",                 record_oci_connect),
  Fn("ocinlogon",                record_oci_connect),
  Fn("ociplogon",                record_oci_connect),
  Fn("oci_parse",                record_oci_parse),
  Fn("ociparse",                 record_oci_parse),
  Fn("oci_bind_by_name",         record_oci_bind),
  Fn("ocibindbyname",            record_oci_bind),
  Fn("oci_bind_array_by_name",   record_oci_bind),
  Fn("oci_execute",              record_oci_execute),
  Fn("ociexecute",               record_oci_execute),
  Fn("oci_free_statement",       record_oci_free_statement),
  Fn("ocifreestatement",         record_oci_free_statement),
  Fn("oci_close",                record_oci_close),
  Fn("ocilogoff",                record_oci_close),
  // mssql
  Fn("mssql_connect",            record_mssql_connect),
  Fn("mssql_pconnect",           record_mssql_connect),
  Fn("mssql_query",              record_mssql_query),
  Fn("mssql_init",               record_mssql_init),
  Fn("mssql_execute",            record_mssql_execute),
  Fn("mssql_bind",               record_mssql_bind),
  Fn("mssql_close",              record_mssql_close),
  // sqlsrv
  Fn("sqlsrv_connect",           record_sqlsrv_connect),
  Fn("sqlsrv_prepare",           record_sqlsrv_prepare),
  Fn("sqlsrv_execute",           record_sqlsrv_execute),
  Fn("sqlsrv_query",             record_sqlsrv_query),
  Fn("sqlsrv_close",             record_sqlsrv_close),
  // odbc
  Fn("odbc_connect",             record_odbc_connect),
  Fn("odbc_pconnect",            record_odbc_connect),
  Fn("odbc_do",                  record_odbc_exec),
  Fn("odbc_exec",                record_odbc_exec),
  Fn("odbc_prepare",             record_odbc_prepare),
  Fn("odbc_execute",             record_odbc_execute),
  Fn("odbc_close",               record_odbc_close),
  // cubrid
  Fn("cubrid_connect_with_url",  record_cubrid_connect),
  Fn("cubrid_connect",           record_cubrid_connect),
  Fn("cubrid_pconnect_with_url", record_cubrid_connect),
  Fn("cubrid_pconnect",          record_cubrid_connect),
  Fn("cubrid_prepare",           record_cubrid_prepare),
  Fn("cubrid_execute",           record_cubrid_execute),
  Fn("cubrid_bind",              record_cubrid_bind),
  Fn("cubrid_close_prepare",     record_cubrid_close_request),
  Fn("cubrid_close_request",     record_cubrid_close_request),
  Fn("cubrid_disconnect",        record_cubrid_disconnect),
  // Redis
  Method("redis", "connect",     record_redis_connect),
  Method("redis", "pconnect",    record_redis_connect),
  Method("redis", "auth",        record_redis_command),
  Method("redis", "get",         record_redis_command),
  Method("redis", "set",         record_redis_command),
  Method("redis", "mset",        record_redis_command),
  Method("redis", "mget",        record_redis_command),
  Method("redis", "command",     record_redis_command),
  Method("redis", "rawcommand",  record_redis_command),
  Method("redis", "close",       record_redis_close),
  // sessions
  Fn("session_start",            record_session),
  Fn("session_write_close",      record_session),
  // files
  Fn("fopen",                    record_file_call),
  Fn("file",                     record_file_call),
  Fn("file_get_contents",        record_file_call),
  Fn("file_put_contents",        record_file_call),
  Fn("fclose",                   record_fclose),
  // sockets
  Fn("socket_connect",           record_socket_connect),
  Fn("fsockopen",                record_fsockopen),
  Fn("pfsockopen",               record_fsockopen),
};
// clang-format on

constexpr size_t kRowCount = std::size(kHookRows);

// Runs at compile time for the check below, so it costs nothing when the module is loaded.
constexpr size_t count_rows(HookLookup lookup) {
  size_t n = 0;
  for (const HookRow& row : kHookRows) n += row.lookup == lookup ? 1 : 0;
  return n;
}
// 92 functions and 31 methods make 123 rows. Adding or removing a row stops the build until the
// matching number is changed too, which catches a row lost or doubled by accident.
static_assert(count_rows(HookLookup::kFunction) == 92 && count_rows(HookLookup::kMethod) == 31);

// A key such as "PDOStatement" would compile but never match the interpreter's tables, so its row
// would silently stay uninstalled. The class key and the row key are both checked, for ASCII
// letters only; underscores and digits pass.
constexpr bool keys_are_lower_case() {
  for (const HookRow& row : kHookRows) {
    for (const std::string_view text : {row.class_key, row.key}) {
      for (const char c : text) {
        if (c >= 'A' && c <= 'Z') return false;
      }
    }
  }
  return true;
}
static_assert(keys_are_lower_case(), "function tables are keyed by lower-case names");

// One saved handler per row; written only by install_handler_overrides.
SavedHandler g_saved[kRowCount];

// A call while the thread records: the row's recorder around the saved handler. Kept out of line so
// that a wrapper's own path stays a test and a call.
[[gnu::noinline]] void record_call(Recorder recorder, zif_handler handler,
                                   zend_execute_data* execute_data, zval* return_value) {
  // The record lives in this stack frame, so it is valid only for this one call and must not be
  // kept by pointer after it.
  core::CallRecord record;
  core::build_call_record(&record, execute_data);
  // The real call is passed as a lambda, so that record_around can place the recorder's two phases
  // on either side of it. The lambda borrows the handler and both call operands by reference and
  // must not outlive this frame.
  record_around(&record, recorder, execute_data, true, return_value, [&] {
    if (handler != nullptr) handler(execute_data, return_value);
  });
}

// The interpreter passes a handler nothing that tells which row it belongs to, so the row number
// is built into the function itself. Rows that share a recorder still need separate wrappers:
// mysql_connect and mysql_pconnect both use record_mysql_connect, but each must go on to its own
// saved handler.
template <size_t Row>
void ZEND_FASTCALL wrapper(INTERNAL_FUNCTION_PARAMETERS) {
  // Read once, before the branch, so that the recorded and the unrecorded path run the same
  // handler.
  const zif_handler handler = saved_handler(g_saved[Row]);
  // Asked at each call rather than at installation, because the wrappers are already in place
  // while the transaction's start message is still unsent.
  if (!recording()) {
    if (handler != nullptr) handler(execute_data, return_value);
    return;
  }
  record_call(kHookRows[Row].recorder, handler, execute_data, return_value);
}

// Expands the indexes 0, 1, 2 and so on into the addresses of wrapper<0>, wrapper<1>, wrapper<2>,
// in that order.
template <size_t... Rows>
constexpr std::array<zif_handler, sizeof...(Rows)> make_wrappers(std::index_sequence<Rows...>) {
  return {&wrapper<Rows>...};
}

// Entry i is the wrapper that reads kHookRows[i] and g_saved[i]. Rows may be reordered freely in
// the source, since everything that depends on their position is derived from the table.
constexpr std::array<zif_handler, kRowCount> kWrappers =
    make_wrappers(std::make_index_sequence<kRowCount>());

// The rows' names as persistent strings with their hashes, made at module start and freed at its
// end, so that the lookups of every request start and end hash nothing. Not interned: an opcode
// cache moves the interned strings after module start. Null outside the module's life.
zend_string* g_keys[kRowCount];
// Entries of function rows stay null, as only method rows have a class to look up.
zend_string* g_class_keys[kRowCount];

// The persistent flag takes the memory from outside the request heap, which is emptied at each
// request's end. Computing the hash stores it in the string, and find depends on that.
zend_string* hashed_key(std::string_view text) {
  zend_string* key = zend_string_init(text.data(), text.size(), true);
  zend_string_hash_val(key);
  return key;
}

// Takes the pointer by reference and clears it, so a second release does nothing and a later find
// falls back to the text instead of reading freed memory.
void release_key(zend_string*& key) {
  if (key != nullptr) zend_string_release(key);
  key = nullptr;
}

// The known-hash lookup trusts the hash stored in the key and does not compute it, so a key must
// come from hashed_key. With a null key the text is hashed on each lookup; the result is the same,
// only slower. Both the class table and the function tables hold pointers, hence the shared
// Z_PTR_P.
void* find(HashTable* table, zend_string* key, std::string_view text) {
  zval* slot = key != nullptr ? zend_hash_find_known_hash(table, key)
                              : zend_hash_str_find(table, text.data(), text.size());
  return slot != nullptr ? Z_PTR_P(slot) : nullptr;
}

// The function or method that row `i` names in the calling thread's tables, or null.
zend_function* lookup(size_t i) {
  const HookRow& row = kHookRows[i];
  HashTable* table = EG(function_table);
  // For the row "redis", "get" the class table is searched for "redis", then the table is switched
  // to that class's methods and searched for "get". A function row skips this block and searches
  // the executor's function table directly.
  if (row.lookup == HookLookup::kMethod) {
    auto* ce =
        static_cast<zend_class_entry*>(find(EG(class_table), g_class_keys[i], row.class_key));
    // An extension that is not loaded has no class entry; the row then yields null like an absent
    // function.
    if (ce == nullptr) return nullptr;
    table = &ce->function_table;
  }
  return static_cast<zend_function*>(find(table, g_keys[i], row.key));
}

}  // namespace

// The type is tested before the handler is read, because zend_function is a union and a script
// function has other data in that place. A null function gives false.
bool runs_override_wrapper(const zend_function* function) {
  if (function == nullptr || function->type != ZEND_INTERNAL_FUNCTION) return false;
  const zif_handler handler = function->internal_function.handler;
  // Compares addresses only, one by one, so a function that is not wrapped costs a comparison with
  // each of the 123 wrappers.
  for (const zif_handler wrapper : kWrappers) {
    if (handler == wrapper) return true;
  }
  return false;
}

// Keys that already exist are kept, so calling this twice neither leaks nor replaces a string.
// Rows without a recorder get no key, as installation and restoration skip them too.
void prepare_handler_overrides() {
  for (size_t i = 0; i < kRowCount; ++i) {
    const HookRow& row = kHookRows[i];
    if (row.recorder == nullptr) continue;
    if (g_keys[i] == nullptr) g_keys[i] = hashed_key(row.key);
    if (row.lookup == HookLookup::kMethod && g_class_keys[i] == nullptr) {
      g_class_keys[i] = hashed_key(row.class_key);
    }
  }
}

// Walks all rows without looking at their kind or recorder, since release_key accepts the entries
// that were never filled.
void release_handler_keys() {
  for (size_t i = 0; i < kRowCount; ++i) {
    release_key(g_keys[i]);
    release_key(g_class_keys[i]);
  }
}

// The lookup may give null for a name this interpreter does not have, and that null is passed on
// to override_handler. The slot and the wrapper must carry the same index; otherwise a wrapped
// function would run another function's handler.
void install_handler_overrides() {
  for (size_t i = 0; i < kRowCount; ++i) {
    if (kHookRows[i].recorder == nullptr) continue;
    override_handler(lookup(i), g_saved[i], kWrappers[i]);
  }
}

// Finds each function again by its row and passes the same slot and wrapper as installation did.
// The method rows are left out because their class entries are shared between threads, and another
// thread may be in the middle of a request that uses them.
void restore_handler_overrides() {
  for (size_t i = 0; i < kRowCount; ++i) {
    const HookRow& row = kHookRows[i];
    if (row.recorder == nullptr || row.lookup != HookLookup::kFunction) continue;
    restore_handler(lookup(i), g_saved[i], kWrappers[i]);
  }
}

}  // namespace php_noctil::intercept
