// php_noctil/intercept: the recorders of calls that are neither database, HTTP, file nor socket
// calls: slow functions, slow internal functions, sessions, and the script's own user steps.
//
// - record_user_method (fed by the function-call observer through method_step_gate): at most one
//   method step runs at a time. It begins at the first observed call that starts while none runs
//   and ends at the first end of a call of the same full name (for a recursive function, the
//   innermost call); calls nested in it are no steps of their own. While it runs, every other step
//   carries its number as parent. It is sent (type 12) only when it took at least
//   noctil.profile_method_time ms.
// - record_internal_method (the engine-hook route's default branch): the same for an internal
//   function without a recorder of its own, sent as type 12 with an empty stack when it took at
//   least noctil.profile_internal_method_time ms; with noctil.profile_internal_method_param_enabled
//   its first 10 arguments are written into its name, "str_repeat(ab,3)", except for calls whose
//   arguments may hold secrets (see method_recorders.cpp).
// - record_session: every session_start and session_write_close, whatever its duration, as a
//   type-12 step numbered one above the step counter (one number is skipped).
// - record_user_step: the start and the end of a user step (noctil_begin_user_step and
//   noctil_end_user_step), each a message step (type 11).
//
// None of them tells the shared block about its steps. The protocol is that of recorder.h; every
// state is the calling thread's ext_globals.
#ifndef PHP_NOCTIL_INTERCEPT_METHOD_RECORDERS_H_
#define PHP_NOCTIL_INTERCEPT_METHOD_RECORDERS_H_

#include "php_noctil/intercept/recorder.h"

namespace php_noctil::intercept {

NOCTIL_RECORDER(record_user_method);
NOCTIL_RECORDER(record_internal_method);
NOCTIL_RECORDER(record_session);

// Begins (`begin` true) or ends the user step whose name and stack flag the caller set in the
// request area. Records nothing while the thread does not record.
void record_user_step(bool begin);

// The bound of an internal-method text, its terminating NUL included: a longer call text (a very
// long name, or long arguments) is cut.
inline constexpr size_t kInternalMethodTextSize = 919;
// Arguments written into an internal-method text, and the bytes of each.
inline constexpr uint32_t kInternalMethodArgs = 10;
inline constexpr size_t kInternalMethodArgBytes = 64;

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_METHOD_RECORDERS_H_
