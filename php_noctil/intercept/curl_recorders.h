// php_noctil/intercept: the recorders of the curl functions, and the distributed-trace headers of
// the requests that a script makes through them.
//
// Every curl_exec becomes an HTTP-call step (type 7) with the request's URL text, its elapsed
// time, the span id of the trace headers and, for a failure, an error type and message; every URL
// set (curl_init, CURLOPT_URL) is announced by a message step (type 11) of no length. The calls of
// the multi functions up to curl_multi_close become one more HTTP-call step, "CURL_MULTI", which
// spans from the first multi call to the end of the last one and carries no error texts.
//
// The URL text is one per request, not one per handle: a step reports the URL that was set last,
// on whichever handle. Every URL is masked (url_mask.h) before it is kept.
//
// With noctil.mtrace_auto_inject_enabled and a traced request (its mtid not 0), every handle that
// curl_init makes gets the trace header lines, and a header list that the script sets later
// (CURLOPT_HTTPHEADER) is set again with the lines after the script's own, unless one of the
// script's lines holds "x-nctl-" (it sends trace headers itself). The extension sets them through
// curl_setopt out of the script's sight (call_php_function); that call re-enters the wrapped
// curl_setopt, and nothing injects while the extension's own call runs, whatever the header
// names. A list holding an object (whose text only its own code can give) is left as the script
// set it.
//
// Each recorder follows the protocol of recorder.h; handles are kept as the call record's
// handle_arg, so phase 0 reads them after the argument array is gone.
#ifndef PHP_NOCTIL_INTERCEPT_CURL_RECORDERS_H_
#define PHP_NOCTIL_INTERCEPT_CURL_RECORDERS_H_

#include "php_noctil/intercept/recorder.h"

namespace php_noctil::intercept {

NOCTIL_RECORDER(record_curl_init);
NOCTIL_RECORDER(record_curl_setopt);
NOCTIL_RECORDER(record_curl_setopt_array);
NOCTIL_RECORDER(record_curl_exec);
// curl_multi_exec and curl_multi_select.
NOCTIL_RECORDER(record_curl_multi);
NOCTIL_RECORDER(record_curl_multi_close);

// The error texts of the HTTP-call step after a curl_exec, cleared first. With
// noctil.profile_curl_return_enabled and a recorded call that returned: false is a failure
// (fetch_curl_error, or the generic texts without noctil.profile_curl_error_info_enabled);
// anything else is checked for an HTTP status of 400 or more (check_http_status, only with the
// detail switch).
void capture_httpc_result(core::CallRecord* record);
// curl_errno and curl_error of the record's handle: "HttpConnectionReturnFalse(n)" and "n:text".
// No error number: the generic texts with noctil.profile_curl_error_ignore_empty, else none.
void fetch_curl_error(core::CallRecord* record);
// The response code of the record's handle; from 400 on "HttpConnectionServerError(code)" and the
// transfer information (curl_getinfo) as message, without the request's header lines (which hold
// credentials and cookies) and with every URL in it masked. Messages are cut to 4096 bytes.
void check_http_status(core::CallRecord* record);
// Appends the trace header lines to `lines` (a header list the script has just set on the
// record's handle) and sets the list on the handle again; see above for when nothing is done.
void inject_trace_headers(core::CallRecord* record, zval* lines);

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_CURL_RECORDERS_H_
