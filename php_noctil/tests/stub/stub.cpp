// php_noctil/tests/stub: a test-only PHP extension ("noctil_test_stub"), never installed or loaded
// outside the tests.
//
// It stands in for database libraries that PHP 8 on this platform lacks, as internal functions
// with the real names and argument forms (by reference where the real ones take a reference), so
// that the hook table's rows for them can be replaced and their recorders driven:
// - mysql: mysql_connect and mysql_pconnect (a link resource, or false when the server text holds
//   "FAIL"), mysql_query and mysql_db_query (false when the query holds "FAIL"; the query
//   "EXHAUST" allocates past the memory limit, the query "FATAL" raises a fatal error inside the
//   call), mysql_close.
// - oci8, mssql, sqlsrv and cubrid: their connect, parse or prepare, bind, query, execute, free and
//   close functions under every hooked name. Connects return a handle resource, or false when the
//   connection text holds "FAIL"; parse, init and prepare calls return a statement resource
//   carrying its SQL, or false when it holds "PREPFAIL"; queries and executes fail (false) when
//   their SQL holds "FAIL". cubrid_connect and its URL form return the same link again for the
//   same host or URL within a request, unless asked for a new link.
// - the error functions of oci8, sqlsrv and cubrid (oci_error, sqlsrv_errors, cubrid_error_code,
//   cubrid_error_msg), which answer what noctil_test_set_answer(name, value) gave them for this
//   request, else false.
// It also shows the state of the handlers:
// - noctil_test_handler_is_original(string $function, ?string $class = null): ?bool compares the
//   current handler of a function or method with the one its module declared; null when there is
//   no such internal function.
// - noctil_test_handler_log(): array lists, per request of the process, what the stub's own
//   request start and end saw of mysql_query and mysqli::query ("rinit mysql_query=original ...").
//   Loaded before php_noctil, the stub starts each request before it and ends each after it.
#include <cstring>
#include <string>

extern "C" {
#include "php.h"
#include "zend_exceptions.h"
}

namespace {

int g_link_type = 0;
int g_link_target = 0;
// Handles of the other libraries: a resource whose payload is a text of its own (a connection's
// text or a statement's SQL), released with the resource.
int g_handle_type = 0;
// The cubrid links of the current request by host or URL.
HashTable* g_cubrid_links = nullptr;
// The answers of the error functions for the current request: name => value.
HashTable* g_answers = nullptr;
// What the request starts and ends saw, across the requests of the process.
std::string* g_log = nullptr;

bool contains(const zend_string* text, const char* part) {
  return text != nullptr && std::strstr(ZSTR_VAL(text), part) != nullptr;
}

void return_link(zval* return_value) {
  RETURN_RES(zend_register_resource(&g_link_target, g_link_type));
}

PHP_FUNCTION(mysql_connect) {
  zend_string* server = nullptr;
  zend_string* user = nullptr;
  zend_string* password = nullptr;
  bool new_link = false;
  zend_long flags = 0;
  ZEND_PARSE_PARAMETERS_START(0, 5)
  Z_PARAM_OPTIONAL
  Z_PARAM_STR_OR_NULL(server)
  Z_PARAM_STR_OR_NULL(user)
  Z_PARAM_STR_OR_NULL(password)
  Z_PARAM_BOOL(new_link)
  Z_PARAM_LONG(flags)
  ZEND_PARSE_PARAMETERS_END();
  if (contains(server, "FAIL")) RETURN_FALSE;
  return_link(return_value);
}

void run_query(const zend_string* query, zval* return_value) {
  if (std::strcmp(ZSTR_VAL(query), "EXHAUST") == 0) {
    // Past the memory limit, which ends the script inside this call or, where the interpreter
    // defers the check, as soon as it returns. Never freed.
    const size_t limit = static_cast<size_t>(PG(memory_limit));
    while (zend_memory_usage(false) < limit + limit / 4) {
      static_cast<void>(zend_string_alloc(100000, false));
    }
  }
  // A fatal error inside the call, as a memory-limit fatal raised by an allocation would be.
  if (std::strcmp(ZSTR_VAL(query), "FATAL") == 0) zend_error(E_ERROR, "fatal inside the call");
  if (contains(query, "FAIL")) RETURN_FALSE;
  RETURN_TRUE;
}

PHP_FUNCTION(mysql_query) {
  zend_string* query = nullptr;
  zval* link = nullptr;
  ZEND_PARSE_PARAMETERS_START(1, 2)
  Z_PARAM_STR(query)
  Z_PARAM_OPTIONAL
  Z_PARAM_RESOURCE_OR_NULL(link)
  ZEND_PARSE_PARAMETERS_END();
  run_query(query, return_value);
}

PHP_FUNCTION(mysql_db_query) {
  zend_string* database = nullptr;
  zend_string* query = nullptr;
  zval* link = nullptr;
  ZEND_PARSE_PARAMETERS_START(2, 3)
  Z_PARAM_STR(database)
  Z_PARAM_STR(query)
  Z_PARAM_OPTIONAL
  Z_PARAM_RESOURCE_OR_NULL(link)
  ZEND_PARSE_PARAMETERS_END();
  run_query(query, return_value);
}

PHP_FUNCTION(mysql_close) {
  zval* link = nullptr;
  ZEND_PARSE_PARAMETERS_START(0, 1)
  Z_PARAM_OPTIONAL
  Z_PARAM_RESOURCE_OR_NULL(link)
  ZEND_PARSE_PARAMETERS_END();
  RETURN_TRUE;
}

// --- handles of oci8, mssql, sqlsrv and cubrid ----------------------------------------------

void release_handle(zend_resource* resource) {
  zend_string_release(static_cast<zend_string*>(resource->ptr));
}

// A new handle carrying `text` (none: the empty text).
void return_handle(zval* return_value, zend_string* text) {
  zend_string* copy = text != nullptr ? zend_string_copy(text) : ZSTR_EMPTY_ALLOC();
  RETURN_RES(zend_register_resource(copy, g_handle_type));
}

// The text a handle carries; null for any other value.
const zend_string* handle_text(const zval* value) {
  if (value == nullptr || Z_TYPE_P(value) != IS_RESOURCE || Z_RES_TYPE_P(value) != g_handle_type) {
    return nullptr;
  }
  return static_cast<const zend_string*>(Z_RES_VAL_P(value));
}

// A connect: false for a text holding "FAIL", else a new handle.
void connect_result(zval* return_value, zend_string* text) {
  if (contains(text, "FAIL")) RETURN_FALSE;
  return_handle(return_value, text);
}

// A parse or prepare: false for SQL holding "PREPFAIL", else a statement carrying the SQL.
void statement_result(zval* return_value, zend_string* sql) {
  if (contains(sql, "PREPFAIL")) RETURN_FALSE;
  return_handle(return_value, sql);
}

// An execute of a statement: false when its SQL holds "FAIL".
void execute_result(zval* return_value, const zval* statement) {
  RETURN_BOOL(!contains(handle_text(statement), "FAIL"));
}

PHP_FUNCTION(oci_connect) {
  zend_string* user = nullptr;
  zend_string* password = nullptr;
  zend_string* connection = nullptr;
  zend_string* encoding = nullptr;
  zend_long mode = 0;
  ZEND_PARSE_PARAMETERS_START(2, 5)
  Z_PARAM_STR(user)
  Z_PARAM_STR(password)
  Z_PARAM_OPTIONAL
  Z_PARAM_STR_OR_NULL(connection)
  Z_PARAM_STR(encoding)
  Z_PARAM_LONG(mode)
  ZEND_PARSE_PARAMETERS_END();
  connect_result(return_value, connection);
}

PHP_FUNCTION(oci_parse) {
  zval* connection = nullptr;
  zend_string* sql = nullptr;
  ZEND_PARSE_PARAMETERS_START(2, 2)
  Z_PARAM_RESOURCE(connection)
  Z_PARAM_STR(sql)
  ZEND_PARSE_PARAMETERS_END();
  statement_result(return_value, sql);
}

PHP_FUNCTION(oci_bind_by_name) {
  zval* statement = nullptr;
  zend_string* name = nullptr;
  zval* variable = nullptr;
  zend_long max_length = -1;
  zend_long type = 0;
  ZEND_PARSE_PARAMETERS_START(3, 5)
  Z_PARAM_RESOURCE(statement)
  Z_PARAM_STR(name)
  Z_PARAM_ZVAL(variable)
  Z_PARAM_OPTIONAL
  Z_PARAM_LONG(max_length)
  Z_PARAM_LONG(type)
  ZEND_PARSE_PARAMETERS_END();
  RETURN_TRUE;
}

PHP_FUNCTION(oci_bind_array_by_name) {
  zval* statement = nullptr;
  zend_string* name = nullptr;
  zval* variable = nullptr;
  zend_long max_array_length = 0;
  zend_long max_item_length = -1;
  zend_long type = 96;
  ZEND_PARSE_PARAMETERS_START(4, 6)
  Z_PARAM_RESOURCE(statement)
  Z_PARAM_STR(name)
  Z_PARAM_ZVAL(variable)
  Z_PARAM_LONG(max_array_length)
  Z_PARAM_OPTIONAL
  Z_PARAM_LONG(max_item_length)
  Z_PARAM_LONG(type)
  ZEND_PARSE_PARAMETERS_END();
  RETURN_TRUE;
}

PHP_FUNCTION(oci_execute) {
  zval* statement = nullptr;
  zend_long mode = 32;
  ZEND_PARSE_PARAMETERS_START(1, 2)
  Z_PARAM_RESOURCE(statement)
  Z_PARAM_OPTIONAL
  Z_PARAM_LONG(mode)
  ZEND_PARSE_PARAMETERS_END();
  execute_result(return_value, statement);
}

// oci_free_statement, oci_close, sqlsrv_close, cubrid_close_prepare and the like: one handle.
PHP_FUNCTION(noctil_test_release) {
  zval* handle = nullptr;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_RESOURCE(handle)
  ZEND_PARSE_PARAMETERS_END();
  RETURN_TRUE;
}

// mssql_close and cubrid_disconnect: an optional handle.
PHP_FUNCTION(noctil_test_release_optional) {
  zval* handle = nullptr;
  ZEND_PARSE_PARAMETERS_START(0, 1)
  Z_PARAM_OPTIONAL
  Z_PARAM_RESOURCE_OR_NULL(handle)
  ZEND_PARSE_PARAMETERS_END();
  RETURN_TRUE;
}

PHP_FUNCTION(mssql_connect) {
  zend_string* server = nullptr;
  zend_string* user = nullptr;
  zend_string* password = nullptr;
  bool new_link = false;
  ZEND_PARSE_PARAMETERS_START(0, 4)
  Z_PARAM_OPTIONAL
  Z_PARAM_STR_OR_NULL(server)
  Z_PARAM_STR_OR_NULL(user)
  Z_PARAM_STR_OR_NULL(password)
  Z_PARAM_BOOL(new_link)
  ZEND_PARSE_PARAMETERS_END();
  connect_result(return_value, server);
}

PHP_FUNCTION(mssql_query) {
  zend_string* query = nullptr;
  zval* link = nullptr;
  zend_long batch_size = 0;
  ZEND_PARSE_PARAMETERS_START(1, 3)
  Z_PARAM_STR(query)
  Z_PARAM_OPTIONAL
  Z_PARAM_RESOURCE_OR_NULL(link)
  Z_PARAM_LONG(batch_size)
  ZEND_PARSE_PARAMETERS_END();
  RETURN_BOOL(!contains(query, "FAIL"));
}

PHP_FUNCTION(mssql_init) {
  zend_string* procedure = nullptr;
  zval* link = nullptr;
  ZEND_PARSE_PARAMETERS_START(1, 2)
  Z_PARAM_STR(procedure)
  Z_PARAM_OPTIONAL
  Z_PARAM_RESOURCE_OR_NULL(link)
  ZEND_PARSE_PARAMETERS_END();
  statement_result(return_value, procedure);
}

PHP_FUNCTION(mssql_bind) {
  zval* statement = nullptr;
  zend_string* name = nullptr;
  zval* variable = nullptr;
  zend_long type = 0;
  bool is_output = false;
  bool is_null = false;
  zend_long max_length = -1;
  ZEND_PARSE_PARAMETERS_START(4, 7)
  Z_PARAM_RESOURCE(statement)
  Z_PARAM_STR(name)
  Z_PARAM_ZVAL(variable)
  Z_PARAM_LONG(type)
  Z_PARAM_OPTIONAL
  Z_PARAM_BOOL(is_output)
  Z_PARAM_BOOL(is_null)
  Z_PARAM_LONG(max_length)
  ZEND_PARSE_PARAMETERS_END();
  RETURN_TRUE;
}

PHP_FUNCTION(mssql_execute) {
  zval* statement = nullptr;
  bool skip_results = false;
  ZEND_PARSE_PARAMETERS_START(1, 2)
  Z_PARAM_RESOURCE(statement)
  Z_PARAM_OPTIONAL
  Z_PARAM_BOOL(skip_results)
  ZEND_PARSE_PARAMETERS_END();
  execute_result(return_value, statement);
}

PHP_FUNCTION(sqlsrv_connect) {
  zend_string* server = nullptr;
  HashTable* options = nullptr;
  ZEND_PARSE_PARAMETERS_START(1, 2)
  Z_PARAM_STR(server)
  Z_PARAM_OPTIONAL
  Z_PARAM_ARRAY_HT(options)
  ZEND_PARSE_PARAMETERS_END();
  connect_result(return_value, server);
}

// sqlsrv_prepare and sqlsrv_query: (connection, sql, params, options).
void sqlsrv_statement(INTERNAL_FUNCTION_PARAMETERS, bool prepare) {
  zval* connection = nullptr;
  zend_string* sql = nullptr;
  HashTable* params = nullptr;
  HashTable* options = nullptr;
  ZEND_PARSE_PARAMETERS_START(2, 4)
  Z_PARAM_RESOURCE(connection)
  Z_PARAM_STR(sql)
  Z_PARAM_OPTIONAL
  Z_PARAM_ARRAY_HT(params)
  Z_PARAM_ARRAY_HT(options)
  ZEND_PARSE_PARAMETERS_END();
  if (prepare) {
    statement_result(return_value, sql);
  } else if (contains(sql, "FAIL")) {
    RETURN_FALSE;
  } else {
    return_handle(return_value, sql);
  }
}

PHP_FUNCTION(sqlsrv_prepare) {
  sqlsrv_statement(INTERNAL_FUNCTION_PARAM_PASSTHRU, true);
}

PHP_FUNCTION(sqlsrv_query) {
  sqlsrv_statement(INTERNAL_FUNCTION_PARAM_PASSTHRU, false);
}

PHP_FUNCTION(sqlsrv_execute) {
  zval* statement = nullptr;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_RESOURCE(statement)
  ZEND_PARSE_PARAMETERS_END();
  execute_result(return_value, statement);
}

// The cubrid link of `text` for this request: the same one again unless a new one is asked for.
void cubrid_link(zval* return_value, zend_string* text, bool new_link) {
  if (contains(text, "FAIL")) RETURN_FALSE;
  if (!new_link && g_cubrid_links != nullptr) {
    if (zval* link = zend_hash_find(g_cubrid_links, text)) RETURN_COPY(link);
  }
  return_handle(return_value, text);
  if (new_link) return;
  if (g_cubrid_links == nullptr) {
    ALLOC_HASHTABLE(g_cubrid_links);
    zend_hash_init(g_cubrid_links, 8, nullptr, ZVAL_PTR_DTOR, 0);
  }
  Z_ADDREF_P(return_value);
  zend_hash_update(g_cubrid_links, text, return_value);
}

// cubrid_connect and cubrid_pconnect: (host, port, database, user, password[, new_link]).
PHP_FUNCTION(cubrid_connect) {
  zend_string* host = nullptr;
  zend_long port = 0;
  zend_string* database = nullptr;
  zend_string* user = nullptr;
  zend_string* password = nullptr;
  bool new_link = false;
  ZEND_PARSE_PARAMETERS_START(3, 6)
  Z_PARAM_STR(host)
  Z_PARAM_LONG(port)
  Z_PARAM_STR(database)
  Z_PARAM_OPTIONAL
  Z_PARAM_STR(user)
  Z_PARAM_STR(password)
  Z_PARAM_BOOL(new_link)
  ZEND_PARSE_PARAMETERS_END();
  cubrid_link(return_value, host, new_link);
}

// cubrid_connect_with_url and cubrid_pconnect_with_url: (url, user, password[, new_link]).
PHP_FUNCTION(cubrid_connect_with_url) {
  zend_string* url = nullptr;
  zend_string* user = nullptr;
  zend_string* password = nullptr;
  bool new_link = false;
  ZEND_PARSE_PARAMETERS_START(1, 4)
  Z_PARAM_STR(url)
  Z_PARAM_OPTIONAL
  Z_PARAM_STR(user)
  Z_PARAM_STR(password)
  Z_PARAM_BOOL(new_link)
  ZEND_PARSE_PARAMETERS_END();
  cubrid_link(return_value, url, new_link);
}

PHP_FUNCTION(cubrid_prepare) {
  zval* connection = nullptr;
  zend_string* sql = nullptr;
  zend_long option = 0;
  ZEND_PARSE_PARAMETERS_START(2, 3)
  Z_PARAM_RESOURCE(connection)
  Z_PARAM_STR(sql)
  Z_PARAM_OPTIONAL
  Z_PARAM_LONG(option)
  ZEND_PARSE_PARAMETERS_END();
  statement_result(return_value, sql);
}

PHP_FUNCTION(cubrid_bind) {
  zval* request = nullptr;
  zend_long index = 0;
  zval* value = nullptr;
  zend_string* type = nullptr;
  ZEND_PARSE_PARAMETERS_START(3, 4)
  Z_PARAM_RESOURCE(request)
  Z_PARAM_LONG(index)
  Z_PARAM_ZVAL(value)
  Z_PARAM_OPTIONAL
  Z_PARAM_STR_OR_NULL(type)
  ZEND_PARSE_PARAMETERS_END();
  RETURN_TRUE;
}

// cubrid_execute(connection, sql[, option]) returns a request; cubrid_execute(request[, option])
// runs a prepared one.
PHP_FUNCTION(cubrid_execute) {
  zval* handle = nullptr;
  zval* sql_or_option = nullptr;
  zend_long option = 0;
  ZEND_PARSE_PARAMETERS_START(1, 3)
  Z_PARAM_RESOURCE(handle)
  Z_PARAM_OPTIONAL
  Z_PARAM_ZVAL(sql_or_option)
  Z_PARAM_LONG(option)
  ZEND_PARSE_PARAMETERS_END();
  if (sql_or_option != nullptr && Z_TYPE_P(sql_or_option) == IS_STRING) {
    if (contains(Z_STR_P(sql_or_option), "FAIL")) RETURN_FALSE;
    return_handle(return_value, Z_STR_P(sql_or_option));
    return;
  }
  execute_result(return_value, handle);
}

// Every error function answers what the test set for its own name.
PHP_FUNCTION(noctil_test_answer) {
  zval* args = nullptr;
  uint32_t count = 0;
  ZEND_PARSE_PARAMETERS_START(0, -1)
  Z_PARAM_VARIADIC('*', args, count)
  ZEND_PARSE_PARAMETERS_END();
  static_cast<void>(args);
  static_cast<void>(count);
  const zval* answer = g_answers != nullptr
                           ? zend_hash_find(g_answers, execute_data->func->common.function_name)
                           : nullptr;
  if (answer == nullptr) RETURN_FALSE;
  RETURN_COPY(answer);
}

PHP_FUNCTION(noctil_test_set_answer) {
  zend_string* name = nullptr;
  zval* value = nullptr;
  ZEND_PARSE_PARAMETERS_START(2, 2)
  Z_PARAM_STR(name)
  Z_PARAM_ZVAL(value)
  ZEND_PARSE_PARAMETERS_END();
  if (g_answers == nullptr) {
    ALLOC_HASHTABLE(g_answers);
    zend_hash_init(g_answers, 8, nullptr, ZVAL_PTR_DTOR, 0);
  }
  Z_TRY_ADDREF_P(value);
  zend_hash_update(g_answers, name, value);
}

// The handler that the function's own module declared for it, or null.
zif_handler declared_handler(const zend_function* function) {
  const zend_function_entry* entry = nullptr;
  if (function->common.scope != nullptr) {
    entry = function->common.scope->info.internal.builtin_functions;
  } else if (function->internal_function.module != nullptr) {
    entry = function->internal_function.module->functions;
  }
  for (; entry != nullptr && entry->fname != nullptr; ++entry) {
    if (strcasecmp(entry->fname, ZSTR_VAL(function->common.function_name)) == 0) {
      return entry->handler;
    }
  }
  return nullptr;
}

// 1 original, 0 replaced, -1 no such internal function.
int handler_state(const char* function_name, const char* class_name) {
  HashTable* table = EG(function_table);
  if (class_name != nullptr) {
    auto* ce = static_cast<zend_class_entry*>(
        zend_hash_str_find_ptr_lc(EG(class_table), class_name, std::strlen(class_name)));
    if (ce == nullptr) return -1;
    table = &ce->function_table;
  }
  auto* function = static_cast<zend_function*>(
      zend_hash_str_find_ptr_lc(table, function_name, std::strlen(function_name)));
  if (function == nullptr || function->type != ZEND_INTERNAL_FUNCTION) return -1;
  const zif_handler declared = declared_handler(function);
  if (declared == nullptr) return -1;
  return function->internal_function.handler == declared ? 1 : 0;
}

PHP_FUNCTION(noctil_test_handler_is_original) {
  zend_string* function_name = nullptr;
  zend_string* class_name = nullptr;
  ZEND_PARSE_PARAMETERS_START(1, 2)
  Z_PARAM_STR(function_name)
  Z_PARAM_OPTIONAL
  Z_PARAM_STR_OR_NULL(class_name)
  ZEND_PARSE_PARAMETERS_END();
  const int state = handler_state(ZSTR_VAL(function_name),
                                  class_name != nullptr ? ZSTR_VAL(class_name) : nullptr);
  if (state < 0) RETURN_NULL();
  RETURN_BOOL(state == 1);
}

PHP_FUNCTION(noctil_test_handler_log) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  if (g_log == nullptr) return;
  size_t start = 0;
  while (start < g_log->size()) {
    const size_t end = g_log->find('\n', start);
    add_next_index_stringl(return_value, g_log->data() + start, end - start);
    start = end + 1;
  }
}

const char* state_word(int state) {
  return state == 1 ? "original" : (state == 0 ? "wrapped" : "absent");
}

void log_handlers(const char* moment) {
  if (g_log == nullptr) g_log = new std::string();
  *g_log += std::string(moment) +
            " mysql_query=" + state_word(handler_state("mysql_query", nullptr)) +
            " mysqli::query=" + state_word(handler_state("query", "mysqli")) + "\n";
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_mysql_connect, 0, 0, 0)
ZEND_ARG_TYPE_INFO(0, server, IS_STRING, 1)
ZEND_ARG_TYPE_INFO(0, username, IS_STRING, 1)
ZEND_ARG_TYPE_INFO(0, password, IS_STRING, 1)
ZEND_ARG_TYPE_INFO(0, new_link, _IS_BOOL, 0)
ZEND_ARG_TYPE_INFO(0, client_flags, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_mysql_query, 0, 0, 1)
ZEND_ARG_TYPE_INFO(0, query, IS_STRING, 0)
ZEND_ARG_INFO(0, link)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_mysql_db_query, 0, 0, 2)
ZEND_ARG_TYPE_INFO(0, database, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, query, IS_STRING, 0)
ZEND_ARG_INFO(0, link)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_mysql_close, 0, 0, 0)
ZEND_ARG_INFO(0, link)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_oci_connect, 0, 0, 2)
ZEND_ARG_TYPE_INFO(0, username, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, password, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, connection_string, IS_STRING, 1)
ZEND_ARG_TYPE_INFO(0, encoding, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, session_mode, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_oci_parse, 0, 0, 2)
ZEND_ARG_INFO(0, connection)
ZEND_ARG_TYPE_INFO(0, sql, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_oci_bind_by_name, 0, 0, 3)
ZEND_ARG_INFO(0, statement)
ZEND_ARG_TYPE_INFO(0, param, IS_STRING, 0)
ZEND_ARG_INFO(1, var)
ZEND_ARG_TYPE_INFO(0, max_length, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, type, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_oci_bind_array_by_name, 0, 0, 4)
ZEND_ARG_INFO(0, statement)
ZEND_ARG_TYPE_INFO(0, param, IS_STRING, 0)
ZEND_ARG_INFO(1, var)
ZEND_ARG_TYPE_INFO(0, max_array_length, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, max_item_length, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, type, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_oci_execute, 0, 0, 1)
ZEND_ARG_INFO(0, statement)
ZEND_ARG_TYPE_INFO(0, mode, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_release, 0, 0, 1)
ZEND_ARG_INFO(0, handle)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_release_optional, 0, 0, 0)
ZEND_ARG_INFO(0, handle)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_mssql_connect, 0, 0, 0)
ZEND_ARG_TYPE_INFO(0, servername, IS_STRING, 1)
ZEND_ARG_TYPE_INFO(0, username, IS_STRING, 1)
ZEND_ARG_TYPE_INFO(0, password, IS_STRING, 1)
ZEND_ARG_TYPE_INFO(0, new_link, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_mssql_query, 0, 0, 1)
ZEND_ARG_TYPE_INFO(0, query, IS_STRING, 0)
ZEND_ARG_INFO(0, link_identifier)
ZEND_ARG_TYPE_INFO(0, batch_size, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_mssql_init, 0, 0, 1)
ZEND_ARG_TYPE_INFO(0, sp_name, IS_STRING, 0)
ZEND_ARG_INFO(0, link_identifier)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_mssql_bind, 0, 0, 4)
ZEND_ARG_INFO(0, stmt)
ZEND_ARG_TYPE_INFO(0, param_name, IS_STRING, 0)
ZEND_ARG_INFO(1, var)
ZEND_ARG_TYPE_INFO(0, type, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, is_output, _IS_BOOL, 0)
ZEND_ARG_TYPE_INFO(0, is_null, _IS_BOOL, 0)
ZEND_ARG_TYPE_INFO(0, maxlen, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_mssql_execute, 0, 0, 1)
ZEND_ARG_INFO(0, stmt)
ZEND_ARG_TYPE_INFO(0, skip_results, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_sqlsrv_connect, 0, 0, 1)
ZEND_ARG_TYPE_INFO(0, server_name, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, connection_info, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_sqlsrv_statement, 0, 0, 2)
ZEND_ARG_INFO(0, conn)
ZEND_ARG_TYPE_INFO(0, sql, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, params, IS_ARRAY, 0)
ZEND_ARG_TYPE_INFO(0, options, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_sqlsrv_execute, 0, 0, 1)
ZEND_ARG_INFO(0, stmt)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_cubrid_connect, 0, 0, 3)
ZEND_ARG_TYPE_INFO(0, host, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, port, IS_LONG, 0)
ZEND_ARG_TYPE_INFO(0, dbname, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, userid, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, passwd, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, new_link, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_cubrid_connect_with_url, 0, 0, 1)
ZEND_ARG_TYPE_INFO(0, conn_url, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, userid, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, passwd, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, new_link, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_cubrid_prepare, 0, 0, 2)
ZEND_ARG_INFO(0, conn_identifier)
ZEND_ARG_TYPE_INFO(0, prepare_stmt, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, option, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_cubrid_bind, 0, 0, 3)
ZEND_ARG_INFO(0, req_identifier)
ZEND_ARG_TYPE_INFO(0, bind_index, IS_LONG, 0)
ZEND_ARG_INFO(0, bind_value)
ZEND_ARG_TYPE_INFO(0, bind_value_type, IS_STRING, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_cubrid_execute, 0, 0, 1)
ZEND_ARG_INFO(0, identifier)
ZEND_ARG_INFO(0, sql_or_option)
ZEND_ARG_TYPE_INFO(0, option, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_answer, 0, 0, 0)
ZEND_ARG_VARIADIC_INFO(0, args)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_set_answer, 0, 0, 2)
ZEND_ARG_TYPE_INFO(0, function, IS_STRING, 0)
ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_is_original, 0, 0, 1)
ZEND_ARG_TYPE_INFO(0, function, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, class, IS_STRING, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()

// Exceptions thrown in this process, as the stub's own exception hook saw them: another
// extension's hook must keep calling it.
zend_long g_exceptions_seen = 0;

PHP_FUNCTION(noctil_test_exceptions_seen) {
  ZEND_PARSE_PARAMETERS_NONE();
  RETURN_LONG(g_exceptions_seen);
}

// clang-format off
const zend_function_entry kFunctions[] = {
    PHP_FE(mysql_connect, arginfo_mysql_connect)
    ZEND_NAMED_FE(mysql_pconnect, ZEND_FN(mysql_connect), arginfo_mysql_connect)
    PHP_FE(mysql_query, arginfo_mysql_query)
    PHP_FE(mysql_db_query, arginfo_mysql_db_query)
    PHP_FE(mysql_close, arginfo_mysql_close)
    PHP_FE(oci_connect, arginfo_oci_connect)
    ZEND_NAMED_FE(oci_new_connect, ZEND_FN(oci_connect), arginfo_oci_connect)
    ZEND_NAMED_FE(oci_pconnect, ZEND_FN(oci_connect), arginfo_oci_connect)
    ZEND_NAMED_FE(ocilogon, ZEND_FN(oci_connect), arginfo_oci_connect)
    ZEND_NAMED_FE(ocinlogon, ZEND_FN(oci_connect), arginfo_oci_connect)
    ZEND_NAMED_FE(ociplogon, ZEND_FN(oci_connect), arginfo_oci_connect)
    PHP_FE(oci_parse, arginfo_oci_parse)
    ZEND_NAMED_FE(ociparse, ZEND_FN(oci_parse), arginfo_oci_parse)
    PHP_FE(oci_bind_by_name, arginfo_oci_bind_by_name)
    ZEND_NAMED_FE(ocibindbyname, ZEND_FN(oci_bind_by_name), arginfo_oci_bind_by_name)
    PHP_FE(oci_bind_array_by_name, arginfo_oci_bind_array_by_name)
    PHP_FE(oci_execute, arginfo_oci_execute)
    ZEND_NAMED_FE(ociexecute, ZEND_FN(oci_execute), arginfo_oci_execute)
    ZEND_NAMED_FE(oci_free_statement, ZEND_FN(noctil_test_release), arginfo_release)
    ZEND_NAMED_FE(ocifreestatement, ZEND_FN(noctil_test_release), arginfo_release)
    ZEND_NAMED_FE(oci_close, ZEND_FN(noctil_test_release), arginfo_release)
    ZEND_NAMED_FE(ocilogoff, ZEND_FN(noctil_test_release), arginfo_release)
    ZEND_NAMED_FE(oci_error, ZEND_FN(noctil_test_answer), arginfo_answer)
    PHP_FE(mssql_connect, arginfo_mssql_connect)
    ZEND_NAMED_FE(mssql_pconnect, ZEND_FN(mssql_connect), arginfo_mssql_connect)
    PHP_FE(mssql_query, arginfo_mssql_query)
    PHP_FE(mssql_init, arginfo_mssql_init)
    PHP_FE(mssql_bind, arginfo_mssql_bind)
    PHP_FE(mssql_execute, arginfo_mssql_execute)
    ZEND_NAMED_FE(mssql_close, ZEND_FN(noctil_test_release_optional), arginfo_release_optional)
    PHP_FE(sqlsrv_connect, arginfo_sqlsrv_connect)
    PHP_FE(sqlsrv_prepare, arginfo_sqlsrv_statement)
    PHP_FE(sqlsrv_query, arginfo_sqlsrv_statement)
    PHP_FE(sqlsrv_execute, arginfo_sqlsrv_execute)
    ZEND_NAMED_FE(sqlsrv_close, ZEND_FN(noctil_test_release), arginfo_release)
    ZEND_NAMED_FE(sqlsrv_errors, ZEND_FN(noctil_test_answer), arginfo_answer)
    PHP_FE(cubrid_connect, arginfo_cubrid_connect)
    ZEND_NAMED_FE(cubrid_pconnect, ZEND_FN(cubrid_connect), arginfo_cubrid_connect)
    PHP_FE(cubrid_connect_with_url, arginfo_cubrid_connect_with_url)
    ZEND_NAMED_FE(cubrid_pconnect_with_url, ZEND_FN(cubrid_connect_with_url), arginfo_cubrid_connect_with_url)
    PHP_FE(cubrid_prepare, arginfo_cubrid_prepare)
    PHP_FE(cubrid_bind, arginfo_cubrid_bind)
    PHP_FE(cubrid_execute, arginfo_cubrid_execute)
    ZEND_NAMED_FE(cubrid_close_prepare, ZEND_FN(noctil_test_release), arginfo_release)
    ZEND_NAMED_FE(cubrid_close_request, ZEND_FN(noctil_test_release), arginfo_release)
    ZEND_NAMED_FE(cubrid_disconnect, ZEND_FN(noctil_test_release_optional), arginfo_release_optional)
    ZEND_NAMED_FE(cubrid_error_code, ZEND_FN(noctil_test_answer), arginfo_answer)
    ZEND_NAMED_FE(cubrid_error_msg, ZEND_FN(noctil_test_answer), arginfo_answer)
    PHP_FE(noctil_test_set_answer, arginfo_set_answer)
    PHP_FE(noctil_test_handler_is_original, arginfo_is_original)
    PHP_FE(noctil_test_handler_log, arginfo_none)
    PHP_FE(noctil_test_exceptions_seen, arginfo_none)
    PHP_FE_END};
// clang-format on

// A function whose name is 2000 bytes long: "noctil_test_long_" and "x" up to that length.
constexpr size_t kLongNameLength = 2000;
char g_long_name[kLongNameLength + 1];
zend_function_entry g_long_function[] = {
    ZEND_RAW_FENTRY(g_long_name, ZEND_FN(noctil_test_answer), arginfo_answer, 0) PHP_FE_END};

// The exception hook that was in place when the stub started, called after the stub's own.
void (*g_previous_exception_hook)(zend_object* exception) = nullptr;

void count_exception(zend_object* exception) {
  g_exceptions_seen += 1;
  if (g_previous_exception_hook != nullptr) g_previous_exception_hook(exception);
}

PHP_MINIT_FUNCTION(noctil_test_stub) {
  std::memset(g_long_name, 'x', kLongNameLength);
  std::memcpy(g_long_name, "noctil_test_long_", std::strlen("noctil_test_long_"));
  g_long_name[kLongNameLength] = '\0';
  zend_register_functions(nullptr, g_long_function, nullptr, type);
  g_previous_exception_hook = zend_throw_exception_hook;
  zend_throw_exception_hook = count_exception;
  g_link_type =
      zend_register_list_destructors_ex(nullptr, nullptr, "noctil test link", module_number);
  g_handle_type = zend_register_list_destructors_ex(release_handle, nullptr, "noctil test handle",
                                                    module_number);
  return SUCCESS;
}

PHP_RINIT_FUNCTION(noctil_test_stub) {
  log_handlers("rinit");
  return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(noctil_test_stub) {
  log_handlers("rshutdown");
  if (g_answers != nullptr) {
    zend_hash_destroy(g_answers);
    FREE_HASHTABLE(g_answers);
    g_answers = nullptr;
  }
  if (g_cubrid_links != nullptr) {
    zend_hash_destroy(g_cubrid_links);
    FREE_HASHTABLE(g_cubrid_links);
    g_cubrid_links = nullptr;
  }
  return SUCCESS;
}

zend_module_entry stub_module_entry = {
    STANDARD_MODULE_HEADER,
    "noctil_test_stub",
    kFunctions,
    PHP_MINIT(noctil_test_stub),
    nullptr,
    PHP_RINIT(noctil_test_stub),
    PHP_RSHUTDOWN(noctil_test_stub),
    nullptr,
    "1",
    STANDARD_MODULE_PROPERTIES,
};

}  // namespace

extern "C" ZEND_DLEXPORT zend_module_entry* get_module() {
  return &stub_module_entry;
}
