// php_noctil/core: the interpreter hooks of the extension, and the process-wide hook values that
// MINIT saves and replaces and MSHUTDOWN puts back (written only while no request runs, read by
// every thread).
//
// - compile_file_hook, compile_string_hook: with noctil.profile_compile_file_enabled, a compilation
//   that took longer than noctil.profile_compile_file_basetime ms becomes a message step
//   ("Compile file" with the file name, cut to 2048 bytes; "Compile String" with the name the
//   interpreter gives evaluated code).
// - error_hook: an error of a fatal or user-error level becomes an error step (type 10) named after
//   its level ("UNKNOWN_ERROR" for a level combined with other bits), with the message and
//   " at [file:line]"; warnings, notices and deprecations make none. The interpreter's own handling
//   always runs after it, with the same operands.
// - exception_hook: every thrown exception, caught later or not, becomes an error step named after
//   its class, with the message, file and line read from the object's own property slots (no
//   handler and no script code runs). A hook found at module start is called after it.
// - the function-call observer: the begin and end of every user function call go to
//   method_step_gate (the slow-function steps of intercept/method_recorders.h).
// - execute_internal_hook (noctil.ext.hook_zend_execute_internal_enabled): the engine-hook route of
//   intercept/hash_dispatch.h.
// Every hook records only while the thread records (intercept::recording(): between the start and
// the end message of this extension's transaction) and never for the extension's own calls into
// the interpreter; the hooked operation always runs, and nothing with a destructor lives across it.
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

// The hooks themselves, with the interpreter's signatures.
zend_op_array* compile_file_hook(zend_file_handle* file_handle, int type);
zend_op_array* compile_string_hook(zend_string* source, const char* filename,
                                   zend_compile_position position);
void error_hook(int type, zend_string* error_filename, uint32_t error_lineno, zend_string* message);
void exception_hook(zend_object* exception);
zend_observer_fcall_handlers observer_init(zend_execute_data* execute_data);
void execute_internal_hook(zend_execute_data* execute_data, zval* return_value);

namespace php_noctil {

// MINIT steps 3 to 7: installs the hooks; the flags are the settings read at module start.
void InstallEngineHooks(bool observer, bool execute_internal, bool error, bool exception);
// MSHUTDOWN: puts back exactly what InstallEngineHooks replaced.
void RemoveEngineHooks();

}  // namespace php_noctil

#endif  // PHP_NOCTIL_CORE_ENGINE_HOOKS_H_
