// php_noctil/core: calls from the module and request lifecycle into the parts of the extension
// that are built separately (engine hooks).
//
// pending_hooks.cpp holds a minimal body for each, so that the lifecycle runs end to end; each body
// is replaced by the real one when its part lands, and its declaration moves to that part's header.
#ifndef PHP_NOCTIL_CORE_PENDING_HOOKS_H_
#define PHP_NOCTIL_CORE_PENDING_HOOKS_H_

#include <cstdint>

#include "php_noctil/core/php_headers.h"

// Engine hooks, installed by MINIT in place of the interpreter's (saved in engine_hooks.cpp).
zend_op_array* compile_file_hook(zend_file_handle* file_handle, int type);
zend_op_array* compile_string_hook(zend_string* source, const char* filename,
                                   zend_compile_position position);
void error_hook(int type, zend_string* error_filename, uint32_t error_lineno, zend_string* message);
void exception_hook(zend_object* exception);
zend_observer_fcall_handlers observer_init(zend_execute_data* execute_data);
void execute_internal_hook(zend_execute_data* execute_data, zval* return_value);

// PHP functions of the extension, terminated by an empty entry.
extern const zend_function_entry noctil_functions[];

#endif  // PHP_NOCTIL_CORE_PENDING_HOOKS_H_
