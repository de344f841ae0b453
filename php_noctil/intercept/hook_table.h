// php_noctil/intercept: the hook table, its handler wrappers, and their installation.
//
// The table (hook_table.cpp) has one row per hooked internal function or method: where its name
// is looked up (the executor's function table, or a class of the class table and that class's
// methods), the name in lower case, and the recorder that sees its calls. Each row has its own
// wrapper and its own saved handler (the interpreter's handler that the wrapper replaced, one
// process-wide value, null until the first installation and never cleared).
//
// A wrapper records the call through its row's recorder (recorder.h) while the thread records:
// noctil.enabled and noctil.ext.profile_enabled are on and the transaction's start message has
// been sent. Otherwise it only calls the saved handler. Either way the script sees the function
// behave as without the extension.
//
// At request start the function rows are replaced in the calling thread's function table; at
// request end they are put back. Method rows are replaced at the first request start of the
// process and stay: internal classes are shared by all threads (handler_swap.h).
#ifndef PHP_NOCTIL_INTERCEPT_HOOK_TABLE_H_
#define PHP_NOCTIL_INTERCEPT_HOOK_TABLE_H_

#include <cstddef>
#include <string_view>

#include "php_noctil/intercept/recorder.h"

namespace php_noctil::intercept {

enum class HookLookup : unsigned char { kFunction, kMethod };

struct HookRow {
  HookLookup lookup;
  std::string_view class_key;  // methods: the class name in lower case
  std::string_view key;        // the function or method name in lower case
  Recorder recorder;           // null: not built yet or no step, and the row is never installed
};

// Module start: hashes the rows' names once, so that the lookups below hash nothing (without it
// they look the names up by their text). Module end releases them; no request runs then.
void prepare_handler_overrides();
void release_handler_keys();

// Request start (when noctil.ext.hook_overwrite_internal_function_enabled is on): puts each row's
// wrapper in place, skipping names that are absent, not internal or already wrapped. No
// allocation; one lookup per function row, two per method row until its wrapper is installed.
void install_handler_overrides();

// Request end (same setting): puts the saved handlers of the function rows back where the
// wrappers stand, in the functions that the request's installation found (no lookup). Methods
// stay wrapped.
void restore_handler_overrides();

// True when `function` is internal and runs one of the table's wrappers. With both routes on, the
// engine-hook route leaves such a call to its wrapper, so that it is recorded once.
bool runs_override_wrapper(const zend_function* function);

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_HOOK_TABLE_H_
