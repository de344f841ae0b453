// php_noctil/core: the module globals `ext_globals` and the module's shared declarations.
//
// One record per interpreter thread. Every access goes through NOCTIL_G (the thread's own record),
// so no field is shared between threads and none needs a lock.
#ifndef PHP_NOCTIL_CORE_PHP_NOCTIL_H_
#define PHP_NOCTIL_CORE_PHP_NOCTIL_H_

#include <cstdint>

#include "php_noctil/core/php_headers.h"
#include "php_noctil/core/settings_table.h"

#define PHP_NOCTIL_EXTNAME "noctil"
#define PHP_NOCTIL_VERSION "2.13.1.20260107"

extern zend_module_entry noctil_module_entry;

// Wall-clock reading as the record keeps it.
struct noctil_timeval {
  int64_t sec;
  int32_t usec;
};

// Processor time of the process: user and system.
struct noctil_usage {
  noctil_timeval user;
  noctil_timeval sys;
};

// Everything that lives for one request. RINIT clears it by zeroing, never by freeing: its texts
// are request memory (emalloc), which the interpreter has already reclaimed when the next request
// starts. Later parts of the extension add their per-request fields (trace fields, step areas,
// per-request lists) here so that the same clear covers them.
struct noctil_request_area {
  // Request identity; texts are request memory, null when absent.
  int64_t pid;
  int64_t tid;
  int64_t txid;
  char* command_line;
  char* host;
  char* uri;
  char* method;
  char* client_ip;
  char* user_agent;
  char* referer;
  char* user_id;
  char* get_params_text;
  char* post_params_text;
  char* file_params_text;
  int32_t status;
  int32_t user_found;
  // Request-end flags read by the end message.
  int32_t error_seen;
  int32_t dropped_below_base_time;
  int32_t ignored_below_ignore_time;
  int64_t ignored_elapsed_ms;

  // Request figures.
  noctil_timeval start_tv;
  noctil_timeval end_tv;
  int64_t start_mem;
  int64_t end_mem;
  int64_t start_peak;
  int64_t end_peak;
  noctil_usage start_usage;
  noctil_usage end_usage;
  int64_t start_ms;
  int64_t start_counter_ms;

  // User step.
  int32_t user_step_open;
  char* user_step_name;
  int32_t user_step_stack_flag;
  char* user_step_stack;

  // Message numbering.
  int32_t index;
  int32_t parent;

  // Shared-block view of this request; null when not mapped.
  void* shm_view;
  int32_t active_state;
};

// Figures of the request end, written at RSHUTDOWN or by the engine hooks.
struct noctil_end_figures {
  int32_t user_func_count;
  int32_t user_func_profiled_count;
  int32_t internal_func_count;
  int32_t internal_func_profiled_count;
  int32_t user_cpu_ms;
  int32_t sys_cpu_ms;
  int64_t end_peak_mem;
};

#define NOCTIL_SETTING_FIELD_FLAG(field) bool field;
#define NOCTIL_SETTING_FIELD_LONG(field) zend_long field;
#define NOCTIL_SETTING_FIELD_TEXT(field) char* field;
#define NOCTIL_SETTING_FIELD(kind, field, name, def, access, block, treat) \
  NOCTIL_SETTING_FIELD_##kind(field)

ZEND_BEGIN_MODULE_GLOBALS(noctil)
// Identity of the monitored application.
int32_t pcode;
int32_t oid;
int32_t okind_hash;

// Settings: one field per entry of the settings table, written by the interpreter's handlers.
NOCTIL_SETTINGS(NOCTIL_SETTING_FIELD)
// The configured values of the two switches that a request may turn off for itself; request
// start puts them back into the settings' fields.
bool configured_ext_trace_enabled;
bool configured_ext_profile_enabled;

// Shared-block link, kept across requests. -1 means no descriptor.
int shm_mapping;
int shm_mutex;
char shm_name[64];
char shm_mutex_name[64];

// State of the transaction-id generator of this thread.
uint64_t id_state;

noctil_request_area request;
noctil_end_figures end;
ZEND_END_MODULE_GLOBALS(noctil)

ZEND_EXTERN_MODULE_GLOBALS(noctil)
#define NOCTIL_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(noctil, v)

#if defined(ZTS) && defined(COMPILE_DL_NOCTIL)
ZEND_TSRMLS_CACHE_EXTERN()
#endif

namespace php_noctil {

// Registers and unregisters the settings table (settings.cpp).
void RegisterSettings(int module_type, int module_number);
void UnregisterSettings(int module_type, int module_number);
// Puts the configured values of ext.trace_enabled and ext.profile_enabled back into their fields.
void RestoreConfiguredSwitches();

}  // namespace php_noctil

// Transaction ids (request.cpp): the thread's generator seeded from the clock, `seed` and the
// thread id; and the next draw of the same generator. Never zero, never negative.
int64_t random_id_seeded(int64_t seed);
int64_t random_id();

// The name of the function that an interpreter call frame runs, or null when the frame or its
// function is absent or the function has no name (a script's main code).
const char* frame_function_name(const zend_execute_data* frame);

#endif  // PHP_NOCTIL_CORE_PHP_NOCTIL_H_
