// Test-only PHP functions over the error texts of the call recorders, so that a test can hand the
// error handlers real library objects and answers.
#include <cstring>

#include "php_noctil/core/call_record.h"
#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/util.h"
#include "php_noctil/intercept/curl_recorders.h"
#include "php_noctil/intercept/error_capture.h"
#include "php_noctil/intercept/hash_dispatch.h"
#include "php_noctil/tests/probe/probe.h"

namespace {

namespace core = php_noctil::core;
namespace intercept = php_noctil::intercept;

void add_text(zval* array, const char* text) {
  if (text == nullptr) {
    add_next_index_null(array);
  } else {
    add_next_index_string(array, text);
  }
}

// noctil_probe_capture_error(string side, int db_type, mixed return, ?object on = null,
// mixed handle = null, ?Throwable thrown = null, bool recorded = true): runs the error handler of
// `side` ("connect" or "sql") for a call of the library `db_type` that returned `return` (on the
// object `on`, with `handle` kept as its handle argument, having thrown `thrown`) and returns the
// step's [error type, error message, stack], null for an unset text.
PHP_FUNCTION(noctil_probe_capture_error) {
  zend_string* side = nullptr;
  zend_long db_type = 0;
  zval* returned = nullptr;
  zend_object* on = nullptr;
  zval* handle = nullptr;
  zend_object* thrown = nullptr;
  bool recorded = true;
  ZEND_PARSE_PARAMETERS_START(3, 7)
  Z_PARAM_STR(side)
  Z_PARAM_LONG(db_type)
  Z_PARAM_ZVAL(returned)
  Z_PARAM_OPTIONAL
  Z_PARAM_OBJ_OR_NULL(on)
  Z_PARAM_ZVAL(handle)
  Z_PARAM_OBJ_OR_NULL(thrown)
  Z_PARAM_BOOL(recorded)
  ZEND_PARSE_PARAMETERS_END();

  core::CallRecord record;
  std::memset(&record, 0, sizeof(record));
  zval this_value;
  if (on != nullptr) {
    ZVAL_OBJ(&this_value, on);
    record.this_value = &this_value;
    record.object = on;
    record.object_id = on->handle;
  }
  if (handle != nullptr && Z_TYPE_P(handle) != IS_NULL) core::set_call_handle(&record, handle);
  record.recorded = recorded ? 1 : 0;
  record.return_value = returned;
  record.exception = thrown;

  core::StepRecords& steps = NOCTIL_G(request).steps;
  const bool connect = zend_string_equals_literal(side, "connect");
  if (connect) {
    intercept::capture_connection_error(&record, static_cast<uint32_t>(db_type));
  } else {
    intercept::capture_sql_error(&record, static_cast<uint32_t>(db_type));
  }
  core::release_call_record(&record);
  array_init(return_value);
  add_text(return_value, connect ? steps.db_connect.error_type : steps.sql.error_type);
  add_text(return_value, connect ? steps.db_connect.error_message : steps.sql.error_message);
  add_text(return_value, connect ? steps.db_connect.stack : steps.sql.stack);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_probe_capture_error, 0, 0, 3)
ZEND_ARG_INFO(0, side)
ZEND_ARG_INFO(0, db_type)
ZEND_ARG_INFO(0, returned)
ZEND_ARG_INFO(0, on)
ZEND_ARG_INFO(0, handle)
ZEND_ARG_INFO(0, thrown)
ZEND_ARG_INFO(0, recorded)
ZEND_END_ARG_INFO()

// noctil_probe_capture_httpc(mixed return, mixed handle = null, bool recorded = true): runs the
// result capture of a curl_exec that returned `return`, with `handle` kept as its handle argument,
// and returns the HTTP-call step's [error type, error message, stack], null for an unset text.
PHP_FUNCTION(noctil_probe_capture_httpc) {
  zval* returned = nullptr;
  zval* handle = nullptr;
  bool recorded = true;
  ZEND_PARSE_PARAMETERS_START(1, 3)
  Z_PARAM_ZVAL(returned)
  Z_PARAM_OPTIONAL
  Z_PARAM_ZVAL(handle)
  Z_PARAM_BOOL(recorded)
  ZEND_PARSE_PARAMETERS_END();

  core::CallRecord record;
  std::memset(&record, 0, sizeof(record));
  if (handle != nullptr && Z_TYPE_P(handle) != IS_NULL) core::set_call_handle(&record, handle);
  record.recorded = recorded ? 1 : 0;
  record.return_value = returned;
  intercept::capture_httpc_result(&record);
  core::release_call_record(&record);
  const core::HttpcStep& httpc = NOCTIL_G(request).steps.httpc;
  array_init(return_value);
  add_text(return_value, httpc.error_type);
  add_text(return_value, httpc.error_message);
  add_text(return_value, httpc.stack);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_probe_capture_httpc, 0, 0, 1)
ZEND_ARG_INFO(0, returned)
ZEND_ARG_INFO(0, handle)
ZEND_ARG_INFO(0, recorded)
ZEND_END_ARG_INFO()

// The function or method of a hooked name in the interpreter's tables, or null when not loaded.
// A bare name is looked up as a function; "Class::method" in its class.
zend_function* loaded_function(const char* name, size_t length) {
  const char* colon = static_cast<const char*>(memmem(name, length, "::", 2));
  if (colon == nullptr) {
    return static_cast<zend_function*>(zend_hash_str_find_ptr_lc(EG(function_table), name, length));
  }
  auto* ce = static_cast<zend_class_entry*>(
      zend_hash_str_find_ptr_lc(EG(class_table), name, static_cast<size_t>(colon - name)));
  if (ce == nullptr) return nullptr;
  const char* method = colon + 2;
  return static_cast<zend_function*>(zend_hash_str_find_ptr_lc(
      &ce->function_table, method, length - static_cast<size_t>(method - name)));
}

struct HashCheck {
  zval* mismatches;
  zend_long checked;
};

// Compares one table name's hash with the interpreter's own for the loaded function: its stored
// name hash for a gate name, the dispatch hash of "declaring class::name" for a full name.
void check_hook_name(const char* name, size_t length, uint64_t hash, bool dispatch, void* context) {
  auto* check = static_cast<HashCheck*>(context);
  const zend_function* function = loaded_function(name, length);
  if (function == nullptr || function->common.function_name == nullptr) return;
  zend_string* own = function->common.function_name;
  uint64_t actual = 0;
  if (!dispatch) {
    if (ZSTR_H(own) == 0) return;  // the interpreter has not hashed it: nothing to compare
    actual = ZSTR_H(own);
  } else {
    zend_string* full = function->common.scope != nullptr
                            ? zend_string_concat3(ZSTR_VAL(function->common.scope->name),
                                                  ZSTR_LEN(function->common.scope->name), "::", 2,
                                                  ZSTR_VAL(own), ZSTR_LEN(own))
                            : zend_string_copy(own);
    actual = core::dispatch_hash(ZSTR_VAL(full), ZSTR_LEN(full));
    zend_string_release(full);
  }
  check->checked += 1;
  if (actual != hash) add_next_index_stringl(check->mismatches, name, length);
}

// noctil_probe_hook_hashes(): [number of table names found loaded, [names whose table hash differs
// from the interpreter's]].
PHP_FUNCTION(noctil_probe_hook_hashes) {
  ZEND_PARSE_PARAMETERS_NONE();
  zval mismatches;
  array_init(&mismatches);
  HashCheck check{&mismatches, 0};
  intercept::visit_hook_names(check_hook_name, &check);
  array_init(return_value);
  add_next_index_long(return_value, check.checked);
  add_next_index_zval(return_value, &mismatches);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_probe_hook_hashes, 0, 0, 0)
ZEND_END_ARG_INFO()

const zend_function_entry kProbeInterceptFunctions[] = {
    PHP_FE(noctil_probe_capture_error, arginfo_probe_capture_error)
        PHP_FE(noctil_probe_capture_httpc, arginfo_probe_capture_httpc)
            PHP_FE(noctil_probe_hook_hashes, arginfo_probe_hook_hashes) PHP_FE_END};

}  // namespace

namespace php_noctil {

const zend_function_entry* ProbeInterceptFunctions() {
  return kProbeInterceptFunctions;
}

}  // namespace php_noctil
