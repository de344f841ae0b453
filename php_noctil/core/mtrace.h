// php_noctil/core: the distributed-trace headers of the thread's current request, on the trace
// fields of its ext_globals (the PHP-free rules are in trace_header.h). Nothing happens while
// noctil.mtrace_enabled is off.
#ifndef PHP_NOCTIL_CORE_MTRACE_H_
#define PHP_NOCTIL_CORE_MTRACE_H_

#include "php_noctil/core/php_headers.h"

// Request start: reads the trace headers the request arrived with, or starts a trace by the
// sampling rate.
void mtrace_parse_headers();

// Draws a new span id and prepares the outgoing header values and lines: before each outgoing
// HTTP call, and for the script's own use.
void mtrace_build_headers();

// Appends the prepared lines ("name: value") that exist to the array `lines`, as list elements,
// in the order trace context, caller, spec, poid.
void mtrace_header_lines(zval* lines);

// Request end: frees every trace text and clears the trace fields.
void mtrace_reset();

#endif  // PHP_NOCTIL_CORE_MTRACE_H_
