// php_noctil/core: the module globals `ext_globals` and the module's shared declarations.
//
// One record per interpreter thread. Every access goes through NOCTIL_G (the thread's own record),
// so no field is shared between threads and none needs a lock.
#ifndef PHP_NOCTIL_CORE_PHP_NOCTIL_H_
#define PHP_NOCTIL_CORE_PHP_NOCTIL_H_

#include <cstdint>

#include "php_noctil/core/message.h"
#include "php_noctil/core/php_headers.h"
#include "php_noctil/core/settings_table.h"
#include "php_noctil/core/trace_header.h"
#include "php_noctil/intercept/connection_list.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/named_object.h"

#define PHP_NOCTIL_EXTNAME "noctil"
#define PHP_NOCTIL_VERSION "2.13.1.20260107"

extern zend_module_entry noctil_module_entry;

namespace php_noctil {
// Room for the functions of the hook table's rows (hook_table.cpp checks that it suffices).
inline constexpr size_t kHookedFunctionSlots = 128;
}  // namespace php_noctil

// Everything that lives for one request. RINIT clears it by zeroing, never by freeing: its texts
// are request memory (emalloc), which the interpreter has already reclaimed when the next request
// starts. Later parts of the extension add their per-request fields (trace fields, per-request
// lists) here so that the same clear covers them.
struct noctil_request_area {
  // What the messages read of the request (identity, texts, start and end figures, numbering,
  // trace fields) and the flags of the request-end decision.
  php_noctil::core::RequestRecord record;
  // The step record of each message kind, filled by the recorders.
  php_noctil::core::StepRecords steps;
  // Request start in wall-clock ms and in monotonic ms: the epoch of every step timer.
  php_noctil::core::RequestEpoch epoch;

  // Request identity that no message carries; texts are request memory, null when absent.
  char* command_line;
  char* get_params_text;
  char* post_params_text;
  char* file_params_text;
  int32_t user_found;
  int64_t start_peak;

  // User step: open between noctil_begin_user_step and noctil_end_user_step.
  int32_t user_step_open;
  char* user_step_name;
  int32_t user_step_stack_flag;
  char* user_step_stack;
  php_noctil::core::StepTimer user_step_timer;

  // The outgoing trace headers of this request (the incoming trace fields are in `record`).
  php_noctil::core::OutgoingTrace trace_out;

  // Depth of calls that call_php_function is running on this thread: the extension's own hooks
  // record nothing while it is above 0.
  int32_t own_call_depth;

  // From the transaction's start message to its end message: only then do the call recorders
  // record (send_packet keeps it).
  bool transaction_open;

  // The call recorders' lists: open database connections and bound statement parameters
  // (php_noctil/intercept/request_lists.h).
  php_noctil::intercept::RequestList connections;
  php_noctil::intercept::RequestList statements;

  // Shared-block view of this request; null when not mapped.
  void* shm_view;
  int32_t active_state;
};

#define NOCTIL_SETTING_FIELD_FLAG(field) bool field;
#define NOCTIL_SETTING_FIELD_LONG(field) zend_long field;
#define NOCTIL_SETTING_FIELD_TEXT(field) char* field;
#define NOCTIL_SETTING_FIELD(kind, field, name, def, access, block, treat) \
  NOCTIL_SETTING_FIELD_##kind(field)

ZEND_BEGIN_MODULE_GLOBALS(noctil)
// Identity of the monitored application. The project code keeps the 64 bits the agent reads
// from the access key.
int64_t pcode;
int32_t oid;
int32_t okind_hash;

// Settings: one field per entry of the settings table, written by the interpreter's handlers.
// Those of the datagram writer and the message serialiser are the members of `udp` and `msg`.
NOCTIL_SETTINGS_BEFORE_WIRE(NOCTIL_SETTING_FIELD)
php_noctil::core::UdpSettings udp;
php_noctil::core::MessageSettings msg;
NOCTIL_SETTINGS_AFTER_WIRE(NOCTIL_SETTING_FIELD)
// The configured values of the two switches that a request may turn off for itself; request
// start puts them back into the settings' fields.
bool configured_ext_trace_enabled;
bool configured_ext_profile_enabled;

// Shared-block link, kept across requests: the block's descriptor (-1: not open) and the mapped
// mutex object (null: not open), with the names they were opened by.
int shm_mapping;
platform::shm::SharedMutex* shm_mutex;
char shm_name[platform::shm::kNameCapacity];
char shm_mutex_name[platform::shm::kNameCapacity];

// State of the transaction-id generator of this thread.
uint64_t id_state;

// The thread's send buffer, kept across requests (what a request leaves in it is sent at the
// next request start), and the scratch block in which each message is built.
php_noctil::core::SendBuffer send;
php_noctil::core::MessageBuffer message;

// The functions of the hook table's rows as install_handler_overrides found them in this thread's
// function table at request start, for restore_handler_overrides at its end (null: none found, or
// no installation in this request). An internal function stays where it is for the request.
zend_function* hooked_functions[php_noctil::kHookedFunctionSlots];

noctil_request_area request;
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

// A transaction of the script's own inside the running request (request.cpp): a new transaction
// id, the start figures, host "CLI" and `name` as its URI (none when empty), and its start message;
// its end takes the end figures and sends the end message. The request's own end later sends one
// more end message for the same id. Nothing happens while noctil.enabled is off.
void BeginDaemonTransaction(const char* name, size_t length);
void EndDaemonTransaction();

}  // namespace php_noctil

// Transaction ids (request.cpp): the thread's generator seeded from the clock, `seed` and the
// thread id; and the next draw of the same generator. Never zero, never negative.
int64_t random_id_seeded(int64_t seed);
int64_t random_id();

// The name of the function that an interpreter call frame runs, or null when the frame or its
// function is absent or the function has no name (a script's main code).
const char* frame_function_name(const zend_execute_data* frame);

#endif  // PHP_NOCTIL_CORE_PHP_NOCTIL_H_
