#include "php_noctil/intercept/curl_recorders.h"

#include <cstring>

#include "php_noctil/core/mtrace.h"
#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/transport.h"
#include "php_noctil/core/value_text.h"
#include "php_noctil/intercept/error_capture.h"
#include "php_noctil/intercept/url_mask.h"

extern "C" {
#include "zend_smart_str.h"
}

namespace php_noctil::intercept {

namespace {

// curl's option and information numbers.
constexpr zend_long kOptionUrl = 10002;
constexpr zend_long kOptionHeaderLines = 10023;
constexpr zend_long kInfoResponseCode = 0x200000 + 2;

constexpr char kReturnFalse[] = "HttpConnectionReturnFalse";
constexpr char kServerError[] = "HttpConnectionServerError";
constexpr char kMultiUrl[] = "CURL_MULTI";
constexpr char kTracePrefix[] = "x-nctl-";

core::StepRecords& steps() {
  return NOCTIL_G(request).steps;
}

void free_text(char*& text) {
  if (text != nullptr) efree(text);
  text = nullptr;
}

bool is_handle(const zval* value) {
  return Z_TYPE_P(value) == IS_OBJECT || Z_TYPE_P(value) == IS_RESOURCE;
}

const zval* string_value(const zval* value) {
  if (value == nullptr) return nullptr;
  ZVAL_DEREF(value);
  return Z_TYPE_P(value) == IS_STRING ? value : nullptr;
}

// The URL text becomes a masked copy of `url`, announced at once by a message step of no length.
void announce_url(const zval* url, const char* title) {
  core::StepRecords& s = steps();
  free_text(s.httpc.url);
  s.httpc.url = mask_url(Z_STRVAL_P(url), Z_STRLEN_P(url), RequestHeap());
  core::step_timer_start(s.msg.timer, NOCTIL_G(request).epoch);
  free_text(s.msg.title);
  free_text(s.msg.desc);
  s.msg.title = estrdup(title);
  s.msg.desc = estrdup(s.httpc.url);
  send_packet(core::PACKET_MESSAGE);
}

// Whether the trace headers go into this request's curl handles at all.
bool injecting() {
  return NOCTIL_G(mtrace_auto_inject_enabled) && NOCTIL_G(request).record.mtid != 0;
}

// Sets `lines` as the header list of `handle` through curl_setopt, out of the script's sight. The
// call re-enters the wrapped curl_setopt, which records nothing while it runs.
void set_header_lines(zval* handle, zval* lines) {
  if (core::in_own_php_call()) return;
  zval params[3];
  ZVAL_COPY(&params[0], handle);
  ZVAL_LONG(&params[1], kOptionHeaderLines);
  ZVAL_COPY(&params[2], lines);
  zval result;
  core::call_php_function("curl_setopt", nullptr, &result, params, 3);
  zval_ptr_dtor(&result);
  zval_ptr_dtor(&params[0]);
  zval_ptr_dtor(&params[2]);
}

// A header list that the script sets: its text lines are kept for phase 0, where the trace lines
// join them. Nothing is kept when no trace lines could be added, or when the list holds an object,
// whose line only its own code could give: the script's list then stays as it set it.
void keep_header_lines(core::CallRecord* record, const zval* lines) {
  if (lines == nullptr || !injecting()) return;
  ZVAL_DEREF(lines);
  if (Z_TYPE_P(lines) != IS_ARRAY) return;
  zval copy;
  array_init_size(&copy, zend_hash_num_elements(Z_ARRVAL_P(lines)));
  const zval* line;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(lines), line) {
    ZVAL_DEREF(line);
    if (Z_TYPE_P(line) == IS_OBJECT) {
      zval_ptr_dtor(&copy);
      return;
    }
    if (Z_TYPE_P(line) == IS_STRING) add_next_index_str(&copy, zend_string_copy(Z_STR_P(line)));
  }
  ZEND_HASH_FOREACH_END();
  zval_ptr_dtor(&record->carry_value);
  ZVAL_COPY_VALUE(&record->carry_value, &copy);
}

// Phase 0 of curl_setopt and curl_setopt_array.
void finish_header_option(core::CallRecord* record) {
  if (Z_TYPE(record->handle_arg) != IS_UNDEF && Z_TYPE(record->carry_value) == IS_ARRAY) {
    inject_trace_headers(record, &record->carry_value);
  }
  zval_ptr_dtor(&record->carry_value);
  ZVAL_UNDEF(&record->carry_value);
}

// Calls a curl function with the record's handle as its only argument (none when the record holds
// no handle); `result` is UNDEF when the call gave nothing. The caller destroys it.
void call_with_handle(const char* name, core::CallRecord* record, zval* result) {
  if (!is_handle(&record->handle_arg)) {
    core::call_php_function(name, nullptr, result, nullptr, 0);
    return;
  }
  zval handle;
  ZVAL_COPY(&handle, &record->handle_arg);
  core::call_php_function(name, nullptr, result, &handle, 1);
  zval_ptr_dtor(&handle);
}

// The HTTP-call step's error texts; the message is masked and cut to its bound.
void set_error(const char* type, size_t type_length, const char* message, size_t message_length) {
  core::HttpcStep& httpc = steps().httpc;
  free_text(httpc.error_type);
  free_text(httpc.error_message);
  httpc.error_type = estrndup(type, type_length);
  // Masked first: a cut through a URL could leave part of its password unmasked.
  char* masked = mask_urls_in_text(message, message_length, RequestHeap());
  if (masked != nullptr && std::strlen(masked) > kErrorMessageBound) {
    masked[kErrorMessageBound] = '\0';
  }
  httpc.error_message = masked;
}

void set_generic_error() {
  set_error(kReturnFalse, sizeof(kReturnFalse) - 1, kReturnFalse, sizeof(kReturnFalse) - 1);
}

void set_built_error(const smart_str& type, const smart_str& message) {
  set_error(type.s != nullptr ? ZSTR_VAL(type.s) : "", type.s != nullptr ? ZSTR_LEN(type.s) : 0,
            message.s != nullptr ? ZSTR_VAL(message.s) : "",
            message.s != nullptr ? ZSTR_LEN(message.s) : 0);
}

// The response code of the record's handle, asked for alone: the whole transfer information is
// built only for a failed request.
zend_long response_code(core::CallRecord* record) {
  zval params[2];
  ZVAL_COPY(&params[0], &record->handle_arg);
  ZVAL_LONG(&params[1], kInfoResponseCode);
  zval code;
  core::call_php_function("curl_getinfo", nullptr, &code, params, 2);
  zval_ptr_dtor(&params[0]);
  const zend_long value = Z_TYPE(code) == IS_LONG ? Z_LVAL(code) : 0;
  zval_ptr_dtor(&code);
  return value;
}

}  // namespace

NOCTIL_RECORDER(record_curl_init) {
  if (phase == kPhaseBefore) {
    mtrace_build_headers();
    record->recorded = 1;
    if (!has_args(args, count)) return;
    if (const zval* url = string_value(call_arg(args, 0))) announce_url(url, "CURL_INIT");
    return;
  }
  if (record->recorded == 0 || record->return_value == nullptr ||
      core::zval_is_false(record->return_value) != 0) {
    return;
  }
  core::set_call_handle(record, record->return_value);
  if (!injecting() || !is_handle(&record->handle_arg)) return;
  zval lines;
  array_init(&lines);
  mtrace_header_lines(&lines);
  if (zend_hash_num_elements(Z_ARRVAL(lines)) > 0) set_header_lines(&record->handle_arg, &lines);
  zval_ptr_dtor(&lines);
}

NOCTIL_RECORDER(record_curl_setopt) {
  if (phase == kPhaseAfter) {
    finish_header_option(record);
    return;
  }
  if (!has_args(args, count)) return;
  core::call_arg_handle(record, args, 0);
  const zval* option = call_arg(args, 1);
  if (option == nullptr || Z_TYPE_P(option) != IS_LONG) return;
  if (Z_LVAL_P(option) == kOptionUrl) {
    free_text(steps().httpc.url);
    if (const zval* url = string_value(call_arg(args, 2))) announce_url(url, "CURL_SET_OPT");
  } else if (Z_LVAL_P(option) == kOptionHeaderLines) {
    keep_header_lines(record, call_arg(args, 2));
  }
}

NOCTIL_RECORDER(record_curl_setopt_array) {
  if (phase == kPhaseAfter) {
    finish_header_option(record);
    return;
  }
  if (!has_args(args, count)) return;
  core::call_arg_handle(record, args, 0);
  const zval* options = call_arg(args, 1);
  if (options == nullptr || Z_TYPE_P(options) != IS_ARRAY) return;
  if (const zval* url = string_value(zend_hash_index_find(Z_ARRVAL_P(options), kOptionUrl))) {
    announce_url(url, "CURL_SETOPT_ARRAY");
  }
  keep_header_lines(record, zend_hash_index_find(Z_ARRVAL_P(options), kOptionHeaderLines));
}

NOCTIL_RECORDER(record_curl_exec) {
  note_active_state(phase, ACTIVE_STATE_HTTPC);
  core::HttpcStep& httpc = steps().httpc;
  const bool resources = NOCTIL_G(ext_profile_httpc_resource_enabled);
  if (phase == kPhaseBefore) {
    start_step_timer(httpc.timer, resources);
    record->recorded = 1;
    if (has_args(args, count)) core::call_arg_handle(record, args, 0);
    return;
  }
  stop_step_timer(httpc.timer, resources);
  capture_httpc_result(record);
  send_packet(core::PACKET_HTTPC);
}

NOCTIL_RECORDER(record_curl_multi) {
  core::StepRecords& s = steps();
  if (s.httpc.url == nullptr || std::strcmp(s.httpc.url, kMultiUrl) != 0) {
    free_text(s.httpc.url);
    s.httpc.url = estrndup(kMultiUrl, sizeof(kMultiUrl) - 1);
  }
  core::CurlMultiStep& multi = s.curl_multi;
  if (phase == kPhaseAfter) {
    core::step_timer_stop(multi.timer);
    return;
  }
  if (multi.open == 0) {
    core::step_timer_start(multi.timer, NOCTIL_G(request).epoch);
    multi.open = 1;
  }
  multi.call_count += 1;
}

NOCTIL_RECORDER(record_curl_multi_close) {
  if (phase != kPhaseBefore) return;
  core::StepRecords& s = steps();
  if (s.curl_multi.open != 0) {
    // No detail is asked for a multi transfer: the error texts that stand are an earlier
    // curl_exec's and do not describe it.
    free_text(s.httpc.error_type);
    free_text(s.httpc.error_message);
    free_text(s.httpc.stack);
    send_packet(core::PACKET_HTTPC_MULTI);
  }
  free_text(s.curl_multi.text1);
  free_text(s.curl_multi.text2);
  s.curl_multi = core::CurlMultiStep{};
}

void capture_httpc_result(core::CallRecord* record) {
  core::HttpcStep& httpc = steps().httpc;
  free_text(httpc.error_type);
  free_text(httpc.error_message);
  free_text(httpc.stack);
  if (record == nullptr || !NOCTIL_G(profile_curl_return_enabled) || record->recorded == 0 ||
      record->return_value == nullptr) {
    return;
  }
  const bool detail = NOCTIL_G(profile_curl_error_info_enabled);
  if (core::zval_bool_state(record->return_value) == 0) {
    if (detail) {
      fetch_curl_error(record);
    } else {
      set_generic_error();
    }
  } else if (detail) {
    check_http_status(record);
  }
}

void fetch_curl_error(core::CallRecord* record) {
  if (record == nullptr) return;
  zval number;
  call_with_handle("curl_errno", record, &number);
  const zend_long code = Z_TYPE(number) == IS_LONG ? Z_LVAL(number) : 0;
  zval_ptr_dtor(&number);
  if (code == 0) {
    if (NOCTIL_G(profile_curl_error_ignore_empty)) set_generic_error();
    return;
  }
  const auto n = static_cast<int32_t>(code);
  zval detail;
  call_with_handle("curl_error", record, &detail);
  smart_str type{};
  smart_str message{};
  core::append_text_number(&type, n, kReturnFalse);
  core::append_number_colon(&message, n, Z_TYPE(detail) == IS_STRING ? Z_STRVAL(detail) : nullptr);
  set_built_error(type, message);
  smart_str_free(&type);
  smart_str_free(&message);
  zval_ptr_dtor(&detail);
}

void check_http_status(core::CallRecord* record) {
  if (record == nullptr || !is_handle(&record->handle_arg)) return;
  if (response_code(record) < 400) return;
  zval info;
  call_with_handle("curl_getinfo", record, &info);
  const zval* status =
      Z_TYPE(info) == IS_ARRAY ? zend_hash_str_find(Z_ARRVAL(info), "http_code", 9) : nullptr;
  if (status != nullptr && Z_TYPE_P(status) == IS_LONG && Z_LVAL_P(status) >= 400) {
    // The lines the request was sent with (CURLINFO_HEADER_OUT) carry its credentials and cookies.
    SEPARATE_ARRAY(&info);
    zend_hash_str_del(Z_ARRVAL(info), "request_header", 14);
    smart_str type{};
    smart_str message{};
    core::append_text_number(&type, static_cast<int32_t>(Z_LVAL_P(status)), kServerError);
    core::append_array_values(&message, Z_ARRVAL(info));
    set_built_error(type, message);
    smart_str_free(&type);
    smart_str_free(&message);
  }
  zval_ptr_dtor(&info);
}

void inject_trace_headers(core::CallRecord* record, zval* lines) {
  if (!NOCTIL_G(mtrace_auto_inject_enabled) || record == nullptr ||
      Z_TYPE(record->handle_arg) == IS_UNDEF || lines == nullptr || Z_TYPE_P(lines) != IS_ARRAY) {
    return;
  }
  const zval* line;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(lines), line) {
    if (Z_TYPE_P(line) == IS_STRING &&
        zend_memnstr(Z_STRVAL_P(line), kTracePrefix, sizeof(kTracePrefix) - 1,
                     Z_STRVAL_P(line) + Z_STRLEN_P(line)) != nullptr) {
      return;
    }
  }
  ZEND_HASH_FOREACH_END();
  if (NOCTIL_G(request).record.mtid == 0 || !is_handle(&record->handle_arg)) return;
  SEPARATE_ARRAY(lines);
  const uint32_t script_lines = zend_hash_num_elements(Z_ARRVAL_P(lines));
  mtrace_header_lines(lines);
  if (zend_hash_num_elements(Z_ARRVAL_P(lines)) == script_lines) return;
  set_header_lines(&record->handle_arg, lines);
}

}  // namespace php_noctil::intercept
