// php_noctil/core: the PHP functions of the extension (declared in arginfo/noctil.stub.php; their
// argument information, arginfo/noctil_arginfo.h, is generated from it).
//
// Each leaves the script's view unchanged apart from its own result: a failed argument parse
// returns null after the interpreter's usual argument error, and nothing the extension does inside
// fails the call.
#include <cstring>

#include "php_noctil/core/guard.h"
#include "php_noctil/core/mtrace.h"
#include "php_noctil/core/php_noctil.h"
#include "php_noctil/intercept/method_recorders.h"

namespace {

void free_text(char*& text) {
  if (text != nullptr) efree(text);
  text = nullptr;
}

void close_user_step_fields() {
  noctil_request_area& area = NOCTIL_G(request);
  area.user_step_open = 0;
  free_text(area.user_step_name);
  free_text(area.user_step_stack);
}

void add_header(zval* headers, const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return;
  add_assoc_string(headers, key, value);
}

}  // namespace

ZEND_FUNCTION(noctil_hello_world) {
  RETURN_STRING("Hello World");
}

ZEND_FUNCTION(noctil_begin_user_step) {
  char* name = nullptr;
  size_t length = 0;
  bool format = true;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s|b", &name, &length, &format) == FAILURE) {
    RETURN_NULL();
  }
  php_noctil::Guarded([&] {
    close_user_step_fields();
    noctil_request_area& area = NOCTIL_G(request);
    // A name with a zero byte is cut there.
    const size_t used = strnlen(name, length);
    if (used > 0) area.user_step_name = estrndup(name, used);
    area.user_step_stack_flag = format ? 1 : 0;
    area.user_step_open = 1;
    php_noctil::intercept::record_user_step(true);
  });
}

ZEND_FUNCTION(noctil_end_user_step) {
  php_noctil::Guarded([&] {
    if (NOCTIL_G(request).user_step_open != 0) php_noctil::intercept::record_user_step(false);
    close_user_step_fields();
  });
}

ZEND_FUNCTION(noctil_begin_daemon_tx) {
  char* name = nullptr;
  size_t length = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &name, &length) == FAILURE) RETURN_NULL();
  php_noctil::Guarded([&] { php_noctil::BeginDaemonTransaction(name, length); });
}

ZEND_FUNCTION(noctil_end_daemon_tx) {
  php_noctil::Guarded([&] { php_noctil::EndDaemonTransaction(); });
}

ZEND_FUNCTION(noctil_mtrace_getopt) {
  array_init(return_value);
  php_noctil::Guarded([&] {
    if (NOCTIL_G(mtrace_enabled)) mtrace_build_headers();
    noctil_request_area& area = NOCTIL_G(request);
    if (area.record.mtid == 0) return;
    const php_noctil::core::OutgoingTrace& out = area.trace_out;
    add_header(return_value, NOCTIL_G(mtrace_traceparent_key), out.traceparent);
    add_header(return_value, NOCTIL_G(mtrace_poid_key), out.poid);
    if (NOCTIL_G(stat_mtrace_enabled))
      add_header(return_value, NOCTIL_G(mtrace_spec_key1), out.service);
    add_header(return_value, NOCTIL_G(mtrace_caller_key), out.caller);
  });
}

ZEND_FUNCTION(noctil_mtid) {
  if (!NOCTIL_G(mtrace_enabled)) RETURN_NULL();
  int64_t mtid = 0;
  php_noctil::Guarded([&] {
    mtrace_build_headers();
    mtid = NOCTIL_G(request).record.mtid;
  });
  RETURN_LONG(static_cast<zend_long>(mtid));
}
