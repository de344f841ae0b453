// php_noctil/core: the process-wide interpreter hooks that MINIT saves and replaces and MSHUTDOWN
// puts back. Written only while no request runs (module start and shutdown); read by every thread.
#ifndef PHP_NOCTIL_CORE_ENGINE_HOOKS_H_
#define PHP_NOCTIL_CORE_ENGINE_HOOKS_H_

#include "php_noctil/core/php_headers.h"

// The interpreter's hook values found at module start. The replacement hooks call through them.
extern zend_op_array* (*saved_compile_file)(zend_file_handle* file_handle, int type);
extern zend_op_array* (*saved_compile_string)(zend_string* source, const char* filename,
                                              zend_compile_position position);
extern void (*saved_execute_internal)(zend_execute_data* execute_data, zval* return_value);
extern void (*saved_error_cb)(int type, zend_string* error_filename, uint32_t error_lineno,
                              zend_string* message);
extern void (*saved_throw_exception_hook)(zend_object* exception);

namespace php_noctil {

// MINIT steps 3 to 7: installs the hooks; the flags are the settings read at module start.
void InstallEngineHooks(bool observer, bool execute_internal, bool error, bool exception);
// MSHUTDOWN: puts back exactly what InstallEngineHooks replaced.
void RemoveEngineHooks();

}  // namespace php_noctil

#endif  // PHP_NOCTIL_CORE_ENGINE_HOOKS_H_
