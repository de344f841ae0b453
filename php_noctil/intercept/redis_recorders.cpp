/*
 * Turns calls on a Redis object into connect and SQL steps. A connect builds its own connection
 * text and registers it under the object id; a command writes itself out as the SQL text and then
 * looks up that registration; a close drops it. Phase 1 does all of this work, and phase 0 only
 * hands over to the shared finishing helpers.
 */
#include "php_noctil/intercept/redis_recorders.h"

#include <string_view>

#include "php_noctil/core/message.h"
#include "php_noctil/core/util.h"
#include "php_noctil/core/value_text.h"
#include "php_noctil/intercept/connection_list.h"
#include "php_noctil/intercept/request_lists.h"

extern "C" {
#include "zend_smart_str.h"
}

namespace php_noctil::intercept {

namespace {

size_t length_of(const smart_str& text) {
  return text.s != nullptr ? ZSTR_LEN(text.s) : 0;
}

// Commands whose arguments may carry a password or a key.
bool authenticates(const zval* name) {
  if (name == nullptr || Z_TYPE_P(name) != IS_STRING) return false;
  for (const std::string_view command : {"auth", "hello", "acl", "config", "migrate"}) {
    // Both lengths count in the comparison, so AUTH matches but a longer word beginning with auth
    // does not.
    if (zend_binary_strcasecmp(Z_STRVAL_P(name), Z_STRLEN_P(name), command.data(),
                               command.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

NOCTIL_RECORDER(record_redis_connect) {
  if (phase == kPhaseAfter) {
    connect_finish(record, DB_REDIS);
    return;
  }
  // Passing no arguments clears the previous connection text, which a connect without a host would
  // otherwise send again.
  connect_start(record, nullptr, 0, 0);
  if (!has_args(args, count)) return;
  // "host:port": a host that is no text is empty, a port that is no integer 0.
  const zval* host = call_arg(args, 0);
  // Null when only a host was given, so a connect to host h alone is written as h:0.
  const zval* port = call_arg(args, 1);
  smart_str text{};
  if (host != nullptr && Z_TYPE_P(host) == IS_STRING) smart_str_append(&text, Z_STR_P(host));
  smart_str_appendc(&text, ':');
  char digits[core::kDecimalSize];
  smart_str_appendl(
      &text, digits,
      core::format_decimal(
          port != nullptr && Z_TYPE_P(port) == IS_LONG ? static_cast<int64_t>(Z_LVAL_P(port)) : 0,
          digits));
  set_connect_text(ZSTR_VAL(text.s), ZSTR_LEN(text.s));
  smart_str_free(&text);
  // Registered before the call: a failed connect leaves its object registered.
  db_connection_add(record->object_id, connect_text(), DB_REDIS);
}

NOCTIL_RECORDER(record_redis_command) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_REDIS);
    return;
  }
  sql_start(record);
  // The call written out: "Class::method(arguments)", at most the SQL text's bound in all.
  smart_str text{};
  if (zend_string* full = core::call_full_name(record)) smart_str_append(&text, full);
  smart_str_appendc(&text, '(');
  // The extra byte is kept for the closing parenthesis: "Redis::get(" is 11 bytes, so used is 12.
  // The test below also keeps the subtraction for bound.room from wrapping below zero.
  const size_t used = length_of(text) + 1;
  const zend_string* method = record->function_name;
  if (used < core::kLongTextBound && has_args(args, count) && method != nullptr &&
      !zend_string_equals_literal_ci(method, "auth")) {
    core::ValueTextBound bound;
    bound.room = core::kLongTextBound - used;
    const zval* first = call_arg(args, 0);
    const bool raw = zend_string_equals_literal_ci(method, "command") ||
                     zend_string_equals_literal_ci(method, "rawcommand");
    if (raw && authenticates(first)) {
      core::append_value_text(&text, first, bound);
    } else {
      // Reached only when the arguments may be shown; it asks for an array of them, which
      // record_around frees after the call.
      core::append_array_values(&text, Z_ARRVAL_P(core::call_args_array(args)), bound);
    }
  }
  smart_str_appendc(&text, ')');
  set_sql_text(ZSTR_VAL(text.s), ZSTR_LEN(text.s));
  smart_str_free(&text);
  select_connection(record->object_id, DB_REDIS);
}

NOCTIL_RECORDER(record_redis_close) {
  if (phase != kPhaseBefore) return;
  db_connection_remove(record->object_id, DB_REDIS, false);
}

}  // namespace php_noctil::intercept
