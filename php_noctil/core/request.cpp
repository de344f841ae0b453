// php_noctil/core: request start-up and shutdown, transaction ids and call-frame names.
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "php_noctil/core/capture.h"
#include "php_noctil/core/guard.h"
#include "php_noctil/core/id_generator.h"
#include "php_noctil/core/mtrace.h"

#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/request_text.h"
#include "php_noctil/core/shm_link.h"
#include "php_noctil/core/transport.h"
#include "php_noctil/intercept/hook_table.h"
#include "php_noctil/intercept/request_lists.h"

namespace {

namespace wire = php_noctil::core;
namespace intercept = php_noctil::intercept;

wire::TimeOfDay WallClock() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return {static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
}

// The figures cover the whole process, other threads included. If the call fails, user and system
// time both stay zero.
wire::CpuUsage ProcessUsage() {
  struct rusage ru;
  wire::CpuUsage usage{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    usage.user = {static_cast<int64_t>(ru.ru_utime.tv_sec),
                  static_cast<int64_t>(ru.ru_utime.tv_usec)};
    usage.sys = {static_cast<int64_t>(ru.ru_stime.tv_sec),
                 static_cast<int64_t>(ru.ru_stime.tv_usec)};
  }
  return usage;
}

// Each division truncates on its own, as the agent expects.
int32_t CpuMs(const wire::TimeOfDay& start, const wire::TimeOfDay& end) {
  // From 1.999600 s to 2.000400 s this gives 1000 + 0 - 999 = 1 ms, although only 0.8 ms passed.
  return static_cast<int32_t>((end.sec - start.sec) * 1000 + end.usec / 1000 - start.usec / 1000);
}

int64_t SeedAndDraw(int64_t seed, int64_t thread_id) {
  const wire::TimeOfDay now = WallClock();
  // The seeded state stays in the thread's globals, where random_id continues it for span ids.
  NOCTIL_G(id_state) = php_noctil::SeedIdState(now.sec, now.usec, seed, thread_id);
  return php_noctil::NextId(NOCTIL_G(id_state));
}

void FreeText(char*& text) {
  if (text != nullptr) efree(text);
  text = nullptr;
}

// The request texts are request memory allocated during this request.
void FreeRequestTexts() {
  noctil_request_area& a = NOCTIL_G(request);
  wire::RequestRecord& r = a.record;
  // The list holds the addresses of the fields, so FreeText also nulls each one and a second pass
  // over them frees nothing twice.
  for (char** text : {&a.command_line, &r.host, &r.uri, &r.method, &r.client_ip, &r.user_agent,
                      &r.referer, &r.user_id, &a.get_params_text, &a.post_params_text,
                      &a.file_params_text, &a.user_step_name, &a.user_step_stack}) {
    FreeText(*text);
  }
}

// The wall clock, memory and resource figures of a transaction's start and of its end.
void TakeStartFigures() {
  noctil_request_area& a = NOCTIL_G(request);
  wire::RequestRecord& r = a.record;
  r.start_tv = WallClock();
  // The false argument asks for the memory in use, not for the larger segments reserved from the
  // system.
  r.start_mem = static_cast<int64_t>(zend_memory_usage(false));
  a.start_peak = static_cast<int64_t>(zend_memory_peak_usage(false));
  r.start_usage = ProcessUsage();
}

void TakeEndFigures() {
  wire::RequestRecord& r = NOCTIL_G(request).record;
  r.end_tv = WallClock();
  r.end_mem = static_cast<int64_t>(zend_memory_usage(false));
  r.end_peak_mem = static_cast<int64_t>(zend_memory_peak_usage(false));
  r.end_usage = ProcessUsage();
}

void RequestStartup() {
  // Runs before the enabled test, as does the restore in RequestShutdown, so overrides are paired
  // even for a request that records nothing.
  if (NOCTIL_G(ext_hook_overwrite_internal_function_enabled))
    intercept::install_handler_overrides();

  noctil_request_area& a = NOCTIL_G(request);
  wire::RequestRecord& r = a.record;
  // Saved before the clear wipes it, because StartRequestBuffer needs the id of the request that
  // last used the send buffer.
  const int64_t previous_txid = r.txid;
  // The previous request's texts were request memory the interpreter has reclaimed: zero, never
  // free.
  std::memset(&a, 0, sizeof(a));
  r.index = 10;
  r.parent = -1;
  php_noctil::StartRequestBuffer(previous_txid);

  // These lie outside the request area, so the clear above does not reach them and the last
  // request's identity would otherwise remain.
  NOCTIL_G(pcode) = 0;
  NOCTIL_G(oid) = 0;
  // An ignored URI leaves ext_trace_enabled false on this thread. Without this step, the requests
  // after it would stay untraced as well.
  php_noctil::RestoreConfiguredSwitches();

  // A disabled request stops here with a cleared area and a zero txid, but with its send buffer
  // already prepared.
  if (!NOCTIL_G(enabled)) return;

  r.pid = static_cast<int64_t>(getpid());
  r.tid = static_cast<int64_t>(gettid());
  r.txid = SeedAndDraw(r.pid, r.tid);
  TakeStartFigures();
  // The same instant on two clocks: 12 s and 345678 us become 12345 ms of wall time, paired with a
  // monotonic reading taken right after.
  a.epoch.start_ms = r.start_tv.sec * 1000 + r.start_tv.usec / 1000;
  a.epoch.start_counter_ms = wire::monotonic_ms();
  NOCTIL_G(okind_hash) = wire::crc32_text(NOCTIL_G(okind));

  // The block is mapped before its configuration is read, and the request is counted in last.
  // RequestShutdown goes the other way, counting it out before it unmaps the view.
  if (NOCTIL_G(shm_enabled)) {
    a.shm_view = nullptr;
    shm_open();
    shm_mutex_open();
    shm_map();
    shm_read_config();
    a.active_state = -1;
    active_state_update(1, ACTIVE_STATE_START);
  }

  // Must come before the ignore tests: r.uri is null since the clear, and a null URI matches no
  // list entry.
  capture_request();

  // Not traced: no start message now and no end message at shutdown.
  if (!NOCTIL_G(ext_trace_enabled) || wire::in_comma_list(NOCTIL_G(ext_ignore_uris), r.uri)) {
    // RequestShutdown reads this flag to decide on the end message, so a URI match has to be
    // stored here and not just acted on.
    NOCTIL_G(ext_trace_enabled) = false;
    return;
  }
  if (wire::in_comma_list(NOCTIL_G(ext_ignore_profile_uris), r.uri))
    NOCTIL_G(ext_profile_enabled) = false;

  // Parsed before the start message is sent, so that the record already holds the trace fields by
  // then.
  mtrace_parse_headers();
  send_packet(wire::PACKET_REQUEST);
  if (NOCTIL_G(profile_http_parameter_enabled) &&
      wire::starts_with(r.uri, NOCTIL_G(profile_http_parameter_url_prefix))) {
    capture_post_parameters();
    capture_get_parameters();
    capture_file_parameters();
  }
  if (NOCTIL_G(profile_http_header_enabled)) capture_http_headers();
}

void RequestShutdown() {
  if (NOCTIL_G(ext_hook_overwrite_internal_function_enabled))
    intercept::restore_handler_overrides();
  noctil_request_area& a = NOCTIL_G(request);
  wire::RequestRecord& r = a.record;
  if (!NOCTIL_G(enabled)) {
    // Only a request whose own start took the switch off from the shared block holds a view here.
    // That start counted it, so its end takes it out again.
    if (a.shm_view != nullptr) {
      // This path skips TakeEndFigures, so the end time is taken here, before the state update.
      r.end_tv = WallClock();
      active_state_update(0, ACTIVE_STATE_END);
      shm_unmap();
    }
    return;
  }

  TakeEndFigures();
  r.user_cpu_ms = CpuMs(r.start_usage.user, r.end_usage.user);
  r.sys_cpu_ms = CpuMs(r.start_usage.sys, r.end_usage.sys);
  r.status = static_cast<int32_t>(SG(sapi_headers).http_response_code);

  // Has to precede FreeRequestTexts, while the record still holds the URI, host and other texts.
  if (NOCTIL_G(ext_trace_enabled)) send_packet(wire::PACKET_REQUEST_END);

  // Request memory is still alive during this callback, so freeing is valid here, unlike at
  // request start, where the same pointers would be stale.
  FreeRequestTexts();
  mtrace_reset();
  if (NOCTIL_G(shm_enabled)) {
    active_state_update(0, ACTIVE_STATE_END);
    shm_unmap();
  }
  intercept::release_request_lists();
  release_step_texts();
}

}  // namespace

PHP_RINIT_FUNCTION(noctil) {
#if defined(ZTS) && defined(COMPILE_DL_NOCTIL)
  // NOCTIL_G reads through this per-thread cache, so it is refreshed before RequestStartup touches
  // any global.
  ZEND_TSRMLS_CACHE_UPDATE();
#endif
  php_noctil::Guarded(RequestStartup);
  return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(noctil) {
  php_noctil::Guarded(RequestShutdown);
  return SUCCESS;
}

namespace php_noctil {

void BeginDaemonTransaction(const char* name, size_t length) {
  if (!NOCTIL_G(enabled)) return;
  wire::RequestRecord& r = NOCTIL_G(request).record;
  // Replaces the request's own id and does not keep the old one. The process id recorded at
  // request start serves as the seed again, with the current time and thread id.
  r.txid = random_id_seeded(r.pid);
  TakeStartFigures();
  FreeText(r.host);
  r.host = estrdup("CLI");
  FreeText(r.uri);
  // Copied into request memory because the name belongs to the caller. With an empty name the URI
  // stays null after the free above.
  if (length > 0) r.uri = estrndup(name, length);
  send_packet(wire::PACKET_REQUEST);
}

// Leaves the host and URI texts in the record, where RequestShutdown later frees them.
void EndDaemonTransaction() {
  if (!NOCTIL_G(enabled)) return;
  TakeEndFigures();
  send_packet(wire::PACKET_REQUEST_END);
}

}  // namespace php_noctil

int64_t random_id_seeded(int64_t seed) {
  return SeedAndDraw(seed, static_cast<int64_t>(gettid()));
}

// Advances the thread's state on each call, without reading the clock again.
int64_t random_id() {
  return php_noctil::NextId(NOCTIL_G(id_state));
}

// The result points into the function's own name string: callers must not free it, and must copy
// it to keep it longer than the function.
const char* frame_function_name(const zend_execute_data* frame) {
  if (frame == nullptr || frame->func == nullptr) return nullptr;
  const zend_string* name = frame->func->common.function_name;
  return name != nullptr ? ZSTR_VAL(name) : nullptr;
}
