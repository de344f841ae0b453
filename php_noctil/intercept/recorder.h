// php_noctil/intercept: the recorder protocol, and the steps that the database recorders share.
//
// A recorder turns one intercepted call into step messages. Its interceptor (a handler wrapper of
// the hook table, or the engine-hook route) calls it twice with the same CallRecord:
// - phase 1 (kPhaseBefore), before the hooked function runs, with the call's arguments (read in
//   place from its frame, core::CallArgs: positions from 0, references kept) and their count;
// - phase 0 (kPhaseAfter), after the function returned, with no arguments (null, and a count that
//   must not be read) and the record's `return_value` and `exception` set.
// In phase 1 a recorder that begins a step sets the record's `recorded` flag; it may leave a value
// for phase 0 in `carry_value` and keep an argument in `handle_arg` (call_arg_handle), both
// released by the interceptor. When profiling was switched off while the hooked function ran,
// phase 0 does not come: the interceptor then calls abandon_call, so nothing of phase 1 leaks into
// a later message.
//
// Recorders keep their state in the calling thread's ext_globals (the step records and the
// request lists) and never fail the call: they may call back into the interpreter only through
// call_php_function and read_php_property. Nothing in their frames has a destructor.
//
// The database recorders all follow one pattern, which the helpers below carry out:
// - connect: connect_start (phase 1); in phase 0 the registration of the connection, as its
//   library says, then connect_finish;
// - query and execute: sql_start, the SQL text, parameters and connection (phase 1), then
//   sql_finish (phase 0);
// - prepare: sql_prepare_start with the SQL text and connection (phase 1), prepare_finish
//   (phase 0): the later execute reports the statement, a failed prepare reports itself;
// - bind and close: list operations in phase 1 only.
#ifndef PHP_NOCTIL_INTERCEPT_RECORDER_H_
#define PHP_NOCTIL_INTERCEPT_RECORDER_H_

#include <cstddef>
#include <cstdint>

#include "php_noctil/core/call_record.h"
#include "php_noctil/core/engine_util.h"
#include "php_noctil/core/guard.h"
#include "php_noctil/core/php_headers.h"
#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/shm_link.h"

namespace php_noctil::intercept {

using Recorder = void (*)(core::CallRecord* record, core::CallArgs* args, uint32_t count,
                          int phase);
// Declares or defines a recorder (a recorder need not read every operand).
#define NOCTIL_RECORDER(name)                                                                 \
  void name([[maybe_unused]] core::CallRecord* record, [[maybe_unused]] core::CallArgs* args, \
            [[maybe_unused]] uint32_t count, int phase)
inline constexpr int kPhaseBefore = 1;
inline constexpr int kPhaseAfter = 0;

// The one recording gate of every route (handler wrappers, engine hooks, the observer, sessions,
// user steps): noctil.enabled and noctil.ext.profile_enabled are on and the current (maybe daemon)
// transaction's start message has been handed over and its end not yet. Inline: every call of a
// hooked function asks it.
inline bool recording() {
  return NOCTIL_G(enabled) && NOCTIL_G(ext_profile_enabled) && NOCTIL_G(request).transaction_open;
}

// The argument at `index`, references followed; null when there is no such argument.
inline zval* call_arg(core::CallArgs* args, uint32_t index) {
  zval* arg = core::call_args_at(args, index);
  if (arg != nullptr) ZVAL_DEREF(arg);
  return arg;
}
// The object held by the argument at `index`, or null.
zend_object* call_arg_object(core::CallArgs* args, uint32_t index);
// The array held by the argument at `index`, or null.
zval* call_arg_array(core::CallArgs* args, uint32_t index);
// True when there are arguments to read.
inline bool has_args(const core::CallArgs* args, uint32_t count) {
  return args != nullptr && count > 0;
}
// The handle of a resource or object value, else 0.
int64_t value_handle(const zval* value);

// noctil.profile_sql_param_enabled: statements' bound parameters are kept and sent.
bool sql_params_enabled();

// The interceptor's clean-up when phase 0 does not come: releases the record and clears what
// phase 1 set for the next message (the SQL step's parameter text).
void abandon_call(core::CallRecord* record);

// With noctil.shm_enabled, counts the phase of a recorded call in the shared block (the phase is
// the begin flag).
void note_active_state(int phase, ActiveState state);

// Starts or stops a step's timer; with `resources` also its memory and CPU readings.
void start_step_timer(core::StepTimer& timer, bool resources);
void stop_step_timer(core::StepTimer& timer, bool resources);

// Connect, phase 1: active state 3, the DB-connection timer, the recorded flag, and the
// DB-connection step's text from the argument at `host_index` (masked; none when the argument is
// absent or not a string).
void connect_start(core::CallRecord* record, core::CallArgs* args, uint32_t count,
                   uint32_t host_index);
// The connection text that connect_start set (masked), for the registration.
const char* connect_text();
// Replaces that text by a masked copy of `length` bytes of `text` (none for null), for libraries
// whose connection text is built from several arguments.
void set_connect_text(const char* text, size_t length);
// Connect, phase 0: active state 3 ended, the timer stopped, the error texts and the type-2
// message. The call has failed when it returned false or threw (call_failed), or, in the second
// form, as the recorder decided.
void connect_finish(core::CallRecord* record, uint32_t db_type);
void connect_finish(core::CallRecord* record, uint32_t db_type, bool failed);
// Connect, phase 0, of a library whose connect call returns the connection: a returned resource or
// object is registered under its handle with connect_text() (a failed connect registers nothing),
// then connect_finish.
void connect_finish_returned(core::CallRecord* record, uint32_t db_type);

// Query and execute, phase 1: active state 2, the SQL timer (measuring resources with
// noctil.ext.profile_sql_resource_enabled) and the recorded flag.
void sql_start(core::CallRecord* record);
// Prepare, phase 1: active state 2 and the recorded flag; no timer.
void sql_prepare_start(core::CallRecord* record);
// The SQL text: a string value copied whole, anything else (or null) none; the old text is freed.
void set_sql_text(const zval* value);
// The same from `length` bytes of `text`.
void set_sql_text(const char* text, size_t length);
// The parameter text from an array (its first 20 elements, values cut to 256 bytes); the message
// then goes out as type 14. Anything but an array changes nothing.
void set_param_text(const zval* array);
// The SQL step's connection from the call's argument at `index` (a resource or object, kept as
// the record's handle_arg): the text listed for it, else that of the newest connection of the
// library. Returns the argument's handle, 0 when it is neither.
int64_t select_connection_arg(core::CallRecord* record, core::CallArgs* args, uint32_t index,
                              uint32_t db_type);
// Query and execute, phase 0: active state 2 ended, the timer stopped, the error texts and the
// SQL message (type 4, or 14 with a parameter text), after which the parameter text is cleared.
void sql_finish(core::CallRecord* record, uint32_t db_type);
// Prepare, phase 0: active state 2 ended and the error texts; a failed prepare sends its SQL
// message at once (elapsed 0), since no execute will report it.
void prepare_finish(core::CallRecord* record, uint32_t db_type);

// The interceptor's part of the protocol for a built record: phase 1 of `recorder` (with the
// call's arguments when `with_args`), `run` (the call itself), then phase 0 with the return value
// and the exception the call left, and the record released. When recording stopped during the
// call, abandon_call instead of phase 0. The argument array and the record are plain data, so a
// fatal error that leaves `run` by longjmp skips nothing that needed to run (their memory is the
// request's). The arguments are read in place; an array of them exists only when a recorder asked
// for one, and is freed right after the call.
template <class Run>
void record_around(core::CallRecord* record, Recorder recorder, zend_execute_data* call,
                   bool with_args, zval* return_value, Run&& run) {
  core::CallArgs args;
  core::call_args_init(&args, with_args ? call : nullptr);
  const uint32_t count = args.count;
  Guarded([&] { recorder(record, with_args ? &args : nullptr, count, kPhaseBefore); });
  zend_object* const pending = EG(exception);
  run();
  core::call_args_release(&args);
  if (!recording()) {
    abandon_call(record);
    return;
  }
  record->return_value = return_value;
  record->exception = EG(exception) != pending ? EG(exception) : nullptr;
  Guarded([&] { recorder(record, nullptr, count, kPhaseAfter); });
  core::release_call_record(record);
}

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_RECORDER_H_
