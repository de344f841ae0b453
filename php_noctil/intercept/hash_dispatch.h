// php_noctil/intercept: the gates and the dispatch of the engine-hook route.
//
// When noctil.ext.hook_zend_execute_internal_enabled is on, every call of an internal function
// passes the interpreter's execute-internal hook (core/engine_hooks.cpp). Whether the call is one
// that a recorder serves, and which, is decided here by 64-bit hashes compared in binary searches
// over tables sorted at compile time, never by comparing names:
// - is_hooked_function: from the interpreter's own hash of the bare function or method name
//   (DJBX33A with bit 63 set), before a call record is built;
// - is_hooked_call: from the dispatch_hash of a built record's full name ("Class::method" as the
//   interpreter stores it, case kept, or the function name);
// - dispatch_hooked_call: the recorder of that full name, before (phase 1) and after (phase 0) the
//   call; a call that no recorder serves goes to record_internal_method;
// - method_step_gate: the function-call observer's way to record_user_method.
// The recorders are those of the handler wrappers (hook_table.cpp), so both routes record a call
// alike. Every gate first asks recording() (recorder.h), as the wrappers do. All state is the
// calling thread's ext_globals; nothing is locked.
#ifndef PHP_NOCTIL_INTERCEPT_HASH_DISPATCH_H_
#define PHP_NOCTIL_INTERCEPT_HASH_DISPATCH_H_

#include <cstdint>

#include "php_noctil/intercept/recorder.h"

namespace php_noctil::intercept {

// The settings that must be on for a hooked call of each kind to be recorded on this route.
enum class HookClass : unsigned char { kSql, kHttpc, kSocket, kFile, kSession };

// True when the thread records and the bare name of this interpreter hash is hooked and its
// class's setting is on.
bool is_hooked_function(uint64_t interpreter_hash);

// The same over the record's dispatch_hash; false for a record without a full name.
bool is_hooked_call(core::CallRecord* record);

// Calls the recorder of the record's full name with the four operands (phase 1 also counts the
// call as profiled); a name without a row goes to record_internal_method. 0 for a record without a
// full name, else 1.
int dispatch_hooked_call(core::CallRecord* record, core::CallArgs* args, uint32_t count, int phase);

// record_user_method with the same operands while the thread records and
// noctil.profile_method_enabled is on. 0 for a record without a full name, else 1.
int method_step_gate(core::CallRecord* record, core::CallArgs* args, uint32_t count, int phase);

// True when the dispatch table has a row for this full-name hash (whether or not its class is on).
bool has_dispatch_row(uint64_t dispatch_hash);

// For diagnostics and tests: each name of the first gate with the interpreter hash the table holds
// for it, then each full name of the dispatch table with its dispatch hash (`dispatch` true).
using VisitHookName = void (*)(const char* name, size_t length, uint64_t hash, bool dispatch,
                               void* context);
void visit_hook_names(VisitHookName visit, void* context);

// The interpreter hash of a name string: the one it stores, or computed (without storing it) when
// it has none yet.
uint64_t interpreter_hash(const zend_string* name);

// The engine-hook route for one internal call: `run` runs the call itself. When the call's name
// passes the gates (or noctil.profile_internal_method_enabled is on) the call is recorded around
// `run`; otherwise only `run` is called.
using RunCall = void (*)(zend_execute_data* execute_data, zval* return_value);
void record_engine_call(zend_execute_data* execute_data, zval* return_value, RunCall run);

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_HASH_DISPATCH_H_
