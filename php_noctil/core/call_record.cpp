/*
 * Turns an interpreter frame into a call record, and reads or copies interpreter values for the
 * code that uses such records. Building a record only takes references to existing names; the
 * joined name and its hash are worked out on first request and cached in the record. Calls that
 * may run script code share one path: quiet saves and mutes the interpreter's error state, the
 * call runs under zend_try, restore puts the state back, and finish_quiet_read turns the outcome
 * into 1 or 0. That path works on the engine's globals, so each quiet needs exactly one restore.
 */
#include "php_noctil/core/call_record.h"

#include <cstring>

#include "php_noctil/core/engine_util.h"
#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/util.h"

extern "C" {
#include "zend_exceptions.h"
#include "zend_sort.h"
}

namespace php_noctil::core {

namespace {

// Takes the pointer by reference and nulls it, so releasing the same field twice does nothing the
// second time.
void release_string(zend_string*& text) {
  if (text != nullptr) zend_string_release(text);
  text = nullptr;
}

// UNDEF marks the slot as empty; destroying an UNDEF value does nothing, so this can be repeated.
void release_value(zval& value) {
  zval_ptr_dtor(&value);
  ZVAL_UNDEF(&value);
}

// Compares instead of subtracting: 1.5 - 1 cut to an int would be 0 and make the two look equal.
int three_way(double a, double b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// A string key against an integer key: by the string's leading number when it starts with a
// character below ':' (digits, sign, point, blank) and has one, else as 0.
int compare_string_to_integer(const zend_string* text, zend_long number) {
  // Against the integer 5, "12abc" counts as 12 and sorts after it, while "abc" counts as 0 and
  // sorts before it.
  zend_long as_long = 0;
  double as_double = 0;
  zend_uchar kind = 0;
  // Read as signed, a byte of 0x80 or more is negative and passes this test, but it starts no
  // number, so such a key still counts as 0. The `true` below accepts text after the number.
  if (ZSTR_LEN(text) > 0 && static_cast<signed char>(ZSTR_VAL(text)[0]) < ':') {
    kind = is_numeric_string_ex(ZSTR_VAL(text), ZSTR_LEN(text), &as_long, &as_double, true, nullptr,
                                nullptr);
  }
  if (kind == IS_LONG) return as_long < number ? -1 : (as_long > number ? 1 : 0);
  // Reached for keys such as "1.5" and for whole numbers too large for zend_long.
  if (kind == IS_DOUBLE) return three_way(as_double, static_cast<double>(number));
  return 0 < number ? -1 : (0 > number ? 1 : 0);
}

int compare_keys(Bucket* a, Bucket* b) {
  if (a->key == nullptr && b->key == nullptr) {
    // A bucket without a string key holds its integer key in `h`, which is unsigned; the cast
    // makes -1 sort before 0 and not after every positive key.
    const auto x = static_cast<zend_long>(a->h);
    const auto y = static_cast<zend_long>(b->h);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a->key != nullptr && b->key != nullptr) {
    // Numeric strings compare as numbers: "9.5" comes before "10.5", though byte order would put
    // it after.
    const int order = zendi_smart_strcmp(a->key, b->key);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  if (a->key != nullptr) return compare_string_to_integer(a->key, static_cast<zend_long>(b->h));
  // The helper wants the string first, so the operands are swapped and the sign turned back.
  return -compare_string_to_integer(b->key, static_cast<zend_long>(a->h));
}

int compare_keys_reversed(Bucket* a, Bucket* b) {
  return -compare_keys(a, b);
}

// The function or public method `name`, as a call by name would find it; null when absent.
zend_function* find_callable(const char* name, zend_object* object) {
  const size_t length = std::strlen(name);
  if (object == nullptr) {
    // The table is keyed by lower-case names; the _lc lookup lowers `name` first, so any case
    // finds the function.
    return static_cast<zend_function*>(zend_hash_str_find_ptr_lc(EG(function_table), name, length));
  }
  auto* method = static_cast<zend_function*>(
      zend_hash_str_find_ptr_lc(&object->ce->function_table, name, length));
  // Only methods in the class's table count: a class that answers unknown names through __call
  // gives null here.
  if (method == nullptr) return nullptr;
  if ((method->common.fn_flags & ZEND_ACC_PUBLIC) == 0) return nullptr;
  // An abstract method has no body to run.
  if ((method->common.fn_flags & ZEND_ACC_ABSTRACT) != 0) return nullptr;
  return method;
}

// What call_php_function changes around a call and puts back afterwards.
struct QuietState {
  bool profile_enabled;
  int error_reporting;
  zend_error_handling_t error_handling;
  // Moved here without a new reference, as are the two strings below; restore moves them back or
  // frees them.
  zval user_error_handler;
  int last_error_type;
  int last_error_lineno;
  zend_string* last_error_message;
  zend_string* last_error_file;
};

// Levels that stop the script: they are still reported as the interpreter reports them.
constexpr int kFatalLevels =
    E_ERROR | E_CORE_ERROR | E_COMPILE_ERROR | E_USER_ERROR | E_RECOVERABLE_ERROR | E_PARSE;

// Moves the script's error state into `saved` and leaves the globals empty, so an error raised
// during the call cannot free or overwrite what was saved.
void quiet(QuietState& saved) {
  saved.profile_enabled = NOCTIL_G(ext_profile_enabled);
  saved.error_reporting = EG(error_reporting);
  saved.error_handling = EG(error_handling);
  ZVAL_COPY_VALUE(&saved.user_error_handler, &EG(user_error_handler));
  saved.last_error_type = PG(last_error_type);
  saved.last_error_lineno = PG(last_error_lineno);
  saved.last_error_message = PG(last_error_message);
  saved.last_error_file = PG(last_error_file);

  NOCTIL_G(ext_profile_enabled) = false;
  // A counter and not a flag: a quiet call nested in another goes 1, 2, 1, 0 and stays marked
  // until the outermost one ends.
  NOCTIL_G(request).own_call_depth += 1;
  // Masking can only take levels away: a fatal level that the script had switched off stays off.
  EG(error_reporting) = saved.error_reporting & kFatalLevels;
  // In a throwing mode, warnings would become exceptions.
  EG(error_handling) = EH_NORMAL;
  // The mask above is not enough, since the engine calls a user handler whatever error_reporting
  // says.
  ZVAL_UNDEF(&EG(user_error_handler));
  PG(last_error_type) = 0;
  PG(last_error_lineno) = 0;
  PG(last_error_message) = nullptr;
  PG(last_error_file) = nullptr;
}

// `keep_last_error`: the call ended the script with a fatal error, which error_get_last() in the
// script's shutdown functions must see.
void restore(QuietState& saved, bool keep_last_error) {
  NOCTIL_G(ext_profile_enabled) = saved.profile_enabled;
  NOCTIL_G(request).own_call_depth -= 1;
  EG(error_reporting) = saved.error_reporting;
  EG(error_handling) = saved.error_handling;
  // A handler still set at this point was installed during the call; it is dropped in favour of
  // the script's own.
  if (Z_TYPE(EG(user_error_handler)) != IS_UNDEF) zval_ptr_dtor(&EG(user_error_handler));
  ZVAL_COPY_VALUE(&EG(user_error_handler), &saved.user_error_handler);
  // The fatal error stays in PG, so the older error that was saved has no place to return to and
  // its strings are freed.
  if (keep_last_error) {
    if (saved.last_error_message != nullptr) zend_string_release(saved.last_error_message);
    if (saved.last_error_file != nullptr) zend_string_release(saved.last_error_file);
    return;
  }
  // Strings left by an error during the call are freed before the saved pointers overwrite them,
  // or they would leak.
  if (PG(last_error_message) != nullptr) zend_string_release(PG(last_error_message));
  if (PG(last_error_file) != nullptr) zend_string_release(PG(last_error_file));
  PG(last_error_type) = saved.last_error_type;
  PG(last_error_lineno) = saved.last_error_lineno;
  PG(last_error_message) = saved.last_error_message;
  PG(last_error_file) = saved.last_error_file;
}

// Runs `read` (a call into the interpreter) with the script's error handling and this
// extension's recorders out of the way, and puts both back afterwards. A fatal error inside it
// still ends the script, as the interpreter ends it.
template <class Read>
void run_quietly(Read&& read) {
  QuietState saved;
  quiet(saved);
  bool bailed_out = false;
  // A fatal error jumps out with longjmp. Without this catch it would skip restore, and the
  // script's shutdown functions would run with no error handler and with the call depth still
  // raised.
  zend_try {
    read();
  }
  zend_catch {
    bailed_out = true;
  }
  zend_end_try();
  restore(saved, bailed_out);
  // Continues the jump only once the globals are back; nothing after run_quietly in the caller
  // runs then.
  if (bailed_out) zend_bailout();
}

// The result of a quiet read: an exception the read raised is cleared and counts as no value.
int finish_quiet_read(zval* result, bool succeeded) {
  // The callers refuse to start with an exception pending, so one found here was raised by the
  // read itself and clearing it loses nothing of the script's.
  if (EG(exception) != nullptr) {
    zend_clear_exception();
    zval_ptr_dtor(result);
    ZVAL_UNDEF(result);
    return 0;
  }
  // A PHP null counts as a value and gives 1; only UNDEF means that there was none.
  return succeeded && Z_TYPE_P(result) != IS_UNDEF ? 1 : 0;
}

}  // namespace

void build_call_record(CallRecord* record, zend_execute_data* execute_data) {
  // Field by field: a memset of the whole record compiles to a string store, whose start-up cost
  // on some processors is that of all the stores below together.
  record->function_name = nullptr;
  record->class_name = nullptr;
  record->full_name_cache = nullptr;
  record->dispatch_hash_cache = 0;
  record->dispatch_hash_ready = 0;
  record->is_method = 0;
  record->this_value = nullptr;
  record->object = nullptr;
  record->object_id = 0;
  ZVAL_UNDEF(&record->carry_value);
  ZVAL_UNDEF(&record->handle_arg);
  record->recorded = 0;
  record->start_counter_ms = 0;
  record->return_value = nullptr;
  record->exception = nullptr;
  // Every owned field is already null or UNDEF here, so a record from this or the next early
  // return can be released like a full one.
  if (execute_data == nullptr) return;
  zend_object* object = nullptr;
  // In a static method call this slot holds no object, so the type is checked before it is read as
  // one.
  if (Z_TYPE(execute_data->This) == IS_OBJECT) {
    record->this_value = &execute_data->This;
    object = Z_OBJ(execute_data->This);
  }
  const zend_function* function = execute_data->func;
  // Top-level script code runs in a frame whose function has no name.
  if (function == nullptr || function->common.function_name == nullptr) return;
  zend_string* name = function->common.function_name;
  record->function_name = zend_string_copy(name);

  // The class part: the declaring class when there is one, else the class the object reports.
  zend_string* class_name = nullptr;
  // The declaring class wins over the object's: a method inherited from Base and called on a Child
  // object is recorded under Base.
  if (function->common.scope != nullptr) {
    class_name = zend_string_copy(function->common.scope->name);
    record->is_method = 1;
  } else if (object != nullptr) {
    // Either way one reference is held: the standard case takes the class name directly, and a
    // custom handler returns a string that the caller owns.
    class_name = object->handlers->get_class_name == zend_std_get_class_name
                     ? zend_string_copy(object->ce->name)
                     : object->handlers->get_class_name(object);
    record->is_method = 1;
  }
  if (object != nullptr) {
    record->object = object;
    record->object_id = static_cast<int64_t>(object->handle);
  }
  // An empty class name is dropped but is_method stays 1, so the full name becomes "::name" and
  // not the plain function name.
  if (class_name != nullptr && ZSTR_LEN(class_name) == 0) release_string(class_name);
  record->class_name = class_name;
}

zend_string* call_full_name(CallRecord* record) {
  // Covers both the cached text and a record without a function name, for which the cache stays
  // null.
  if (record->full_name_cache != nullptr || record->function_name == nullptr) {
    return record->full_name_cache;
  }
  const zend_string* name = record->function_name;
  const zend_string* class_name = record->class_name;
  if (record->is_method == 0) {
    record->full_name_cache = zend_string_copy(record->function_name);
  } else if (class_name != nullptr) {
    // Class Foo and function bar give "Foo::bar", a new string whose single reference belongs to
    // the record.
    record->full_name_cache = zend_string_concat3(ZSTR_VAL(class_name), ZSTR_LEN(class_name),
                                                  "::", 2, ZSTR_VAL(name), ZSTR_LEN(name));
  } else {
    record->full_name_cache = zend_string_concat2("::", 2, ZSTR_VAL(name), ZSTR_LEN(name));
  }
  return record->full_name_cache;
}

uint64_t call_dispatch_hash(CallRecord* record) {
  // A separate flag marks the hash as done because 0 is itself a possible result, so it cannot
  // mean "not computed yet".
  if (record->dispatch_hash_ready == 0) {
    const zend_string* full = call_full_name(record);
    record->dispatch_hash_cache =
        full != nullptr ? dispatch_hash(ZSTR_VAL(full), ZSTR_LEN(full)) : 0;
    record->dispatch_hash_ready = 1;
  }
  return record->dispatch_hash_cache;
}

// Touches only what the record owns; this_value, object, return_value and exception are borrowed
// and stay as they are.
void release_call_record(CallRecord* record) {
  release_string(record->function_name);
  release_string(record->class_name);
  release_string(record->full_name_cache);
  record->dispatch_hash_ready = 0;
  release_value(record->carry_value);
  release_value(record->handle_arg);
}

void set_call_handle(CallRecord* record, zval* value) {
  release_value(record->handle_arg);
  // Copies the value behind a reference, so a later assignment to the script's variable does not
  // change what is kept here.
  if (value != nullptr) ZVAL_COPY_DEREF(&record->handle_arg, value);
}

zval* call_args_array(CallArgs* args) {
  if (args == nullptr) return nullptr;
  // UNDEF means "not built yet", so later requests return the same array. The result points into
  // `args` and is good only until call_args_release.
  if (Z_TYPE(args->array) == IS_UNDEF) copy_call_args(args->call, &args->array);
  return &args->array;
}

int64_t call_arg_handle(CallRecord* record, CallArgs* args, uint32_t index) {
  zval* arg = call_args_at(args, index);
  if (arg == nullptr) return 0;
  // An argument passed by reference must be followed first, or its type would read as IS_REFERENCE
  // and give 0.
  ZVAL_DEREF(arg);
  int64_t handle = 0;
  if (Z_TYPE_P(arg) == IS_OBJECT) {
    // Objects and resources are numbered separately, so object 3 and resource 3 both give 3; the
    // kind has to be told from handle_arg.
    handle = static_cast<int64_t>(Z_OBJ_HANDLE_P(arg));
  } else if (Z_TYPE_P(arg) == IS_RESOURCE) {
    handle = static_cast<int64_t>(Z_RES_HANDLE_P(arg));
  } else {
    return 0;
  }
  set_call_handle(record, arg);
  return handle;
}

int zval_is_false(const zval* value) {
  if (value == nullptr) return 0;
  // Moves only the local pointer; the caller's value is untouched.
  ZVAL_DEREF(value);
  return Z_TYPE_P(value) == IS_FALSE ? 1 : 0;
}

// Tests the type and not truthiness: the integer 0 gives -1, not 0.
int zval_bool_state(const zval* value) {
  if (value == nullptr) return -1;
  ZVAL_DEREF(value);
  if (Z_TYPE_P(value) == IS_TRUE) return 1;
  if (Z_TYPE_P(value) == IS_FALSE) return 0;
  return -1;
}

int32_t zval_resource_id(const zval* value) {
  if (value == nullptr) return 0;
  ZVAL_DEREF(value);
  if (Z_TYPE_P(value) != IS_RESOURCE) return 0;
  return static_cast<int32_t>(Z_RES_HANDLE_P(value));
}

const char* zval_type_name(const zval* value) {
  if (value == nullptr) return "UNKNWON";
  switch (Z_TYPE_P(value)) {
    case IS_NULL:
      return "NULL";
    case IS_FALSE:
      return "FALSE";
    case IS_TRUE:
      return "TRUE";
    case IS_LONG:
      return "LONG";
    case IS_DOUBLE:
      return "DOUBLE";
    case IS_STRING:
      return "STRING";
    case IS_ARRAY:
      return "ARRAY";
    case IS_OBJECT:
      return "OBJECT";
    case IS_RESOURCE:
      return "RESOURCE";
    case IS_REFERENCE:
      return "REFERENCE";
    case IS_CALLABLE:
      return "CALLABLE";
    // UNDEF ends up here and gets the same text as a null pointer. The names are literals, so
    // callers must not free them.
    default:
      return "UNKNWON";
  }
}

void copy_array_range(zval* target, const zval* source, uint32_t start, int32_t count) {
  if (target == nullptr || source == nullptr || Z_TYPE_P(target) != IS_ARRAY ||
      Z_TYPE_P(source) != IS_ARRAY) {
    return;
  }
  // Arrays are shared until written; without a separate copy, the writes below would show in every
  // other holder of this one.
  SEPARATE_ARRAY(target);
  // Worked in 64 bits so that start + count cannot wrap. Start 1 and count 2 give end 3, which
  // copies positions 1 and 2.
  const uint64_t end = count > 0 ? uint64_t{start} + static_cast<uint64_t>(count) : UINT64_MAX;
  uint64_t position = 0;
  zend_ulong index;
  zend_string* key;
  zval* element;
  ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(source), index, key, element) {
    // Positions count the elements met, not their keys: in an array with keys 5 and 9, key 9 is at
    // position 1.
    if (position >= end) break;
    if (position++ < start) continue;
    // The target takes over one reference on insertion, so it is added first; values that are not
    // counted are skipped.
    Z_TRY_ADDREF_P(element);
    if (key != nullptr) {
      zend_hash_update(Z_ARRVAL_P(target), key, element);
    } else {
      zend_hash_index_update(Z_ARRVAL_P(target), index, element);
    }
  }
  ZEND_HASH_FOREACH_END();
}

void copy_keyed_arg(zval* target, const zval* source, uint32_t key_pos, uint32_t value_pos) {
  if (target == nullptr || source == nullptr || Z_TYPE_P(target) != IS_ARRAY ||
      Z_TYPE_P(source) != IS_ARRAY) {
    return;
  }
  SEPARATE_ARRAY(target);
  zend_string* string_key = nullptr;
  zend_long integer_key = 0;
  uint32_t position = 0;
  zval* element;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(source), element) {
    if (position == key_pos) {
      const zval* key = element;
      ZVAL_DEREF(key);
      if (Z_TYPE_P(key) == IS_LONG) {
        // Keeps the low 32 bits as a signed number: 4294967297 becomes 1 and 4294967295 becomes
        // -1.
        integer_key = static_cast<int32_t>(static_cast<uint32_t>(Z_LVAL_P(key)));
      } else if (Z_TYPE_P(key) == IS_STRING) {
        string_key = Z_STR_P(key);
      }
    }
    // Not an else branch: when both positions are equal, the same element serves as key and value.
    if (position == value_pos) {
      Z_TRY_ADDREF_P(element);
      if (string_key != nullptr) {
        zend_hash_update(Z_ARRVAL_P(target), string_key, element);
      } else {
        zend_hash_index_update(Z_ARRVAL_P(target), integer_key, element);
      }
      return;
    }
    ++position;
  }
  ZEND_HASH_FOREACH_END();
}

void sort_array_numeric(zval* array, int reverse) {
  if (array == nullptr || Z_TYPE_P(array) != IS_ARRAY) return;
  SEPARATE_ARRAY(array);
  // The last argument turns renumbering off; with it on, the keys just sorted by would be replaced
  // by 0, 1, 2 and so on.
  zend_hash_sort_ex(Z_ARRVAL_P(array), zend_sort, reverse ? compare_keys_reversed : compare_keys,
                    false);
}

int call_php_function(const char* name, zend_object* object, zval* result, zval* params,
                      uint32_t count) {
  if (result == nullptr) return 0;
  // Set before any return, so the caller can destroy `result` on every path.
  ZVAL_UNDEF(result);
  if (name == nullptr || EG(exception) != nullptr) return 0;
  zend_function* function = find_callable(name, object);
  if (function == nullptr) return 0;

  zend_fcall_info call{};
  call.size = sizeof(call);
  // No name is needed: the cache below already carries the resolved function, so the engine does
  // not look it up again.
  ZVAL_UNDEF(&call.function_name);
  call.object = object;
  call.retval = result;
  call.param_count = count > 0 ? count : 0;
  call.params = count > 0 ? params : nullptr;
  call.named_params = nullptr;
  zend_fcall_info_cache cache{};
  cache.function_handler = function;
  cache.object = object;
  // The called class is the object's own, so static:: inside an inherited method resolves to it,
  // while calling_scope stays the declaring class.
  cache.called_scope = object != nullptr ? object->ce : function->common.scope;
  cache.calling_scope = function->common.scope;

  zend_result called = FAILURE;
  run_quietly([&] { called = zend_call_function(&call, &cache); });
  return finish_quiet_read(result, called == SUCCESS);
}

int read_php_property(zend_object* object, const char* name, zval* result) {
  if (result == nullptr) return 0;
  ZVAL_UNDEF(result);
  if (object == nullptr || name == nullptr || EG(exception) != nullptr) return 0;
  // Storage the engine may use for a value made on the fly, such as the result of __get.
  zval slot;
  ZVAL_UNDEF(&slot);
  run_quietly([&] {
    zval* value = zend_read_property(object->ce, object, name, std::strlen(name), true, &slot);
    // The value may lie in `slot` or in the object, so `result` takes its own reference before
    // `slot` is destroyed.
    if (value != nullptr && Z_TYPE_P(value) != IS_UNDEF && EG(exception) == nullptr) {
      ZVAL_COPY_DEREF(result, value);
    }
  });
  zval_ptr_dtor(&slot);
  return finish_quiet_read(result, true);
}

const zval* declared_property(const zend_object* object, const char* name, size_t length) {
  if (object == nullptr) return nullptr;
  const auto* info = static_cast<const zend_property_info*>(
      zend_hash_str_find_ptr(&object->ce->properties_info, name, length));
  // A static property's offset does not refer to a slot of the object, so reading it there would
  // hit the wrong memory.
  if (info == nullptr || (info->flags & ZEND_ACC_STATIC) != 0) return nullptr;
#ifdef ZEND_ACC_VIRTUAL
  // A virtual property has no stored slot. The test is compiled only where the interpreter defines
  // the flag.
  if ((info->flags & ZEND_ACC_VIRTUAL) != 0) return nullptr;
#endif
  const zval* value = OBJ_PROP(object, info->offset);
  ZVAL_DEREF(value);
  // UNDEF also covers a typed property not yet initialised. The pointer returned is borrowed from
  // the object.
  return Z_TYPE_P(value) != IS_UNDEF ? value : nullptr;
}

// Also true while read_php_property runs, since it goes through run_quietly too.
bool in_own_php_call() {
  return NOCTIL_G(request).own_call_depth > 0;
}

}  // namespace php_noctil::core
