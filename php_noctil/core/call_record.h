// php_noctil/core: the record of one intercepted call, and the small operations on interpreter
// values that the recorders share (argument handles, truth states, copies of arguments into
// parameter arrays, calling a library's own function for its last error).
//
// A CallRecord lives in the interceptor's stack frame for one call. The interceptor fills it with
// build_call_record (which sets every field), hands it to the recorder before (phase 1) and after
// (phase 0) the real call, and releases it with release_call_record after phase 0. The record holds
// one reference on each of its names, on `carry_value` and on `handle_arg`; its other pointers
// borrow. Nothing in it has a destructor, so it may live across calls back into the interpreter.
#ifndef PHP_NOCTIL_CORE_CALL_RECORD_H_
#define PHP_NOCTIL_CORE_CALL_RECORD_H_

#include <cstdint>

#include "php_noctil/core/php_headers.h"

namespace php_noctil::core {

struct CallRecord {
  // The called function's name as the interpreter stores it (case kept); null when the frame has
  // no function or the function has no name. One reference held.
  zend_string* function_name;
  // The class part of `full_name` when present and not empty; null for a plain function. One
  // reference held.
  zend_string* class_name;
  // The full name and its hash, made on the first call_full_name or call_dispatch_hash: most
  // recorders never read them, and a method's full name is a new text. Read them only through
  // those two. `full_name_cache` holds one reference; `is_method` is 1 for a method (a declaring
  // class or an object).
  zend_string* full_name_cache;
  uint64_t dispatch_hash_cache;
  uint32_t dispatch_hash_ready;
  uint32_t is_method;
  // The frame's $this when it holds an object, and that object; borrowed.
  zval* this_value;
  zend_object* object;
  // Identity of `object` while it lives: its handle in the interpreter's object store (never 0);
  // 0 without an object.
  int64_t object_id;
  // A value a recorder builds in phase 1 for its phase 0; IS_UNDEF when none. Owned.
  zval carry_value;
  // The argument whose handle call_arg_handle last returned, or a value a recorder stores with
  // set_call_handle; IS_UNDEF when none. Owned: it stays valid after the interceptor has freed
  // the argument array, which happens before phase 0.
  zval handle_arg;
  // 1 once a recorder has begun a step for this call in phase 1.
  uint32_t recorded;
  // The counter ms at which a recorder's phase 1 started the call's step, for a step whose timer
  // is shared with steps that the call itself may record before its phase 0 (0 when unused).
  int64_t start_counter_ms;
  // The call's return value, set by the interceptor before phase 0; borrowed.
  zval* return_value;
  // The exception the call left that was not pending before it, set by the interceptor with
  // `return_value`; borrowed. Null when the call threw nothing.
  zend_object* exception;
};

// The arguments of an intercepted call, read in place from its frame while the call's phase 1
// runs (positions from 0, values as passed: a reference stays that reference). No argument array
// is built unless a recorder asks for one (call_args_array); the interceptor releases it.
struct CallArgs {
  zend_execute_data* call;
  uint32_t count;
  // The argument array (as copy_call_args makes it) once call_args_array built it, else UNDEF.
  // Owned.
  zval array;
};

// Reads the frame of `call` (which may be null: no arguments).
inline void call_args_init(CallArgs* args, zend_execute_data* call) {
  args->call = call;
  args->count = call != nullptr && call->func != nullptr ? ZEND_CALL_NUM_ARGS(call) : 0;
  ZVAL_UNDEF(&args->array);
}

// The frame's slot of argument `index`, references not followed; a slot the call left unset reads
// as null (the interpreter's uninitialised value, never written). Null for null `args` or past the
// last argument.
inline zval* call_args_at(const CallArgs* args, uint32_t index) {
  if (args == nullptr || index >= args->count) return nullptr;
  zend_execute_data* call = args->call;
  const zend_function* function = call->func;
  zval* slot;
  if (function->type == ZEND_USER_FUNCTION && index >= function->op_array.num_args &&
      (function->common.fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) == 0) {
    // A user function's extra arguments sit after its compiled variables and temporaries (the
    // interpreter moves them there at the call; a trampoline's frame keeps them in place).
    slot = ZEND_CALL_VAR_NUM(call, function->op_array.last_var + function->op_array.T +
                                       (index - function->op_array.num_args));
  } else {
    slot = ZEND_CALL_ARG(call, index + 1);
  }
  return Z_TYPE_P(slot) != IS_UNDEF ? slot : &EG(uninitialized_zval);
}

// The arguments as an array, built on the first request and kept until call_args_release; null
// for null `args`.
zval* call_args_array(CallArgs* args);

// Frees the array that call_args_array built, if any.
inline void call_args_release(CallArgs* args) {
  zval_ptr_dtor(&args->array);
  ZVAL_UNDEF(&args->array);
}

// Fills every field of the record from the frame of the call. A null frame gives an empty record
// (null and zero fields, UNDEF values); a frame without a named function sets only `this_value`.
void build_call_record(CallRecord* record, zend_execute_data* execute_data);

// "Class::function" for a method (also for a call on an object, and with an empty class part
// when the class has no name), else the function name. Null exactly when `function_name` is: a
// record without it has nothing to record. The record keeps the text.
zend_string* call_full_name(CallRecord* record);

// dispatch_hash of the full name: the key of every hooked-call switch; 0 without a full name.
uint64_t call_dispatch_hash(CallRecord* record);

// Releases what the record owns (names, `carry_value`, `handle_arg`) and clears those fields.
void release_call_record(CallRecord* record);

// Makes `handle_arg` a counted reference to `value` (dereferenced); null clears it.
void set_call_handle(CallRecord* record, zval* value);

// The handle of argument `index` when that argument is an object (its handle) or a resource (its
// handle), which is then kept as `handle_arg`; 0 for no arguments, no such argument or any other
// kind, `handle_arg` untouched.
int64_t call_arg_handle(CallRecord* record, CallArgs* args, uint32_t index);

// Kinds of a value, references followed; `value` may be null.
int zval_is_false(const zval* value);         // 1 for false, else 0
int zval_bool_state(const zval* value);       // 1 true, 0 false, -1 anything else or null
int32_t zval_resource_id(const zval* value);  // a resource's handle, else 0
// "NULL", "FALSE", "TRUE", "LONG", "DOUBLE", "STRING", "ARRAY", "OBJECT", "RESOURCE",
// "REFERENCE", "CALLABLE", and "UNKNWON" for any other kind or null (references not followed).
const char* zval_type_name(const zval* value);

// Adds the elements of `source` at positions start, start+1, ... (all to the end when count <= 0,
// else `count` of them) to the array `target` under their own keys, sharing each value (one more
// reference). Nothing happens unless both are arrays.
void copy_array_range(zval* target, const zval* source, uint32_t start, int32_t count);

// Stores the element of `source` at position `value_pos` into the array `target`, sharing it,
// under a key read from the element at `key_pos`: a string gives that string key, an integer its
// low 32 bits (signed) as an integer key, anything else (or key_pos > value_pos) the key 0.
// Nothing is stored when there is no element at `value_pos`.
void copy_keyed_arg(zval* target, const zval* source, uint32_t key_pos, uint32_t value_pos);

// Sorts an array in place by key, keys kept: integers by value, strings by the interpreter's
// numeric-aware comparison, a string against an integer by its leading number when it starts with
// a character below ':' and has one, else as 0. `reverse` non-zero sorts descending.
void sort_array_numeric(zval* array, int reverse);

// Calls the function `name` (with `object`: its public method of that name) with `count`
// parameters and puts the result into `result`, which the caller destroys. Returns 1 when the
// call was made and gave a value, 0 otherwise: the function or method does not exist, an
// exception was already pending (nothing is called), or the call gave no value.
//
// The call leaves no trace in the script: an exception it raises is cleared; its warnings and
// notices reach neither the script's error handler nor the display, the log or error_get_last();
// and the extension's own recorders see profiling off while it runs (in_own_php_call() is true).
int call_php_function(const char* name, zend_object* object, zval* result, zval* params,
                      uint32_t count);

// Reads the property `name` of `object` as the script would (the object's class as scope, no
// notice for a missing one) into `result`, which the caller destroys, under the same rule as
// call_php_function: nothing is read while an exception is pending, and the read leaves no trace in
// the script (an exception it raises is cleared, its warnings are kept from the script). Returns 1
// when the read gave a value, else 0 with `result` UNDEF.
int read_php_property(zend_object* object, const char* name, zval* result);

// The value of the property `name` that the object's class declares (not static), read from the
// object's own slot: no handler of the class and no script code runs, nothing is raised. References
// are followed; null when the class declares no such property or the slot is unset.
const zval* declared_property(const zend_object* object, const char* name, size_t length);

// True while call_php_function runs a call on this thread: the engine hooks record nothing then.
bool in_own_php_call();

}  // namespace php_noctil::core

#endif  // PHP_NOCTIL_CORE_CALL_RECORD_H_
