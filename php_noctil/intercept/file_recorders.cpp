#include "php_noctil/intercept/file_recorders.h"

#include <cstring>
#include <string_view>

#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/transport.h"
#include "php_noctil/intercept/url_mask.h"

namespace php_noctil::intercept {

namespace {

struct FileCall {
  uint64_t dispatch_hash;
  std::string_view title;
  bool with_mode;  // the description is the path, ", " and the mode (argument 1)
};

uint64_t hash_of(std::string_view name) {
  return core::dispatch_hash(name.data(), name.size());
}

const FileCall kFileCalls[] = {
    {hash_of("fopen"), "fopen()", true},
    {hash_of("file"), "file()", false},
    {hash_of("file_get_contents"), "file_get_contents()", false},
    {hash_of("file_put_contents"), "file_put_contents()", false},
};

const FileCall* file_call_of(core::CallRecord* record) {
  const uint64_t hash = core::call_dispatch_hash(record);
  for (const FileCall& call : kFileCalls) {
    if (call.dispatch_hash == hash) return &call;
  }
  return nullptr;
}

void free_text(char*& text) {
  if (text != nullptr) efree(text);
  text = nullptr;
}

std::string_view string_arg(core::CallArgs* args, uint32_t index) {
  const zval* arg = call_arg(args, index);
  if (arg == nullptr || Z_TYPE_P(arg) != IS_STRING) return {nullptr, 0};
  return {Z_STRVAL_P(arg), Z_STRLEN_P(arg)};
}

// Phase 1: the step starts now.
void begin_step(core::CallRecord* record) {
  record->start_counter_ms = core::monotonic_ms();
}

// Phase 1: the description, `text` masked and followed by `separator` and `tail`.
void keep_description(core::CallRecord* record, std::string_view text, std::string_view separator,
                      std::string_view tail) {
  const TextSpan secret = url_password(text);
  const size_t head = masked_length(text, secret);
  zend_string* desc = zend_string_alloc(head + separator.size() + tail.size(), false);
  char* out = ZSTR_VAL(desc);
  write_masked(text, secret, out);
  if (!separator.empty()) std::memcpy(out + head, separator.data(), separator.size());
  if (!tail.empty()) std::memcpy(out + head + separator.size(), tail.data(), tail.size());
  out[ZSTR_LEN(desc)] = '\0';
  zval_ptr_dtor(&record->carry_value);
  ZVAL_STR(&record->carry_value, desc);
}

// Phase 0: the message step from what phase 1 kept (no texts when it kept no description), timed
// from the kept start to now, and sent.
void send_step(core::CallRecord* record, std::string_view title) {
  core::MsgStep& msg = NOCTIL_G(request).steps.msg;
  core::step_timer_start_at(msg.timer, NOCTIL_G(request).epoch, record->start_counter_ms);
  core::step_timer_stop(msg.timer);
  free_text(msg.title);
  free_text(msg.desc);
  if (!title.empty() && Z_TYPE(record->carry_value) == IS_STRING) {
    msg.title = estrndup(title.data(), title.size());
    msg.desc = estrndup(Z_STRVAL(record->carry_value), Z_STRLEN(record->carry_value));
  }
  send_packet(core::PACKET_MESSAGE);
}

// Both socket recorders: the host at `host_index`, the port after it.
void record_socket(core::CallRecord* record, core::CallArgs* args, uint32_t count, int phase,
                   uint32_t host_index, std::string_view title) {
  note_active_state(phase, ACTIVE_STATE_SOCKET);
  if (phase == kPhaseAfter) {
    send_step(record, title);
    return;
  }
  begin_step(record);
  if (!has_args(args, count)) return;
  const std::string_view host = string_arg(args, host_index);
  if (host.data() == nullptr) return;
  int32_t port = 0;
  if (count > host_index + 1) {
    const zval* value = call_arg(args, host_index + 1);
    if (value != nullptr && Z_TYPE_P(value) == IS_LONG) {
      port = static_cast<int32_t>(static_cast<uint32_t>(Z_LVAL_P(value)));
    }
  }
  char digits[core::kDecimalSize];
  keep_description(record, host, ":", {digits, core::format_decimal(port, digits)});
}

}  // namespace

NOCTIL_RECORDER(record_file_call) {
  const FileCall* call = file_call_of(record);
  if (phase == kPhaseAfter) {
    send_step(record, call != nullptr ? call->title : std::string_view());
    return;
  }
  begin_step(record);
  record->recorded = NOCTIL_G(profile_file_return_enabled) ? 1 : 0;
  if (!has_args(args, count) || call == nullptr) return;
  const std::string_view path = string_arg(args, 0);
  if (path.data() == nullptr) return;
  if (!call->with_mode) {
    keep_description(record, path, {}, {});
    return;
  }
  const std::string_view mode = string_arg(args, 1);
  if (mode.data() != nullptr) keep_description(record, path, ", ", mode);
}

NOCTIL_RECORDER(record_socket_connect) {
  record_socket(record, args, count, phase, 1, "Socket Connect");
}

NOCTIL_RECORDER(record_fsockopen) {
  record_socket(record, args, count, phase, 0, "FSock Open");
}

}  // namespace php_noctil::intercept
