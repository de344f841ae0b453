#include "php_noctil/core/engine_hooks.h"

#include <cstring>

#include "php_noctil/core/call_record.h"
#include "php_noctil/core/guard.h"
#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/transport.h"
#include "php_noctil/core/util.h"
#include "php_noctil/intercept/hash_dispatch.h"
#include "php_noctil/intercept/recorder.h"

extern "C" {
#include "zend_observer.h"
#include "zend_smart_str.h"
}

zend_op_array* (*saved_compile_file)(zend_file_handle* file_handle, int type) = nullptr;
zend_op_array* (*saved_compile_string)(zend_string* source, const char* filename,
                                       zend_compile_position position) = nullptr;
void (*saved_execute_internal)(zend_execute_data* execute_data, zval* return_value) = nullptr;
void (*saved_error_cb)(int type, zend_string* error_filename, uint32_t error_lineno,
                       zend_string* message) = nullptr;
void (*saved_throw_exception_hook)(zend_object* exception) = nullptr;

namespace {

namespace wire = php_noctil::core;
namespace intercept = php_noctil::intercept;

// The bytes of a compiled file's name that a compile step keeps.
constexpr size_t kCompileNameBound = 2048;

wire::StepRecords& steps() {
  return NOCTIL_G(request).steps;
}

void free_text(char*& text) {
  if (text != nullptr) efree(text);
  text = nullptr;
}

char* copy_text(const char* bytes, size_t length) {
  return wire::copy_bounded(bytes, length, length, php_noctil::RequestHeap());
}

// The hooks' own gate: the thread records and the call is not one of the extension's own.
bool hooks_record() {
  return intercept::recording() && !wire::in_own_php_call();
}

bool compile_steps_on() {
  return NOCTIL_G(profile_compile_file_enabled) && hooks_record();
}

// After a compilation timed by `timer`: the message step when it took longer than the basetime.
void finish_compile_step(wire::StepTimer& timer, char* name, const char* title) {
  wire::step_timer_stop(timer);
  if (name != nullptr &&
      static_cast<int64_t>(timer.elapsed_ms) > NOCTIL_G(profile_compile_file_basetime)) {
    wire::MsgStep& msg = steps().msg;
    free_text(msg.title);
    free_text(msg.desc);
    msg.title = copy_text(title, std::strlen(title));
    msg.desc = name;
    name = nullptr;
    msg.timer = timer;
    send_packet(wire::PACKET_MESSAGE);
  }
  free_text(name);
}

// The name of an error level that makes an error step, or null for the levels that make none.
const char* error_level_name(int level) {
  switch (level) {
    case E_ERROR:
      return "E_ERROR";
    case E_PARSE:
      return "E_PARSE";
    case E_CORE_ERROR:
      return "E_CORE_ERROR";
    case E_COMPILE_ERROR:
      return "E_COMPILE_ERROR";
    case E_USER_ERROR:
      return "E_USER_ERROR";
    case E_RECOVERABLE_ERROR:
      return "E_RECOVERABLE_ERROR";
    case E_WARNING:
    case E_NOTICE:
    case E_CORE_WARNING:
    case E_COMPILE_WARNING:
    case E_USER_WARNING:
    case E_USER_NOTICE:
    case E_STRICT:
    case E_DEPRECATED:
    case E_USER_DEPRECATED:
      return nullptr;
    default:
      return "UNKNOWN_ERROR";
  }
}

// The error step's texts: `type`, and `message` " at [" `file` ":" `line` "]" (the location only
// when there is a file), then the type-10 message.
void send_error_step(const char* type, size_t type_length, const char* message,
                     size_t message_length, const char* file, size_t file_length, int64_t line,
                     bool has_file) {
  wire::ErrorStep& error = steps().error;
  wire::step_timer_start(error.timer, NOCTIL_G(request).epoch);
  free_text(error.error_type);
  free_text(error.error_message);
  smart_str text = {};
  smart_str_appendl(&text, message, message_length);
  if (has_file) {
    char number[wire::kDecimalSize];
    const size_t digits = wire::format_decimal(line, number);
    smart_str_appendl(&text, " at [", 5);
    smart_str_appendl(&text, file, file_length);
    smart_str_appendc(&text, ':');
    smart_str_appendl(&text, number, digits);
    smart_str_appendc(&text, ']');
  }
  smart_str_0(&text);
  error.error_message =
      text.s != nullptr ? copy_text(ZSTR_VAL(text.s), ZSTR_LEN(text.s)) : copy_text("", 0);
  smart_str_free(&text);
  error.error_type = copy_text(type, type_length);
  send_packet(wire::PACKET_ERROR);
}

void record_error(int level, const zend_string* file, uint32_t line, const zend_string* message) {
  const char* name = error_level_name(level);
  if (name == nullptr) return;
  send_error_step(name, std::strlen(name), message != nullptr ? ZSTR_VAL(message) : "",
                  message != nullptr ? ZSTR_LEN(message) : 0, file != nullptr ? ZSTR_VAL(file) : "",
                  file != nullptr ? ZSTR_LEN(file) : 0, static_cast<int64_t>(line),
                  file != nullptr);
}

// A declared string property of the exception, read from its slot; empty when it is no string.
void string_property(const zend_object* object, const char* name, const char** text,
                     size_t* length) {
  const zval* value = wire::declared_property(object, name, std::strlen(name));
  *text = "";
  *length = 0;
  if (value != nullptr && Z_TYPE_P(value) == IS_STRING) {
    *text = Z_STRVAL_P(value);
    *length = Z_STRLEN_P(value);
  }
}

void record_exception(const zend_object* exception) {
  const zend_class_entry* ce = exception->ce;
  if (ce == nullptr || ce->name == nullptr) return;
  const char* message = nullptr;
  size_t message_length = 0;
  const char* file = nullptr;
  size_t file_length = 0;
  string_property(exception, "message", &message, &message_length);
  string_property(exception, "file", &file, &file_length);
  const zval* line = wire::declared_property(exception, "line", 4);
  const int64_t line_number = line != nullptr && Z_TYPE_P(line) == IS_LONG ? Z_LVAL_P(line) : 0;
  send_error_step(ZSTR_VAL(ce->name), ZSTR_LEN(ce->name), message, message_length, file,
                  file_length, line_number, true);
}

void observer_begin(zend_execute_data* execute_data);
void observer_end(zend_execute_data* execute_data, zval* return_value);

// One observed call's record, handed to the method-step gate. Kept out of line: the handlers
// below run on every user-function call and mostly return at once, and the record's frame would
// otherwise be set up on each of those calls.
[[gnu::noinline]] void observe(zend_execute_data* execute_data, int phase) {
  wire::CallRecord record;
  wire::build_call_record(&record, execute_data);
  php_noctil::Guarded([&] { intercept::method_step_gate(&record, nullptr, 0, phase); });
  wire::release_call_record(&record);
}

void observer_begin(zend_execute_data* execute_data) {
  NOCTIL_G(request).record.efunc_count += 1;
  // While a method step runs, a call that begins is no step of its own: skip its record.
  if (steps().user_method.active != 0 || !NOCTIL_G(profile_method_enabled) ||
      !intercept::recording()) {
    return;
  }
  observe(execute_data, intercept::kPhaseBefore);
}

void observer_end(zend_execute_data* execute_data, zval*) {
  const wire::UserMethodStep& step = steps().user_method;
  // Only the end of a call of the running step's name ends it, and equal full names have equal
  // bare names: a call of another bare name needs no record.
  if (step.active == 0 || execute_data == nullptr || execute_data->func == nullptr) return;
  const zend_string* name = execute_data->func->common.function_name;
  if (name == nullptr) return;
  // The stored hash answers almost every call without leaving this handler.
  const zend_ulong stored = ZSTR_H(name);
  if (stored != 0 ? static_cast<uint64_t>(stored) != step.name_hash
                  : intercept::interpreter_hash(name) != step.name_hash) {
    return;
  }
  observe(execute_data, intercept::kPhaseAfter);
}

void run_internal(zend_execute_data* execute_data, zval* return_value) {
  if (saved_execute_internal != nullptr) {
    saved_execute_internal(execute_data, return_value);
  } else {
    execute_internal(execute_data, return_value);
  }
}

}  // namespace

zend_op_array* compile_file_hook(zend_file_handle* file_handle, int type) {
  if (!compile_steps_on()) return saved_compile_file(file_handle, type);
  wire::StepTimer timer;
  wire::step_timer_start(timer, NOCTIL_G(request).epoch);
  char* name = nullptr;
  if (file_handle != nullptr && file_handle->filename != nullptr) {
    name = wire::copy_bounded(ZSTR_VAL(file_handle->filename), ZSTR_LEN(file_handle->filename),
                              kCompileNameBound, php_noctil::RequestHeap());
  }
  zend_op_array* result = saved_compile_file(file_handle, type);
  php_noctil::Guarded([&] { finish_compile_step(timer, name, "Compile file"); });
  return result;
}

zend_op_array* compile_string_hook(zend_string* source, const char* filename,
                                   zend_compile_position position) {
  if (!compile_steps_on()) return saved_compile_string(source, filename, position);
  wire::StepTimer timer;
  wire::step_timer_start(timer, NOCTIL_G(request).epoch);
  char* name = filename != nullptr ? copy_text(filename, std::strlen(filename)) : nullptr;
  zend_op_array* result = saved_compile_string(source, filename, position);
  php_noctil::Guarded([&] { finish_compile_step(timer, name, "Compile String"); });
  return result;
}

void error_hook(int type, zend_string* error_filename, uint32_t error_lineno,
                zend_string* message) {
  if (hooks_record()) {
    php_noctil::Guarded([&] { record_error(type, error_filename, error_lineno, message); });
  }
  saved_error_cb(type, error_filename, error_lineno, message);
}

void exception_hook(zend_object* exception) {
  if (exception != nullptr && hooks_record()) {
    php_noctil::Guarded([&] { record_exception(exception); });
  }
  if (saved_throw_exception_hook != nullptr) saved_throw_exception_hook(exception);
}

zend_observer_fcall_handlers observer_init(zend_execute_data* execute_data) {
  // User functions only, as the user-function executor that the switch is named after runs them:
  // the interpreter also reports internal calls to observers, which would make every top-level
  // internal call a method step (and the parent of the steps it sends) and count it as a user
  // function. Internal calls have their own route (execute_internal_hook).
  if (NOCTIL_G(profile_method_enabled) && execute_data != nullptr &&
      execute_data->func != nullptr && execute_data->func->type == ZEND_USER_FUNCTION &&
      execute_data->func->common.function_name != nullptr) {
    return {observer_begin, observer_end};
  }
  return {nullptr, nullptr};
}

void execute_internal_hook(zend_execute_data* execute_data, zval* return_value) {
  intercept::record_engine_call(execute_data, return_value, run_internal);
}

namespace php_noctil {

namespace {

// Which of the optional replacements MINIT made; MSHUTDOWN undoes exactly these.
bool compile_hooks_installed = false;
bool execute_internal_installed = false;
bool error_cb_installed = false;
bool exception_hook_installed = false;

}  // namespace

void InstallEngineHooks(bool observer, bool execute_internal, bool error, bool exception) {
  saved_compile_file = zend_compile_file;
  saved_compile_string = zend_compile_string;
  zend_compile_file = compile_file_hook;
  zend_compile_string = compile_string_hook;
  compile_hooks_installed = true;

  // The observer API has no unregistration; the interpreter drops it at shutdown.
  if (observer) zend_observer_fcall_register(observer_init);

  if (execute_internal) {
    saved_execute_internal = zend_execute_internal;
    zend_execute_internal = execute_internal_hook;
    execute_internal_installed = true;
  }
  if (error) {
    saved_error_cb = zend_error_cb;
    zend_error_cb = error_hook;
    error_cb_installed = true;
  }
  if (exception) {
    // Another extension's hook stays in the chain: ours calls it.
    saved_throw_exception_hook = zend_throw_exception_hook;
    zend_throw_exception_hook = exception_hook;
    exception_hook_installed = true;
  }
}

void RemoveEngineHooks() {
  if (execute_internal_installed) {
    zend_execute_internal = saved_execute_internal;
    execute_internal_installed = false;
  }
  if (compile_hooks_installed) {
    zend_compile_file = saved_compile_file;
    zend_compile_string = saved_compile_string;
    compile_hooks_installed = false;
  }
  if (error_cb_installed) {
    zend_error_cb = saved_error_cb;
    error_cb_installed = false;
  }
  if (exception_hook_installed) {
    zend_throw_exception_hook = saved_throw_exception_hook;
    exception_hook_installed = false;
  }
}

}  // namespace php_noctil
