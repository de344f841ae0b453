// php_noctil/core: what identifies a request, taken at its start from the interpreter's request
// variables: the command line, host, URI, method, client address, user agent, referer, the user id
// (header ticket, client address, cookies, or a new "NOCTIL" cookie), the project code of the
// access key, and on request the parameters and HTTP headers as message steps.
//
// Every text is a request-memory copy cut to its bound, kept in the thread's request area and
// freed at request end. Parameter and header messages carry the values of secret names (and the
// cookie header) only as the secret mask.
#ifndef PHP_NOCTIL_CORE_CAPTURE_H_
#define PHP_NOCTIL_CORE_CAPTURE_H_

#include "php_noctil/core/php_headers.h"

// Request start, after the shared block was read: fills the request texts and `pcode`.
void capture_request();

// Parameter messages (kind 13, "POST Parameter", "GET Parameter", "FILE Parameter") and the HTTP
// header message (kind 11, "HTTP-HEADERS"): at most 20 entries each, names cut to 255 bytes and
// values to 256; nothing is sent when no entry qualifies.
void capture_post_parameters();
void capture_get_parameters();
void capture_file_parameters();
void capture_http_headers();

// The value of request header `name` ("x-forwarded-for" and "X_FORWARDED_FOR" alike name
// $_SERVER["HTTP_X_FORWARDED_FOR"]) when it is a string: borrowed, valid while $_SERVER is
// unchanged; null for no name, no $_SERVER array, no such key or another kind of value.
const zend_string* server_header_value(const char* name);

#endif  // PHP_NOCTIL_CORE_CAPTURE_H_
