#include "php_noctil/core/engine_hooks.h"

#include "php_noctil/core/pending_hooks.h"

zend_op_array* (*saved_compile_file)(zend_file_handle* file_handle, int type) = nullptr;
zend_op_array* (*saved_compile_string)(zend_string* source, const char* filename,
                                       zend_compile_position position) = nullptr;
void (*saved_execute_internal)(zend_execute_data* execute_data, zval* return_value) = nullptr;
void (*saved_error_cb)(int type, zend_string* error_filename, uint32_t error_lineno,
                       zend_string* message) = nullptr;
void (*saved_throw_exception_hook)(zend_object* exception) = nullptr;

namespace php_noctil {

namespace {

// Which of the optional replacements MINIT made; MSHUTDOWN undoes exactly these.
bool compile_hooks_installed = false;
bool execute_internal_installed = false;
bool error_cb_installed = false;
bool exception_hook_installed = false;

}  // namespace

void InstallEngineHooks(bool observer, bool execute_internal, bool error, bool exception) {
  saved_compile_file = zend_compile_file;
  saved_compile_string = zend_compile_string;
  zend_compile_file = compile_file_hook;
  zend_compile_string = compile_string_hook;
  compile_hooks_installed = true;

  // The observer API has no unregistration; the interpreter drops it at shutdown.
  if (observer) zend_observer_fcall_register(observer_init);

  if (execute_internal) {
    saved_execute_internal = zend_execute_internal;
    zend_execute_internal = execute_internal_hook;
    execute_internal_installed = true;
  }
  if (error) {
    saved_error_cb = zend_error_cb;
    zend_error_cb = error_hook;
    error_cb_installed = true;
  }
  if (exception) {
    // Another extension's hook stays in the chain: ours calls it.
    saved_throw_exception_hook = zend_throw_exception_hook;
    zend_throw_exception_hook = exception_hook;
    exception_hook_installed = true;
  }
}

void RemoveEngineHooks() {
  if (execute_internal_installed) {
    zend_execute_internal = saved_execute_internal;
    execute_internal_installed = false;
  }
  if (compile_hooks_installed) {
    zend_compile_file = saved_compile_file;
    zend_compile_string = saved_compile_string;
    compile_hooks_installed = false;
  }
  if (error_cb_installed) {
    zend_error_cb = saved_error_cb;
    error_cb_installed = false;
  }
  if (exception_hook_installed) {
    zend_throw_exception_hook = saved_throw_exception_hook;
    exception_hook_installed = false;
  }
}

}  // namespace php_noctil
