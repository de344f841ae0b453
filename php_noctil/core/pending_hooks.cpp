// Minimal bodies of the calls declared in pending_hooks.h. Each keeps the interpreter's behaviour
// unchanged (the engine hooks call straight through to the saved hooks) and records nothing.
#include "php_noctil/core/pending_hooks.h"

#include "php_noctil/core/engine_hooks.h"

zend_op_array* compile_file_hook(zend_file_handle* file_handle, int type) {
  return saved_compile_file(file_handle, type);
}

zend_op_array* compile_string_hook(zend_string* source, const char* filename,
                                   zend_compile_position position) {
  return saved_compile_string(source, filename, position);
}

void error_hook(int type, zend_string* error_filename, uint32_t error_lineno,
                zend_string* message) {
  saved_error_cb(type, error_filename, error_lineno, message);
}

void exception_hook(zend_object* exception) {
  if (saved_throw_exception_hook != nullptr) saved_throw_exception_hook(exception);
}

zend_observer_fcall_handlers observer_init(zend_execute_data*) {
  return {nullptr, nullptr};
}

void execute_internal_hook(zend_execute_data* execute_data, zval* return_value) {
  if (saved_execute_internal != nullptr) {
    saved_execute_internal(execute_data, return_value);
  } else {
    execute_internal(execute_data, return_value);
  }
}

const zend_function_entry noctil_functions[] = {ZEND_FE_END};
