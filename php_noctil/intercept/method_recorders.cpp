/*
 * Records user methods, internal calls, sessions and marked user steps as timed steps of the
 * current request. A recorder runs twice per call: the before phase fills the one slot of its kind
 * in the request's data, and the after phase stops the timer, sends the packet and clears the
 * slot. Method calls are paired by dispatch hash and a slot already in use is not taken again,
 * while sessions are paired by a flag in the call record. The texts in a slot are request-heap
 * copies that it owns, so they are freed before the slot is overwritten.
 */
#include "php_noctil/intercept/method_recorders.h"

#include <charconv>
#include <cstring>

#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/transport.h"
#include "php_noctil/core/util.h"
#include "php_noctil/intercept/hash_dispatch.h"

extern "C" {
#include "zend_attributes.h"
#include "zend_smart_str.h"
}

namespace php_noctil::intercept {

namespace {

// A reference into the thread's globals, not a copy. send_packet is given only a packet number, so
// a step has to be complete in here before it is called.
core::StepRecords& steps() {
  return NOCTIL_G(request).steps;
}

core::RequestRecord& request() {
  return NOCTIL_G(request).record;
}

// Clears the caller's pointer as well, so freeing the same field twice is harmless. Only for texts
// from the request heap, since it uses efree.
void free_text(char*& text) {
  if (text != nullptr) efree(text);
  text = nullptr;
}

// The length is passed as its own limit too, so nothing is cut.
char* copy_text(const char* bytes, size_t length) {
  return core::copy_bounded(bytes, length, length, RequestHeap());
}

// The current call stack as a text of its own, or null when it is empty.
char* call_stack_copy(const char* fallback_name) {
  // The buffer stays null until something is appended, so it is tested before its length is read.
  // The result is a separate copy because the buffer is released before returning.
  smart_str text = {};
  core::build_call_stack_text(fallback_name, &text);
  char* copy = nullptr;
  if (text.s != nullptr && ZSTR_LEN(text.s) > 0)
    copy = copy_text(ZSTR_VAL(text.s), ZSTR_LEN(text.s));
  smart_str_free(&text);
  return copy;
}

// A timer started with its resources has memory readings (the interpreter's usage is never 0).
bool measures_resources(const core::StepTimer& timer) {
  // Asking the timer rather than the setting makes the stop match the start, even if the setting
  // changes during the call.
  return timer.start_memory != 0;
}

// Reaching the threshold exactly is enough: with 100, a step of 99 ms is dropped and one of 100 ms
// is sent.
bool reached(const core::StepTimer& timer, zend_long threshold_ms) {
  return static_cast<int32_t>(timer.elapsed_ms) >= static_cast<int32_t>(threshold_ms);
}

// --- internal-method call texts ---------------------------------------------------------------

bool contains_auth(const zend_string* name) {
  // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form, so "OAuth::fetch"
  // matches at i = 1. The test i + 4 <= length also holds for names shorter than four bytes, where
  // length - 4 would wrap around.
  const char* text = ZSTR_VAL(name);
  const size_t length = ZSTR_LEN(name);
  for (size_t i = 0; i + 4 <= length; ++i) {
    if ((text[i] | 0x20) == 'a' && (text[i + 1] | 0x20) == 'u' && (text[i + 2] | 0x20) == 't' &&
        (text[i + 3] | 0x20) == 'h') {
      return true;
    }
  }
  return false;
}

// True when one of the function's parameters is marked SensitiveParameter.
bool has_sensitive_parameter(const zend_function* function) {
  if (function->common.attributes == nullptr) return false;
  uint32_t params = function->common.num_args;
  // The interpreter does not count a variadic parameter in num_args, so one more position is
  // checked for it.
  if ((function->common.fn_flags & ZEND_ACC_VARIADIC) != 0) params += 1;
  for (uint32_t i = 0; i < params; ++i) {
    if (zend_get_parameter_attribute_str(function->common.attributes, "sensitiveparameter",
                                         sizeof("sensitiveparameter") - 1, i) != nullptr) {
      return true;
    }
  }
  return false;
}

// Whether the call's arguments may be written. Not for calls whose arguments may be secrets: a
// parameter marked SensitiveParameter (mysqli_connect, password_verify, hash_hmac), a name holding
// "auth", or a call that has a recorder of its own (its SQL, URL or connection text would leave
// unmasked). The function is the one of the current frame when it is the call's; when it cannot
// be told, nothing is written.
bool arguments_writable(core::CallRecord* record) {
  // The full name is tested, so "auth" in a class name withholds the arguments of all its methods
  // too.
  if (contains_auth(core::call_full_name(record)) ||
      has_dispatch_row(core::call_dispatch_hash(record))) {
    return false;
  }
  // The names are compared by pointer, not by text. A frame with an equal name in a different
  // string counts as another call, and the arguments are withheld.
  const zend_execute_data* frame = EG(current_execute_data);
  if (frame == nullptr || frame->func == nullptr ||
      frame->func->common.function_name != record->function_name) {
    return false;
  }
  return !has_sensitive_parameter(frame->func);
}

void append_argument(smart_str* out, const zval* value) {
  // Room for the longest double in fixed notation: 309 digits, a sign, the point and two decimals
  // make 313 bytes.
  char number[400];
  const char* text = "Unknown type";
  size_t length = std::strlen(text);
  switch (Z_TYPE_P(value)) {
    case IS_FALSE:
      text = "false";
      length = 5;
      break;
    case IS_TRUE:
      text = "true";
      length = 4;
      break;
    case IS_LONG: {
      length = core::format_decimal(Z_LVAL_P(value), number);
      text = number;
      break;
    }
    case IS_DOUBLE: {
      // Two decimals in the C locale, whatever locale the script set.
      const std::to_chars_result result = std::to_chars(
          number, number + sizeof(number), Z_DVAL_P(value), std::chars_format::fixed, 2);
      // to_chars writes no closing zero, so the length comes from its end pointer: 3.14159 gives
      // "3.14" and 4. On failure the length is 0 and nothing is appended.
      length = result.ec == std::errc() ? static_cast<size_t>(result.ptr - number) : 0;
      text = number;
      break;
    }
    case IS_STRING:
      text = Z_STRVAL_P(value);
      length = std::strlen(text);  // up to the first zero byte
      break;
    case IS_ARRAY:
      text = "Array";
      length = 5;
      break;
    // Null, objects and resources keep the text set at the top.
    default:
      break;
  }
  // Each argument is cut on its own, counted in bytes, so one long string cannot push out the
  // arguments after it.
  smart_str_appendl(out, text, length < kInternalMethodArgBytes ? length : kInternalMethodArgBytes);
}

// "name(arg,arg)" with the first arguments when argument text is on and they may be written.
char* internal_method_text(core::CallRecord* record, core::CallArgs* args, uint32_t count) {
  // The name and the parentheses are written even when the arguments are withheld, as in
  // "hash_hmac()". The caller must have checked that the record has a function name.
  smart_str text = {};
  smart_str_append(&text, core::call_full_name(record));
  smart_str_appendc(&text, '(');
  if (NOCTIL_G(profile_internal_method_param_enabled) && has_args(args, count) &&
      arguments_writable(record)) {
    for (uint32_t i = 0; i < count && i < kInternalMethodArgs; ++i) {
      const zval* value = core::call_args_at(args, i);
      // Skipped before the comma is written, so a missing argument between 1 and "x" gives "1,x".
      if (value == nullptr) continue;
      if (i > 0) smart_str_appendc(&text, ',');
      append_argument(&text, value);
    }
  }
  smart_str_appendc(&text, ')');
  char* copy = core::copy_bounded(ZSTR_VAL(text.s), ZSTR_LEN(text.s), kInternalMethodTextSize - 1,
                                  RequestHeap());
  smart_str_free(&text);
  return copy;
}

}  // namespace

// Only the outermost call becomes a step. When A calls B, B's before phase finds the slot active
// and returns, and B's after phase carries another hash, so A's step stays open.
NOCTIL_RECORDER(record_user_method) {
  core::UserMethodStep& step = steps().user_method;
  core::RequestRecord& r = request();
  if (phase == kPhaseBefore) {
    if (step.active != 0 || record->function_name == nullptr) return;
    // Placed after the check above, so nested calls are not counted.
    r.prof_efunc_count += 1;
    free_text(step.method);
    free_text(step.stack);
    step = core::UserMethodStep{};
    start_step_timer(step.timer, NOCTIL_G(ext_profile_method_resource_enabled));
    // The name is copied only when the step is sent: the call that ends it has the same one.
    step.dispatch_hash = core::call_dispatch_hash(record);
    step.name_hash = interpreter_hash(record->function_name);
    step.active = 1;
    // With r.index at 7 the step takes 7, r.index moves to 8 and r.parent is 7 while the step is
    // open.
    step.step_index = r.index;
    step.step_parent = -1;
    r.index += 1;
    r.parent = step.step_index;
    return;
  }
  if (step.active == 0 || record->function_name == nullptr ||
      core::call_dispatch_hash(record) != step.dispatch_hash) {
    return;
  }
  stop_step_timer(step.timer, measures_resources(step.timer));
  // The name and the stack are built only for a step slow enough to be sent, so quick calls pay
  // for neither.
  if (reached(step.timer, NOCTIL_G(profile_method_time))) {
    step.method =
        copy_text(ZSTR_VAL(core::call_full_name(record)), ZSTR_LEN(core::call_full_name(record)));
    if (NOCTIL_G(profile_method_stack_enabled)) {
      step.stack = call_stack_copy(ZSTR_VAL(record->function_name));
    }
    send_packet(core::PACKET_METHOD);
  }
  free_text(step.method);
  free_text(step.stack);
  step = core::UserMethodStep{};
  step.step_index = -1;
  step.step_parent = -1;
  r.parent = -1;
}

// Takes no step index and leaves r.parent alone, unlike record_user_method.
NOCTIL_RECORDER(record_internal_method) {
  if (!NOCTIL_G(profile_internal_method_enabled)) return;
  core::InternalMethodStep& step = steps().internal_method;
  if (phase == kPhaseBefore) {
    if (step.active != 0 || record->function_name == nullptr) return;
    free_text(step.method);
    step = core::InternalMethodStep{};
    core::step_timer_start(step.timer, NOCTIL_G(request).epoch);
    step.dispatch_hash = core::call_dispatch_hash(record);
    step.active = 1;
    // Written before the call runs, so the text shows the arguments as they were passed, and the
    // current frame can still be compared with the record.
    step.method = internal_method_text(record, args, count);
    record->recorded = 1;
    return;
  }
  if (step.active == 0 || record->function_name == nullptr ||
      core::call_dispatch_hash(record) != step.dispatch_hash) {
    return;
  }
  core::step_timer_stop(step.timer);
  if (reached(step.timer, NOCTIL_G(profile_internal_method_time))) {
    send_packet(core::PACKET_INTERNAL_METHOD);
  }
  free_text(step.method);
  step = core::InternalMethodStep{};
}

// Has no time threshold: each recorded session call is sent. Both phases must be given the same
// record, because its recorded flag is what links them.
NOCTIL_RECORDER(record_session) {
  core::SessionStep& step = steps().session;
  if (phase == kPhaseBefore) {
    if (!recording()) return;
    core::step_timer_start(step.timer, NOCTIL_G(request).epoch);
    free_text(step.method);
    if (record->function_name != nullptr) {
      step.method =
          copy_text(ZSTR_VAL(core::call_full_name(record)), ZSTR_LEN(core::call_full_name(record)));
    }
    core::RequestRecord& r = request();
    // Raised before it is taken: with r.index at 7 the step gets 8.
    r.index += 1;
    step.step_index = r.index;
    step.step_parent = -1;
    record->recorded = 1;
    return;
  }
  // Still 0 when the before phase returned early because the thread was not recording; there is
  // then no started step to send.
  if (record->recorded == 0) return;
  core::step_timer_stop(step.timer);
  send_packet(core::PACKET_SESSION_METHOD);
  free_text(step.method);
  step = core::SessionStep{};
}

void record_user_step(bool begin) {
  if (!recording()) return;
  noctil_request_area& area = NOCTIL_G(request);
  core::MsgStep& msg = area.steps.msg;
  const char* name = area.user_step_name != nullptr ? area.user_step_name : "Unknown";
  // The texts of the previous message stay in the slot after sending and are freed here, when the
  // next one is built.
  free_text(msg.title);
  free_text(msg.desc);
  if (begin) {
    core::step_timer_start(area.user_step_timer, area.epoch);
    area.user_step_open = 1;
    msg.title = copy_text("Start USER STEP", std::strlen("Start USER STEP"));
    msg.desc = copy_text(name, std::strlen(name));
    msg.timer = core::StepTimer{};
    // Only the start times are copied into the message; the running timer stays in user_step_timer
    // until the end message needs it.
    msg.timer.start_ms = area.user_step_timer.start_ms;
    msg.timer.start_counter_ms = area.user_step_timer.start_counter_ms;
    send_packet(core::PACKET_MESSAGE);
    return;
  }
  core::step_timer_stop(area.user_step_timer);
  msg.title = copy_text("End USER STEP", std::strlen("End USER STEP"));
  free_text(area.user_step_stack);
  if (area.user_step_stack_flag != 0) area.user_step_stack = call_stack_copy(nullptr);
  // The stack is null when it was not asked for or is empty, and the message then holds the name
  // alone. Otherwise the name is the first line and the stack follows it.
  if (area.user_step_stack != nullptr) {
    smart_str desc = {};
    smart_str_appends(&desc, name);
    smart_str_appendc(&desc, '\n');
    smart_str_appends(&desc, area.user_step_stack);
    msg.desc = copy_text(ZSTR_VAL(desc.s), ZSTR_LEN(desc.s));
    smart_str_free(&desc);
  } else {
    msg.desc = copy_text(name, std::strlen(name));
  }
  msg.timer = core::StepTimer{};
  // The end message is stamped with the present time but carries the length of the whole step:
  // begun at 1000 and ended at 1250, it has start 1250 and elapsed 250.
  msg.timer.start_ms = core::wall_clock_ms();
  msg.timer.elapsed_ms = area.user_step_timer.elapsed_ms;
  send_packet(core::PACKET_MESSAGE);
  area.user_step_open = 0;
  // Freed only now because `name` points into this text and was used above. Once it is null, a
  // following step without a name of its own is shown as "Unknown".
  free_text(area.user_step_name);
  free_text(area.user_step_stack);
  area.user_step_timer = core::StepTimer{};
}

}  // namespace php_noctil::intercept
