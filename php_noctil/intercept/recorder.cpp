/*
 * Fills in and sends the database messages on behalf of the recorders. The phase 1 helpers mark
 * the record and, except for a prepare, start a timer; the text setters write into the connect or
 * SQL step held in the calling thread's request globals. The phase 0 helpers gather error texts
 * and send that step. SQL and connection texts outlive one call, so an execute can report what its
 * prepare set, while parameter text is cleared once a message is sent or a call abandoned.
 */
#include "php_noctil/intercept/recorder.h"

#include <cstring>

#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/transport.h"
#include "php_noctil/core/value_text.h"
#include "php_noctil/intercept/connection_mask.h"
#include "php_noctil/intercept/error_capture.h"
#include "php_noctil/intercept/request_lists.h"

extern "C" {
#include "zend_smart_str.h"
}

namespace php_noctil::intercept {

namespace {

// The parameter text of an SQL step: the first 20 elements, each value cut to 256 bytes.
constexpr uint32_t kParamCount = 20;
constexpr size_t kParamValueLimit = 256;

core::StepRecords& steps() {
  return NOCTIL_G(request).steps;
}

// Takes the pointer by reference and nulls it, so freeing twice does nothing and a step without a
// text reads as null.
void free_text(char*& text) {
  if (text != nullptr) efree(text);
  text = nullptr;
}

core::ResourceReading resource_reading() {
  return {static_cast<int64_t>(zend_memory_usage(false)),
          static_cast<int64_t>(zend_memory_peak_usage(false)), core::process_cpu_ms()};
}

void clear_param_text() {
  core::SqlStep& sql = steps().sql;
  sql.param_flag = 0;
  free_text(sql.param);
}

// Clearing comes after the send, which still needs the parameters; left in place, they would go
// out again with the next statement that binds none.
void send_sql_message() {
  send_packet(core::PACKET_DB_SQL);
  clear_param_text();
}

}  // namespace

zend_object* call_arg_object(core::CallArgs* args, uint32_t index) {
  zval* arg = call_arg(args, index);
  return arg != nullptr && Z_TYPE_P(arg) == IS_OBJECT ? Z_OBJ_P(arg) : nullptr;
}

zval* call_arg_array(core::CallArgs* args, uint32_t index) {
  zval* arg = call_arg(args, index);
  return arg != nullptr && Z_TYPE_P(arg) == IS_ARRAY ? arg : nullptr;
}

// Objects and resources are numbered separately, so object 5 and resource 5 both give 5; callers
// therefore pair the handle with a db_type.
int64_t value_handle(const zval* value) {
  if (value == nullptr) return 0;
  ZVAL_DEREF(value);
  if (Z_TYPE_P(value) == IS_OBJECT) return static_cast<int64_t>(Z_OBJ_HANDLE_P(value));
  if (Z_TYPE_P(value) == IS_RESOURCE) return static_cast<int64_t>(Z_RES_HANDLE_P(value));
  return 0;
}

bool sql_params_enabled() {
  return NOCTIL_G(profile_sql_param_enabled);
}

void abandon_call(core::CallRecord* record) {
  core::release_call_record(record);
  clear_param_text();
}

void note_active_state(int phase, ActiveState state) {
  if (NOCTIL_G(shm_enabled)) active_state_update(phase, state);
}

void start_step_timer(core::StepTimer& timer, bool resources) {
  if (resources) {
    core::step_timer_start_usage(timer, NOCTIL_G(request).epoch, resource_reading());
  } else {
    core::step_timer_start(timer, NOCTIL_G(request).epoch);
  }
}

void stop_step_timer(core::StepTimer& timer, bool resources) {
  if (resources) {
    core::step_timer_stop_usage(timer, resource_reading());
  } else {
    core::step_timer_stop(timer);
  }
}

void connect_start(core::CallRecord* record, core::CallArgs* args, uint32_t count,
                   uint32_t host_index) {
  note_active_state(kPhaseBefore, ACTIVE_STATE_DBC);
  core::DbConnectStep& step = steps().db_connect;
  core::step_timer_start(step.timer, NOCTIL_G(request).epoch);
  record->recorded = 1;
  // A connect without arguments (a bare constructor) names no host: the step carries none rather
  // than the previous connect's.
  const zval* host = has_args(args, count) ? call_arg(args, host_index) : nullptr;
  const bool named = host != nullptr && Z_TYPE_P(host) == IS_STRING;
  set_connect_text(named ? Z_STRVAL_P(host) : nullptr, named ? Z_STRLEN_P(host) : 0);
}

const char* connect_text() {
  return steps().db_connect.connection;
}

// The old text is freed before the new one is read, so `text` must not point into the stored
// connection text.
void set_connect_text(const char* text, size_t length) {
  char*& connection = steps().db_connect.connection;
  free_text(connection);
  if (text != nullptr) connection = mask_connection_secrets(text, length, RequestHeap());
}

void connect_finish(core::CallRecord* record, uint32_t db_type) {
  connect_finish(record, db_type, call_failed(record));
}

void connect_finish(core::CallRecord* record, uint32_t db_type, bool failed) {
  note_active_state(kPhaseAfter, ACTIVE_STATE_DBC);
  core::step_timer_stop(steps().db_connect.timer);
  capture_connection_failure(record, db_type, failed);
  send_packet(core::PACKET_DB_CONN);
}

// Registration uses the text that connect_start stored, and happens only if phase 1 marked the
// record. A connect that returned false has handle 0.
void connect_finish_returned(core::CallRecord* record, uint32_t db_type) {
  if (record->recorded != 0) {
    db_connection_add(value_handle(record->return_value), connect_text(), db_type);
  }
  connect_finish(record, db_type);
}

void sql_start(core::CallRecord* record) {
  note_active_state(kPhaseBefore, ACTIVE_STATE_SQL);
  start_step_timer(steps().sql.timer, NOCTIL_G(ext_profile_sql_resource_enabled));
  record->recorded = 1;
}

void sql_prepare_start(core::CallRecord* record) {
  note_active_state(kPhaseBefore, ACTIVE_STATE_SQL);
  record->recorded = 1;
}

void set_sql_text(const zval* value) {
  if (value == nullptr || Z_TYPE_P(value) != IS_STRING) {
    free_text(steps().sql.sql);
    return;
  }
  set_sql_text(Z_STRVAL_P(value), Z_STRLEN_P(value));
}

// Comparing lengths first keeps memcmp inside the stored copy. A text with an inner NUL byte, such
// as the 3 bytes a, NUL, b, never matches, because strlen sees 1; it is simply copied again.
void set_sql_text(const char* text, size_t length) {
  char*& sql = steps().sql.sql;
  // A statement sent again keeps its copy.
  if (sql != nullptr && text != nullptr && std::strlen(sql) == length &&
      std::memcmp(sql, text, length) == 0) {
    return;
  }
  free_text(sql);
  if (text != nullptr) sql = estrndup(text, length);
}

// A handle of 0 means the script left the connection out or passed another kind of value, hence
// the fallback to the library's newest connection.
int64_t select_connection_arg(core::CallRecord* record, core::CallArgs* args, uint32_t index,
                              uint32_t db_type) {
  const int64_t handle = core::call_arg_handle(record, args, index);
  if (handle != 0) {
    select_connection(handle, db_type);
  } else {
    select_connection_by_type(db_type);
  }
  return handle;
}

void set_param_text(const zval* array) {
  if (array == nullptr || Z_TYPE_P(array) != IS_ARRAY) return;
  smart_str text{};
  core::append_array_values_range(&text, Z_ARRVAL_P(array), kParamCount, kParamValueLimit);
  core::SqlStep& sql = steps().sql;
  free_text(sql.param);
  // An empty array leaves the buffer unallocated, so an empty string stands in: the step then has
  // a non-null parameter text to match its flag. estrndup also adds the terminating NUL that the
  // buffer lacks.
  sql.param = text.s != nullptr ? estrndup(ZSTR_VAL(text.s), ZSTR_LEN(text.s)) : estrdup("");
  sql.param_flag = 1;
  smart_str_free(&text);
}

void sql_finish(core::CallRecord* record, uint32_t db_type) {
  note_active_state(kPhaseAfter, ACTIVE_STATE_SQL);
  // The timer stops before the error lookup, so that lookup is not counted as statement time.
  stop_step_timer(steps().sql.timer, NOCTIL_G(ext_profile_sql_resource_enabled));
  capture_sql_error(record, db_type);
  send_sql_message();
}

void prepare_finish(core::CallRecord* record, uint32_t db_type) {
  note_active_state(kPhaseAfter, ACTIVE_STATE_SQL);
  capture_sql_error(record, db_type);
  core::SqlStep& sql = steps().sql;
  if (sql.error_type == nullptr) return;
  // No execute follows a failed prepare: its failure is reported now, as a step of no length.
  core::step_timer_start(sql.timer, NOCTIL_G(request).epoch);
  // Cleared before sending as well, so a parameter text still held in the step cannot turn this
  // into a message with parameters.
  clear_param_text();
  send_sql_message();
}

}  // namespace php_noctil::intercept
