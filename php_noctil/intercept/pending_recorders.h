// php_noctil/intercept: the recorders of the hook table that are not built yet.
//
// Each stands in the table under its own name as a null recorder: a row whose recorder is null is
// never installed, so its function or method keeps the interpreter's handler and costs nothing.
// Building a library's recorders means deleting its lines here and declaring the real recorders
// (NOCTIL_RECORDER) in the library's own header; the table itself does not change.
#ifndef PHP_NOCTIL_INTERCEPT_PENDING_RECORDERS_H_
#define PHP_NOCTIL_INTERCEPT_PENDING_RECORDERS_H_

#include "php_noctil/intercept/recorder.h"

namespace php_noctil::intercept {

// sessions
inline constexpr Recorder record_session = nullptr;

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_PENDING_RECORDERS_H_
