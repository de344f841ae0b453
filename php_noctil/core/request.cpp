// php_noctil/core: request start-up and shutdown, transaction ids and call-frame names.
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "php_noctil/core/guard.h"
#include "php_noctil/core/id_generator.h"
#include "php_noctil/core/pending_hooks.h"
#include "php_noctil/core/php_noctil.h"

namespace {

noctil_timeval WallClock() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return {static_cast<int64_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
}

// Milliseconds of the monotonic clock; steps time themselves against it.
int64_t CounterMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

noctil_usage ProcessUsage() {
  struct rusage ru;
  noctil_usage usage{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    usage.user = {static_cast<int64_t>(ru.ru_utime.tv_sec),
                  static_cast<int32_t>(ru.ru_utime.tv_usec)};
    usage.sys = {static_cast<int64_t>(ru.ru_stime.tv_sec),
                 static_cast<int32_t>(ru.ru_stime.tv_usec)};
  }
  return usage;
}

// Each division truncates on its own, as the agent expects.
int32_t CpuMs(const noctil_timeval& start, const noctil_timeval& end) {
  return static_cast<int32_t>((end.sec - start.sec) * 1000 + end.usec / 1000 - start.usec / 1000);
}

bool StartsWith(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr) return false;
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

int64_t SeedAndDraw(int64_t seed, int64_t thread_id) {
  const noctil_timeval now = WallClock();
  NOCTIL_G(id_state) = php_noctil::SeedIdState(now.sec, now.usec, seed, thread_id);
  return php_noctil::NextId(NOCTIL_G(id_state));
}

void FreeText(char*& text) {
  if (text != nullptr) efree(text);
  text = nullptr;
}

// The request texts are request memory allocated during this request.
void FreeRequestTexts() {
  noctil_request_area& r = NOCTIL_G(request);
  for (char** text : {&r.command_line, &r.host, &r.uri, &r.method, &r.client_ip, &r.user_agent,
                      &r.referer, &r.user_id, &r.get_params_text, &r.post_params_text,
                      &r.file_params_text, &r.user_step_name, &r.user_step_stack}) {
    FreeText(*text);
  }
}

void RequestStartup() {
  if (NOCTIL_G(ext_hook_overwrite_internal_function_enabled)) install_handler_overrides();

  // The previous request's texts were request memory the interpreter has reclaimed: zero, never
  // free.
  std::memset(&NOCTIL_G(request), 0, sizeof(NOCTIL_G(request)));
  std::memset(&NOCTIL_G(end), 0, sizeof(NOCTIL_G(end)));
  noctil_request_area& r = NOCTIL_G(request);
  r.index = 10;
  r.parent = -1;
  udp_reset_buffer();

  NOCTIL_G(pcode) = 0;
  NOCTIL_G(oid) = 0;
  php_noctil::RestoreConfiguredSwitches();

  if (!NOCTIL_G(enabled)) return;

  r.pid = static_cast<int64_t>(getpid());
  r.tid = static_cast<int64_t>(gettid());
  r.txid = SeedAndDraw(r.pid, r.tid);
  r.start_tv = WallClock();
  r.start_ms = r.start_tv.sec * 1000 + r.start_tv.usec / 1000;
  r.start_counter_ms = CounterMs();
  r.start_mem = static_cast<int64_t>(zend_memory_usage(false));
  r.start_peak = static_cast<int64_t>(zend_memory_peak_usage(false));
  r.start_usage = ProcessUsage();
  NOCTIL_G(okind_hash) = text_crc32(NOCTIL_G(okind));

  if (NOCTIL_G(shm_enabled)) {
    r.shm_view = nullptr;
    shm_open();
    shm_mutex_open();
    shm_map();
    shm_read_config();
    r.active_state = -1;
    active_state_update(1, ACTIVE_STATE_START);
  }

  capture_request();

  // Not traced: no start message now and no end message at shutdown.
  if (!NOCTIL_G(ext_trace_enabled) || in_comma_list(NOCTIL_G(ext_ignore_uris), r.uri)) {
    NOCTIL_G(ext_trace_enabled) = false;
    return;
  }
  if (in_comma_list(NOCTIL_G(ext_ignore_profile_uris), r.uri))
    NOCTIL_G(ext_profile_enabled) = false;

  mtrace_parse_headers();
  send_packet(PACKET_REQUEST);
  if (NOCTIL_G(profile_http_parameter_enabled) &&
      StartsWith(r.uri, NOCTIL_G(profile_http_parameter_url_prefix))) {
    capture_post_parameters();
    capture_get_parameters();
    capture_file_parameters();
  }
  if (NOCTIL_G(profile_http_header_enabled)) capture_http_headers();
}

void RequestShutdown() {
  if (NOCTIL_G(ext_hook_overwrite_internal_function_enabled)) restore_handler_overrides();
  if (!NOCTIL_G(enabled)) return;

  noctil_request_area& r = NOCTIL_G(request);
  noctil_end_figures& e = NOCTIL_G(end);
  r.end_tv = WallClock();
  r.end_mem = static_cast<int64_t>(zend_memory_usage(false));
  r.end_peak = static_cast<int64_t>(zend_memory_peak_usage(false));
  r.end_usage = ProcessUsage();
  e.user_cpu_ms = CpuMs(r.start_usage.user, r.end_usage.user);
  e.sys_cpu_ms = CpuMs(r.start_usage.sys, r.end_usage.sys);
  e.end_peak_mem = r.end_peak;
  r.status = static_cast<int32_t>(SG(sapi_headers).http_response_code);

  if (NOCTIL_G(ext_trace_enabled)) send_packet(PACKET_REQUEST_END);

  FreeRequestTexts();
  mtrace_reset();
  if (NOCTIL_G(shm_enabled)) {
    active_state_update(0, ACTIVE_STATE_END);
    shm_unmap();
  }
  release_request_lists();
  release_step_texts();
}

}  // namespace

PHP_RINIT_FUNCTION(noctil) {
#if defined(ZTS) && defined(COMPILE_DL_NOCTIL)
  ZEND_TSRMLS_CACHE_UPDATE();
#endif
  php_noctil::Guarded(RequestStartup);
  return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(noctil) {
  php_noctil::Guarded(RequestShutdown);
  return SUCCESS;
}

int64_t random_id_seeded(int64_t seed) {
  return SeedAndDraw(seed, static_cast<int64_t>(gettid()));
}

int64_t random_id() {
  return php_noctil::NextId(NOCTIL_G(id_state));
}

const char* frame_function_name(const zend_execute_data* frame) {
  if (frame == nullptr || frame->func == nullptr) return nullptr;
  const zend_string* name = frame->func->common.function_name;
  return name != nullptr ? ZSTR_VAL(name) : nullptr;
}
