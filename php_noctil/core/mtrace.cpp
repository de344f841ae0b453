/*
 * Moves trace identity between HTTP headers and the thread's request area. Parsing fills the
 * record's trace fields, building reads that record to prepare the outgoing values and lines, and
 * the lines can then be copied into a script's array. The reset ends the cycle and takes the same
 * request heap as the other two.
 */
#include "php_noctil/core/mtrace.h"

#include "php_noctil/core/capture.h"
#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/transport.h"

namespace {

namespace wire = php_noctil::core;

const char* HeaderValue(const char* name) {
  const zend_string* value = server_header_value(name);
  return value == nullptr ? nullptr : ZSTR_VAL(value);
}

}  // namespace

void mtrace_parse_headers() {
  if (!NOCTIL_G(mtrace_enabled)) return;
  const wire::IncomingTrace in{
      HeaderValue(NOCTIL_G(mtrace_traceparent_key)), HeaderValue(NOCTIL_G(mtrace_caller_key)),
      HeaderValue(NOCTIL_G(mtrace_spec_key1)), HeaderValue(NOCTIL_G(mtrace_poid_key))};
  // random_id continues the thread's generator, so request start must have seeded it before this
  // runs.
  wire::parse_trace_headers(in, NOCTIL_G(mtrace_rate), &random_id, NOCTIL_G(request).record,
                            php_noctil::RequestHeap());
}

void mtrace_build_headers() {
  if (!NOCTIL_G(mtrace_enabled)) return;
  noctil_request_area& a = NOCTIL_G(request);
  wire::TraceBuildInput in{};
  in.txid = a.record.txid;
  in.pcode = NOCTIL_G(pcode);
  in.okind_hash = NOCTIL_G(okind_hash);
  in.oid = NOCTIL_G(oid);
  in.uri = a.record.uri;
  in.service_version = NOCTIL_G(mtrace_spec);
  in.traceparent_key = NOCTIL_G(mtrace_traceparent_key);
  in.caller_key = NOCTIL_G(mtrace_caller_key);
  in.service_key = NOCTIL_G(mtrace_spec_key1);
  in.poid_key = NOCTIL_G(mtrace_poid_key);
  wire::build_trace_headers(in, random_id(), a.record, a.trace_out, php_noctil::RequestHeap());
}

void mtrace_header_lines(zval* lines) {
  if (lines == nullptr || Z_TYPE_P(lines) != IS_ARRAY) return;
  const wire::OutgoingTrace& out = NOCTIL_G(request).trace_out;
  for (const char* line :
       {out.line_traceparent, out.line_caller, out.line_service, out.line_poid}) {
    // The interpreter copies the text, so the array stays valid after mtrace_reset.
    if (line != nullptr) add_next_index_string(lines, line);
  }
}

// Does not test mtrace_enabled, so a setting switched off during the request does not skip the
// clean-up.
void mtrace_reset() {
  noctil_request_area& a = NOCTIL_G(request);
  wire::reset_trace(a.record, a.trace_out, php_noctil::RequestHeap());
}
