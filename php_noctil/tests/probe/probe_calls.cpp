// Test-only PHP functions over the call record, the value texts and the value helpers, so that
// .phpt files can drive them with real interpreter values.
#include <time.h>

#include <cstring>
#include <initializer_list>

#include "php_noctil/core/call_record.h"
#include "php_noctil/core/engine_util.h"
#include "php_noctil/core/mtrace.h"
#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/value_text.h"
#include "php_noctil/tests/probe/probe.h"

namespace {

namespace core = php_noctil::core;

// The frame `depth` calls out from the probe's own (0: the probe function itself).
zend_execute_data* CallerFrame(zend_execute_data* frame, zend_long depth) {
  while (frame != nullptr && depth-- > 0) frame = frame->prev_execute_data;
  return frame;
}

void ReturnText(zval* return_value, smart_str* text) {
  smart_str_0(text);
  if (text->s == nullptr) {
    RETVAL_EMPTY_STRING();
  } else {
    RETVAL_STR(text->s);
  }
}

// noctil_probe_call_record(int depth = 1): the record of the frame `depth` calls out, as
// [function_name, class_name, full_name, dispatch_hash as 16 hex digits, object_id, object set,
// this set]; names are null when absent.
PHP_FUNCTION(noctil_probe_call_record) {
  zend_long depth = 1;
  ZEND_PARSE_PARAMETERS_START(0, 1)
  Z_PARAM_OPTIONAL
  Z_PARAM_LONG(depth)
  ZEND_PARSE_PARAMETERS_END();
  core::CallRecord record;
  std::memset(&record, 0, sizeof(record));
  core::build_call_record(&record, CallerFrame(execute_data, depth));
  array_init(return_value);
  for (zend_string* name :
       {record.function_name, record.class_name, core::call_full_name(&record)}) {
    if (name == nullptr) {
      add_next_index_null(return_value);
    } else {
      add_next_index_str(return_value, zend_string_copy(name));
    }
  }
  char hex[17];
  core::format_hex16(core::call_dispatch_hash(&record), hex);
  add_next_index_string(return_value, hex);
  add_next_index_long(return_value, record.object_id);
  add_next_index_bool(return_value, record.object != nullptr);
  add_next_index_bool(return_value, record.this_value != nullptr);
  core::release_call_record(&record);
}

// noctil_probe_call_record_ns(int n): nanoseconds per build_call_record, full name and its hash
// (what a recorder that reads them pays) and release of the caller's frame, over n rounds.
PHP_FUNCTION(noctil_probe_call_record_ns) {
  zend_long rounds = 0;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_LONG(rounds)
  ZEND_PARSE_PARAMETERS_END();
  zend_execute_data* caller = CallerFrame(execute_data, 1);
  timespec start{}, end{};
  uint64_t keep = 0;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (zend_long i = 0; i < rounds; ++i) {
    core::CallRecord record;
    std::memset(&record, 0, sizeof(record));
    core::build_call_record(&record, caller);
    keep += core::call_dispatch_hash(&record);
    core::release_call_record(&record);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double ns = (end.tv_sec - start.tv_sec) * 1e9 + (end.tv_nsec - start.tv_nsec);
  RETURN_DOUBLE(rounds > 0 && keep != 1 ? ns / static_cast<double>(rounds) : 0.0);
}

// noctil_probe_value_text(mixed value, string form = "full", int limit = 256, int room = 65535,
// int count = 20, bool mask = false): forms "full" (append_value_text), "limited"
// (append_value_text_limited), "array" (append_array_values) and "range"
// (append_array_values_range).
PHP_FUNCTION(noctil_probe_value_text) {
  zval* value = nullptr;
  char* form = const_cast<char*>("full");
  size_t form_len = 4;
  zend_long limit = 256, room = static_cast<zend_long>(core::kValueTextRoom), count = 20;
  bool mask = false;
  ZEND_PARSE_PARAMETERS_START(1, 6)
  Z_PARAM_ZVAL(value)
  Z_PARAM_OPTIONAL
  Z_PARAM_STRING(form, form_len)
  Z_PARAM_LONG(limit)
  Z_PARAM_LONG(room)
  Z_PARAM_LONG(count)
  Z_PARAM_BOOL(mask)
  ZEND_PARSE_PARAMETERS_END();
  (void)form_len;
  const core::ValueTextBound bound{static_cast<size_t>(room), mask};
  smart_str text = {};
  const zval* plain = value;
  ZVAL_DEREF(plain);
  const zend_array* array = Z_TYPE_P(plain) == IS_ARRAY ? Z_ARRVAL_P(plain) : nullptr;
  if (std::strcmp(form, "limited") == 0) {
    core::append_value_text_limited(&text, value, static_cast<size_t>(limit), bound);
  } else if (std::strcmp(form, "array") == 0) {
    core::append_array_values(&text, array, bound);
  } else if (std::strcmp(form, "range") == 0) {
    core::append_array_values_range(&text, array, static_cast<uint32_t>(count),
                                    static_cast<size_t>(limit), bound);
  } else {
    core::append_value_text(&text, value, bound);
  }
  ReturnText(return_value, &text);
}

// noctil_probe_kinds(mixed value, bool first_element = false): [zval_is_false, zval_bool_state,
// zval_resource_id, zval_type_name] of the value, or of the first element of the array `value`
// as it is stored there (a reference stays one).
PHP_FUNCTION(noctil_probe_kinds) {
  zval* value = nullptr;
  bool first_element = false;
  ZEND_PARSE_PARAMETERS_START(1, 2)
  Z_PARAM_ZVAL(value)
  Z_PARAM_OPTIONAL
  Z_PARAM_BOOL(first_element)
  ZEND_PARSE_PARAMETERS_END();
  if (first_element) {
    value = Z_TYPE_P(value) == IS_ARRAY ? zend_hash_index_find(Z_ARRVAL_P(value), 0) : nullptr;
  }
  array_init(return_value);
  add_next_index_long(return_value, core::zval_is_false(value));
  add_next_index_long(return_value, core::zval_bool_state(value));
  add_next_index_long(return_value, core::zval_resource_id(value));
  add_next_index_string(return_value, core::zval_type_name(value));
}

// noctil_probe_append(string which, int number, ?string inner, ?string text): one appender.
PHP_FUNCTION(noctil_probe_append) {
  char* which = nullptr;
  size_t which_len = 0;
  zend_long number = 0;
  char* inner = nullptr;
  size_t inner_len = 0;
  char* text = nullptr;
  size_t text_len = 0;
  ZEND_PARSE_PARAMETERS_START(4, 4)
  Z_PARAM_STRING(which, which_len)
  Z_PARAM_LONG(number)
  Z_PARAM_STRING_OR_NULL(inner, inner_len)
  Z_PARAM_STRING_OR_NULL(text, text_len)
  ZEND_PARSE_PARAMETERS_END();
  (void)which_len;
  (void)inner_len;
  (void)text_len;
  smart_str out = {};
  const auto n = static_cast<int32_t>(number);
  if (std::strcmp(which, "text_number") == 0) core::append_text_number(&out, n, text);
  if (std::strcmp(which, "text_paren") == 0) core::append_text_paren(&out, inner, text);
  if (std::strcmp(which, "number_colon") == 0) core::append_number_colon(&out, n, text);
  if (std::strcmp(which, "text_colon") == 0) core::append_text_colon(&out, inner, text);
  if (std::strcmp(which, "text_colon_space") == 0) {
    core::append_text_colon_space(&out, inner, text);
  }
  ReturnText(return_value, &out);
}

// noctil_probe_copy(array target, array source, string how, int a, int b): the target after
// copy_array_range (how "range", start a, count b) or copy_keyed_arg (how "keyed", key position
// a, value position b).
PHP_FUNCTION(noctil_probe_copy) {
  zval* target = nullptr;
  zval* source = nullptr;
  char* how = nullptr;
  size_t how_len = 0;
  zend_long a = 0, b = 0;
  ZEND_PARSE_PARAMETERS_START(5, 5)
  Z_PARAM_ARRAY(target)
  Z_PARAM_ARRAY(source)
  Z_PARAM_STRING(how, how_len)
  Z_PARAM_LONG(a)
  Z_PARAM_LONG(b)
  ZEND_PARSE_PARAMETERS_END();
  (void)how_len;
  ZVAL_COPY(return_value, target);
  if (std::strcmp(how, "range") == 0) {
    core::copy_array_range(return_value, source, static_cast<uint32_t>(a), static_cast<int32_t>(b));
  } else {
    core::copy_keyed_arg(return_value, source, static_cast<uint32_t>(a), static_cast<uint32_t>(b));
  }
}

// noctil_probe_sort(array value, bool reverse = false): the array after sort_array_numeric.
PHP_FUNCTION(noctil_probe_sort) {
  zval* value = nullptr;
  bool reverse = false;
  ZEND_PARSE_PARAMETERS_START(1, 2)
  Z_PARAM_ARRAY(value)
  Z_PARAM_OPTIONAL
  Z_PARAM_BOOL(reverse)
  ZEND_PARSE_PARAMETERS_END();
  ZVAL_COPY(return_value, value);
  core::sort_array_numeric(return_value, reverse ? 1 : 0);
}

// noctil_probe_call(string name, ?object object, array args, bool throw_first = false):
// [call_php_function's result, the call's result or null]. With throw_first an exception is
// pending when the call is asked for; it then reaches the script.
PHP_FUNCTION(noctil_probe_call) {
  char* name = nullptr;
  size_t name_len = 0;
  zend_object* object = nullptr;
  HashTable* args = nullptr;
  bool throw_first = false;
  ZEND_PARSE_PARAMETERS_START(3, 4)
  Z_PARAM_STRING(name, name_len)
  Z_PARAM_OBJ_OR_NULL(object)
  Z_PARAM_ARRAY_HT(args)
  Z_PARAM_OPTIONAL
  Z_PARAM_BOOL(throw_first)
  ZEND_PARSE_PARAMETERS_END();
  (void)name_len;
  if (throw_first) zend_throw_exception(zend_ce_exception, "pending", 0);
  const uint32_t count = zend_hash_num_elements(args);
  zval* params = count > 0 ? static_cast<zval*>(safe_emalloc(count, sizeof(zval), 0)) : nullptr;
  uint32_t i = 0;
  zval* arg;
  ZEND_HASH_FOREACH_VAL(args, arg) {
    ZVAL_COPY(&params[i++], arg);
  }
  ZEND_HASH_FOREACH_END();
  zval result;
  const int made = core::call_php_function(name, object, &result, params, count);
  for (i = 0; i < count; ++i) zval_ptr_dtor(&params[i]);
  if (params != nullptr) efree(params);
  array_init(return_value);
  add_next_index_long(return_value, made);
  if (Z_TYPE(result) == IS_UNDEF) {
    add_next_index_null(return_value);
  } else {
    add_next_index_zval(return_value, &result);
  }
}

// noctil_probe_in_own_call(): whether call_php_function is running a call on this thread.
PHP_FUNCTION(noctil_probe_in_own_call) {
  ZEND_PARSE_PARAMETERS_NONE();
  RETURN_BOOL(core::in_own_php_call());
}

// noctil_probe_call_args(...): copy_call_args of the caller's frame; its own arguments are
// ignored, so that an internal function can call it back.
PHP_FUNCTION(noctil_probe_call_args) {
  core::copy_call_args(CallerFrame(execute_data, 1), return_value);
}

// noctil_probe_call_args_in_place(...): the caller's arguments as the recorders read them, slot by
// slot in place (call_args_at), into an array of the same form as noctil_probe_call_args gives.
PHP_FUNCTION(noctil_probe_call_args_in_place) {
  core::CallArgs args;
  core::call_args_init(&args, CallerFrame(execute_data, 1));
  array_init(return_value);
  for (uint32_t i = 0; i < args.count; ++i) {
    zval* slot = core::call_args_at(&args, i);
    Z_TRY_ADDREF_P(slot);
    add_next_index_zval(return_value, slot);
  }
  if (core::call_args_at(&args, args.count) != nullptr) add_next_index_string(return_value, "past");
  core::call_args_release(&args);
}

// noctil_probe_trace_headers(): builds the outgoing trace headers as an HTTP call does and
// returns [the lines, mtid, mdepth, caller_txid, caller_step_id, span_id, pcode].
PHP_FUNCTION(noctil_probe_trace_headers) {
  ZEND_PARSE_PARAMETERS_NONE();
  mtrace_build_headers();
  array_init(return_value);
  zval lines;
  array_init(&lines);
  mtrace_header_lines(&lines);
  add_next_index_zval(return_value, &lines);
  const core::RequestRecord& r = NOCTIL_G(request).record;
  for (const int64_t number :
       {r.mtid, int64_t{r.mdepth}, r.caller_txid, r.caller_step_id, r.span_id, NOCTIL_G(pcode)}) {
    add_next_index_long(return_value, number);
  }
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_probe_optional, 0, 0, 0)
ZEND_ARG_INFO(0, a)
ZEND_ARG_INFO(0, b)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_probe_one, 0, 0, 1)
ZEND_ARG_INFO(0, value)
ZEND_ARG_INFO(0, b)
ZEND_ARG_INFO(0, c)
ZEND_ARG_INFO(0, d)
ZEND_ARG_INFO(0, e)
ZEND_ARG_INFO(0, f)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_probe_three, 0, 0, 3)
ZEND_ARG_INFO(0, a)
ZEND_ARG_INFO(0, b)
ZEND_ARG_INFO(0, c)
ZEND_ARG_INFO(0, d)
ZEND_ARG_INFO(0, e)
ZEND_END_ARG_INFO()

const zend_function_entry kProbeCallFunctions[] = {
    PHP_FE(noctil_probe_call_record, arginfo_probe_optional) PHP_FE(noctil_probe_call_record_ns,
                                                                    arginfo_probe_one)
        PHP_FE(noctil_probe_value_text, arginfo_probe_one) PHP_FE(
            noctil_probe_kinds, arginfo_probe_one) PHP_FE(noctil_probe_append, arginfo_probe_three)
            PHP_FE(noctil_probe_copy, arginfo_probe_three) PHP_FE(
                noctil_probe_sort, arginfo_probe_one) PHP_FE(noctil_probe_call, arginfo_probe_three)
                PHP_FE(noctil_probe_in_own_call, arginfo_probe_optional)
                    PHP_FE(noctil_probe_call_args, arginfo_probe_optional)
                        PHP_FE(noctil_probe_call_args_in_place, arginfo_probe_optional)
                            PHP_FE(noctil_probe_trace_headers, arginfo_probe_optional) PHP_FE_END};

}  // namespace

namespace php_noctil {

const zend_function_entry* ProbeCallFunctions() {
  return kProbeCallFunctions;
}

}  // namespace php_noctil
