// php_noctil/tests/stub: a test-only PHP extension ("noctil_test_stub"), never installed or loaded
// outside the tests.
//
// It stands in for database libraries that PHP 8 on this platform lacks, as internal functions
// with the real names and argument forms, so that the hook table's rows for them can be replaced
// and their recorders driven:
// - mysql: mysql_connect and mysql_pconnect (a link resource, or false when the server text holds
//   "FAIL"), mysql_query and mysql_db_query (false when the query holds "FAIL"; the query
//   "EXHAUST" allocates past the memory limit, the query "FATAL" raises a fatal error inside the
//   call), mysql_close.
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
}

namespace {

int g_link_type = 0;
int g_link_target = 0;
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

const zend_function_entry kFunctions[] = {
    PHP_FE(mysql_connect, arginfo_mysql_connect)
        ZEND_NAMED_FE(mysql_pconnect, ZEND_FN(mysql_connect), arginfo_mysql_connect) PHP_FE(
            mysql_query, arginfo_mysql_query) PHP_FE(mysql_db_query, arginfo_mysql_db_query)
            PHP_FE(mysql_close, arginfo_mysql_close)
                ZEND_NAMED_FE(oci_error, ZEND_FN(noctil_test_answer), arginfo_answer) ZEND_NAMED_FE(
                    sqlsrv_errors, ZEND_FN(noctil_test_answer), arginfo_answer)
                    ZEND_NAMED_FE(cubrid_error_code, ZEND_FN(noctil_test_answer), arginfo_answer)
                        ZEND_NAMED_FE(cubrid_error_msg, ZEND_FN(noctil_test_answer), arginfo_answer)
                            PHP_FE(noctil_test_set_answer, arginfo_set_answer)
                                PHP_FE(noctil_test_handler_is_original, arginfo_is_original)
                                    PHP_FE(noctil_test_handler_log, arginfo_none) PHP_FE_END};

PHP_MINIT_FUNCTION(noctil_test_stub) {
  g_link_type =
      zend_register_list_destructors_ex(nullptr, nullptr, "noctil test link", module_number);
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
