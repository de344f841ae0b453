// php_noctil/intercept: the recorders of file openings, whole-file reads and writes, and outgoing
// socket connections.
//
// Each call becomes one message step (type 11) with the call's elapsed time, titled after the
// operation and described by what it opened:
//   fopen              "fopen()"              path ", " mode
//   file               "file()"               path
//   file_get_contents  "file_get_contents()"  path
//   file_put_contents  "file_put_contents()"  path (the data written is not recorded)
//   socket_connect     "Socket Connect"       address ":" port
//   fsockopen, pfsockopen "FSock Open"        host ":" port
// A port is the low 32 bits (signed) of an integer argument, else 0. Paths and hosts are masked as
// URLs are (url_mask.h): "ftp://user:password@host/f" would otherwise send the password. A call
// whose path or host (or fopen's mode) is no string still sends its message, with an empty title
// and description. Socket connections also count in the socket slot of the shared block's active
// states (with noctil.shm_enabled).
//
// The message step and its timer are shared by every message step of the thread, and the hooked
// function may record steps of its own before it returns (a stream wrapper written in PHP that
// calls curl): so phase 1 keeps the description in the call record (carry_value) and its start in
// start_counter_ms, and phase 0 hands both to the message step right before it sends.
//
// Each recorder follows the protocol of recorder.h.
#ifndef PHP_NOCTIL_INTERCEPT_FILE_RECORDERS_H_
#define PHP_NOCTIL_INTERCEPT_FILE_RECORDERS_H_

#include "php_noctil/intercept/recorder.h"

namespace php_noctil::intercept {

// fopen, file, file_get_contents and file_put_contents, told apart by the record's dispatch_hash.
NOCTIL_RECORDER(record_file_call);
// fclose is no step: its row has no recorder and is never installed, so the call keeps its own
// handler and costs nothing.
inline constexpr Recorder record_fclose = nullptr;
NOCTIL_RECORDER(record_socket_connect);
// fsockopen and pfsockopen.
NOCTIL_RECORDER(record_fsockopen);

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_FILE_RECORDERS_H_
