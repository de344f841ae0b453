#include "php_noctil/core/engine_util.h"

extern "C" {
#include "zend_builtin_functions.h"
#include "zend_generators.h"
}

namespace php_noctil::core {

namespace {

bool is_user_code(const zend_execute_data* frame) {
  return frame != nullptr && frame->func != nullptr && ZEND_USER_CODE(frame->func->common.type);
}

// An internal frame entered from user code that is not at a call or include (an engine handler
// run on the script's behalf) stands for its caller, as in the engine's own backtrace.
bool is_internal_handler(const zend_execute_data* frame) {
  const zend_execute_data* prev = frame->prev_execute_data;
  if (is_user_code(frame) || !is_user_code(prev) || prev->opline == nullptr) return false;
  const zend_uchar opcode = prev->opline->opcode;
  return opcode != ZEND_DO_FCALL && opcode != ZEND_DO_ICALL && opcode != ZEND_DO_UCALL &&
         opcode != ZEND_DO_FCALL_BY_NAME && opcode != ZEND_INCLUDE_OR_EVAL;
}

void append_location(smart_str* out, zend_string* file, zend_long line) {
  smart_str_appends(out, " called at [");
  smart_str_append(out, file);
  smart_str_appendc(out, ':');
  smart_str_append_long(out, line);
  smart_str_appends(out, "]\n");
}

zval* find(zend_array* frame, const char* key) {
  return zend_hash_str_find(frame, key, strlen(key));
}

}  // namespace

void build_call_stack_text(const char* fallback_name, smart_str* out) {
  zend_execute_data* current = EG(current_execute_data);
  if (current == nullptr) return;
  // A generator's placeholder frame stands for the frame that runs the generator.
  current = zend_generator_check_placeholder_frame(current);
  if (is_internal_handler(current)) current = current->prev_execute_data;

  // First step: no callee; the fallback name and the innermost frame's own place.
  if (fallback_name != nullptr) {
    smart_str_appends(out, fallback_name);
    smart_str_appends(out, "()");
  }
  if (is_user_code(current) && current->opline != nullptr) {
    const zend_op* opline = current->opline;
    if (current == EG(current_execute_data) && EG(exception) != nullptr &&
        EG(opline_before_exception) != nullptr) {
      opline = EG(opline_before_exception);
    }
    append_location(out, current->func->op_array.filename, opline->lineno);
  }

  // Every later step pairs a callee with the place it was called from, as the engine's backtrace
  // lists them.
  zval trace;
  zend_fetch_debug_backtrace(&trace, 0, DEBUG_BACKTRACE_IGNORE_ARGS, 0);
  if (Z_TYPE(trace) != IS_ARRAY) {
    zval_ptr_dtor(&trace);
    return;
  }
  zval* entry;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL(trace), entry) {
    if (Z_TYPE_P(entry) != IS_ARRAY) continue;
    zend_array* frame = Z_ARRVAL_P(entry);
    zval* function = find(frame, "function");
    if (function != nullptr && Z_TYPE_P(function) == IS_STRING) {
      zval* klass = find(frame, "class");
      zval* type = find(frame, "type");
      if (klass != nullptr && Z_TYPE_P(klass) == IS_STRING) {
        smart_str_append(out, Z_STR_P(klass));
        if (type != nullptr && Z_TYPE_P(type) == IS_STRING) smart_str_append(out, Z_STR_P(type));
      }
      smart_str_append(out, Z_STR_P(function));
      smart_str_appends(out, "()");
    }
    zval* file = find(frame, "file");
    zval* line = find(frame, "line");
    if (file != nullptr && Z_TYPE_P(file) == IS_STRING) {
      append_location(out, Z_STR_P(file),
                      line != nullptr && Z_TYPE_P(line) == IS_LONG ? Z_LVAL_P(line) : 0);
    }
  }
  ZEND_HASH_FOREACH_END();
  zval_ptr_dtor(&trace);
}

void copy_call_args(zend_execute_data* call, zval* out) {
  const uint32_t count = call != nullptr && call->func != nullptr ? ZEND_CALL_NUM_ARGS(call) : 0;
  array_init_size(out, count);
  if (count == 0) return;
  zend_hash_real_init_packed(Z_ARRVAL_P(out));
  uint32_t i = 0;
  zval* p = ZEND_CALL_ARG(call, 1);
  ZEND_HASH_FILL_PACKED(Z_ARRVAL_P(out)) {
    if (call->func->type == ZEND_USER_FUNCTION &&
        (call->func->common.fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) == 0) {
      // Declared arguments sit in the frame's argument slots; extra ones after the compiled
      // variables and temporaries (a trampoline's frame keeps them all in place).
      const uint32_t declared =
          count < call->func->op_array.num_args ? count : call->func->op_array.num_args;
      for (; i < declared; ++i, ++p) {
        zval* value = p;
        if (Z_TYPE_INFO_P(value) != IS_UNDEF) {
          Z_TRY_ADDREF_P(value);
          ZEND_HASH_FILL_SET(value);
        } else {
          ZEND_HASH_FILL_SET_NULL();
        }
        ZEND_HASH_FILL_NEXT();
      }
      p = ZEND_CALL_VAR_NUM(call, call->func->op_array.last_var + call->func->op_array.T);
    }
    for (; i < count; ++i, ++p) {
      zval* value = p;
      if (Z_TYPE_INFO_P(value) != IS_UNDEF) {
        Z_TRY_ADDREF_P(value);
        ZEND_HASH_FILL_SET(value);
      } else {
        ZEND_HASH_FILL_SET_NULL();
      }
      ZEND_HASH_FILL_NEXT();
    }
  }
  ZEND_HASH_FILL_END();
  Z_ARRVAL_P(out)->nNumOfElements = count;
}

}  // namespace php_noctil::core
