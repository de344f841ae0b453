#include "php_noctil/tests/probe/probe.h"

#include <cstring>

#include "php_noctil/core/engine_util.h"
#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/transport.h"

namespace {

// noctil_probe_settings(): array of key => field value (bool, int, string, or null for a text
// setting without a value), in table order.
#define PROBE_READ_FLAG(key, field) add_assoc_bool(return_value, key, NOCTIL_G(field));
#define PROBE_READ_LONG(key, field) add_assoc_long(return_value, key, NOCTIL_G(field));
#define PROBE_READ_TEXT(key, field)                       \
  if (NOCTIL_G(field) == nullptr) {                       \
    add_assoc_null(return_value, key);                    \
  } else {                                                \
    add_assoc_string(return_value, key, NOCTIL_G(field)); \
  }
#define PROBE_READ(kind, field, name, def, access, block, treat) \
  PROBE_READ_##kind("noctil." name, field)

PHP_FUNCTION(noctil_probe_settings) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  NOCTIL_SETTINGS(PROBE_READ)
}

// noctil_probe_set(key, int): writes a flag or integer field directly, as the shared block's
// override and the ignore lists do. Returns false for an unknown key or a text setting.
#define PROBE_WRITE_FLAG(field) NOCTIL_G(field) = value != 0;
#define PROBE_WRITE_LONG(field) NOCTIL_G(field) = value;
#define PROBE_WRITE_TEXT(field) RETURN_FALSE;
#define PROBE_WRITE(kind, field, name, def, access, block, treat) \
  if (std::strcmp(key, "noctil." name) == 0) {                    \
    PROBE_WRITE_##kind(field) RETURN_TRUE;                        \
  }

PHP_FUNCTION(noctil_probe_set) {
  char* key = nullptr;
  size_t key_len = 0;
  zend_long value = 0;
  ZEND_PARSE_PARAMETERS_START(2, 2)
  Z_PARAM_STRING(key, key_len)
  Z_PARAM_LONG(value)
  ZEND_PARSE_PARAMETERS_END();
  (void)key_len;
  NOCTIL_SETTINGS(PROBE_WRITE)
  RETURN_FALSE;
}

// noctil_probe_request(): the request fields set by request start.
PHP_FUNCTION(noctil_probe_request) {
  ZEND_PARSE_PARAMETERS_NONE();
  const noctil_request_area& a = NOCTIL_G(request);
  const php_noctil::core::RequestRecord& r = a.record;
  array_init(return_value);
  add_assoc_long(return_value, "txid", r.txid);
  add_assoc_long(return_value, "pid", r.pid);
  add_assoc_long(return_value, "tid", r.tid);
  add_assoc_long(return_value, "index", r.index);
  add_assoc_long(return_value, "parent", r.parent);
  add_assoc_long(return_value, "start_ms", a.epoch.start_ms);
  add_assoc_long(return_value, "start_mem", r.start_mem);
  add_assoc_long(return_value, "okind_hash", NOCTIL_G(okind_hash));
  add_assoc_bool(return_value, "uri_set", r.uri != nullptr);
}

// noctil_probe_shm(): the thread's shared-block state: whether the descriptor, the mutex and this
// request's view are open, the object id taken from the block and the state the request is counted
// under.
PHP_FUNCTION(noctil_probe_shm) {
  ZEND_PARSE_PARAMETERS_NONE();
  const noctil_request_area& a = NOCTIL_G(request);
  array_init(return_value);
  add_assoc_bool(return_value, "mapping", NOCTIL_G(shm_mapping) >= 0);
  add_assoc_bool(return_value, "mutex", NOCTIL_G(shm_mutex) != nullptr);
  add_assoc_bool(return_value, "view", a.shm_view != nullptr);
  add_assoc_long(return_value, "oid", NOCTIL_G(oid));
  add_assoc_long(return_value, "active_state", a.active_state);
}

// noctil_probe_call_stack(?string fallback = null): the call stack text as a recorder gets it.
PHP_FUNCTION(noctil_probe_call_stack) {
  char* fallback = nullptr;
  size_t fallback_len = 0;
  ZEND_PARSE_PARAMETERS_START(0, 1)
  Z_PARAM_OPTIONAL
  Z_PARAM_STRING_OR_NULL(fallback, fallback_len)
  ZEND_PARSE_PARAMETERS_END();
  (void)fallback_len;
  smart_str text = {};
  php_noctil::core::build_call_stack_text(fallback, &text);
  smart_str_0(&text);
  if (text.s == nullptr) RETURN_EMPTY_STRING();
  RETURN_STR(text.s);
}

// noctil_probe_send_step(int kind, string text): fills the step record of `kind` as a recorder
// would (request-memory copies of `text`, a started and stopped timer) and sends it. Kinds: 4 SQL
// (connection "probe" and the text as SQL), 10 error (type "E_PROBE" and the text as message),
// 11 message (title "probe" and the text as description). Returns send_packet's result, or false
// for another kind.
PHP_FUNCTION(noctil_probe_send_step) {
  zend_long kind = 0;
  char* text = nullptr;
  size_t text_len = 0;
  ZEND_PARSE_PARAMETERS_START(2, 2)
  Z_PARAM_LONG(kind)
  Z_PARAM_STRING(text, text_len)
  ZEND_PARSE_PARAMETERS_END();
  noctil_request_area& a = NOCTIL_G(request);
  php_noctil::core::StepRecords& steps = a.steps;
  php_noctil::core::StepTimer* timer = nullptr;
  switch (kind) {
    case php_noctil::core::PACKET_DB_SQL:
      if (steps.sql.connection == nullptr) steps.sql.connection = estrdup("probe");
      if (steps.sql.sql != nullptr) efree(steps.sql.sql);
      steps.sql.sql = estrndup(text, text_len);
      timer = &steps.sql.timer;
      break;
    case php_noctil::core::PACKET_ERROR:
      if (steps.error.error_type == nullptr) steps.error.error_type = estrdup("E_PROBE");
      if (steps.error.error_message != nullptr) efree(steps.error.error_message);
      steps.error.error_message = estrndup(text, text_len);
      timer = &steps.error.timer;
      break;
    case php_noctil::core::PACKET_MESSAGE:
      if (steps.msg.title != nullptr) efree(steps.msg.title);
      if (steps.msg.desc != nullptr) efree(steps.msg.desc);
      steps.msg.title = estrdup("probe");
      steps.msg.desc = estrndup(text, text_len);
      timer = &steps.msg.timer;
      break;
    default:
      RETURN_FALSE;
  }
  php_noctil::core::step_timer_start(*timer, a.epoch);
  php_noctil::core::step_timer_stop(*timer);
  RETURN_LONG(send_packet(static_cast<int32_t>(kind)));
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_probe_none, 0, 0, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_probe_call_stack, 0, 0, 0)
ZEND_ARG_INFO(0, fallback)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_probe_send_step, 0, 0, 2)
ZEND_ARG_INFO(0, kind)
ZEND_ARG_INFO(0, text)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_probe_set, 0, 0, 2)
ZEND_ARG_INFO(0, key)
ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()

const zend_function_entry probe_functions[] = {
    PHP_FE(noctil_probe_settings, arginfo_probe_none) PHP_FE(noctil_probe_set, arginfo_probe_set)
        PHP_FE(noctil_probe_request, arginfo_probe_none)
            PHP_FE(noctil_probe_shm, arginfo_probe_none)
                PHP_FE(noctil_probe_call_stack, arginfo_probe_call_stack)
                    PHP_FE(noctil_probe_send_step, arginfo_probe_send_step) PHP_FE_END};

bool probe_registered = false;
bool call_probes_registered = false;
bool intercept_probes_registered = false;

}  // namespace

namespace php_noctil {

void ProbeStartup(int module_type) {
  probe_registered =
      zend_register_functions(nullptr, probe_functions, nullptr, module_type) == SUCCESS;
  call_probes_registered =
      zend_register_functions(nullptr, ProbeCallFunctions(), nullptr, module_type) == SUCCESS;
  intercept_probes_registered =
      zend_register_functions(nullptr, ProbeInterceptFunctions(), nullptr, module_type) == SUCCESS;
}

void ProbeShutdown() {
  if (probe_registered) zend_unregister_functions(probe_functions, -1, nullptr);
  if (call_probes_registered) zend_unregister_functions(ProbeCallFunctions(), -1, nullptr);
  if (intercept_probes_registered) {
    zend_unregister_functions(ProbeInterceptFunctions(), -1, nullptr);
  }
  probe_registered = false;
  call_probes_registered = false;
  intercept_probes_registered = false;
}

}  // namespace php_noctil
