// Helpers that need the interpreter: the text of the current PHP call stack and a copy of a call
// frame's arguments. Compiled into the extension itself (not into noctil_wire), since they use the
// engine's headers and symbols.
#ifndef PHP_NOCTIL_CORE_ENGINE_UTIL_H_
#define PHP_NOCTIL_CORE_ENGINE_UTIL_H_

extern "C" {
#include "php.h"
#include "zend_smart_str.h"
}

namespace php_noctil::core {

// Appends the current call stack to `out`, innermost call first: per call the callee's name
// ("Class->method", "Class::method", "function" or an include kind) with "()", then
// " called at [file:line]" and a line feed when the call site has a file. The first step names
// `fallback_name` (when given) for the innermost frame's own location. Arguments are not printed;
// the text is neither cut nor terminated here.
void build_call_stack_text(const char* fallback_name, smart_str* out);

// Makes `out` a new packed array of the frame's arguments in order, each value shared (its
// reference count raised). An argument passed by reference stays that reference, so whoever keeps
// it sees the script's variable as it is later (a statement's bound parameters at its execute).
// A null frame gives an empty array.
void copy_call_args(zend_execute_data* call, zval* out);

}  // namespace php_noctil::core

#endif  // PHP_NOCTIL_CORE_ENGINE_UTIL_H_
