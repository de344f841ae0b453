// Distributed-trace headers: the base-32 number text shared with the agent, the reading of the
// headers a request arrives with into its trace fields, and the values and lines of the headers
// that its outgoing HTTP calls carry.
//
// Pure C++ without interpreter headers: the module reads the header values from the request's
// server variables and hands them in, and keeps the results in its per-thread globals. Texts come
// from a RequestAllocator and are owned by the record that holds them.
#ifndef PHP_NOCTIL_CORE_TRACE_HEADER_H_
#define PHP_NOCTIL_CORE_TRACE_HEADER_H_

#include <cstddef>
#include <cstdint>

#include "php_noctil/core/message.h"
#include "php_noctil/core/util.h"

namespace php_noctil::core {

// hexa32: a signed 64-bit number as text. 0 to 9 are the digit alone; from 10 up "x" and the
// base-32 digits ("0"-"9", "a"-"v"), most significant first; a negative value "z" and the digits
// of its magnitude ("z8000000000000" for the smallest value). Buffers of kHexa32Size hold any
// value with its terminating NUL.
inline constexpr size_t kHexa32Size = 15;

// The base-32 digits of `value`, NUL-terminated; returns their count (1 to 13).
size_t hexa32_digits(uint64_t value, char* out);
// The value of a digit text, modulo 2^64: "0"-"9" count 0-9, "a"-"v" 10-31, anything else 0.
uint64_t hexa32_digits_value(const char* text, size_t length);
size_t hexa32_encode(int64_t value, char* out);
// The inverse of hexa32_encode: a leading "x" is dropped, a leading "z" dropped and the result
// negated; any other text is read as digits. Null or empty gives 0.
int64_t hexa32_decode(const char* text, size_t length);
int64_t hexa32_decode(const char* text);

// 16 lower-case hex digits, zero-padded, NUL-terminated (17 bytes).
void format_hex16(uint64_t value, char* out);
// A hexadecimal number read as the C library's unsigned conversion in base 16 does (leading white
// space, an optional sign, where "-" negates, an optional "0x"), over at most `length` bytes. 0
// when no digit was read or the value does not fit 64 bits.
uint64_t parse_hex_u64(const char* text, size_t length);
uint64_t parse_hex_u64(const char* text);

// The values of the trace headers a request arrived with; null when absent.
struct IncomingTrace {
  const char* traceparent;
  const char* caller;
  const char* service;
  const char* poid;
};

// Draws the next random id of the request's thread (never negative).
using IdDraw = int64_t (*)();

// Clears the request's trace fields, then reads the incoming headers into them. A trace context
// whose trace id is not 32 hex digits or whose parent id is not 16 is taken as absent, since the
// trace id is sent on in every outgoing trace context. A request without a trace id after the
// headers starts one with the probability `rate` percent (0 to 100), drawing from `draw`.
void parse_trace_headers(const IncomingTrace& in, int64_t rate, IdDraw draw, RequestRecord& r,
                         const RequestAllocator& allocator);

// The outgoing header values and their lines ("name: value"); null when not built. Trivial, so
// that it lives in the zero-cleared per-request area.
struct OutgoingTrace {
  char* traceparent;
  char* caller;
  char* service;
  char* poid;
  char* line_traceparent;
  char* line_caller;
  char* line_service;
  char* line_poid;
};

// What the outgoing headers are made of besides the request's trace fields.
struct TraceBuildInput {
  int64_t txid;
  int64_t pcode;
  int32_t okind_hash;
  int32_t oid;
  const char* uri;
  // First field of the service header; null writes nothing before ",".
  const char* service_version;
  // Header names; a line is made only for a name that is set and not empty.
  const char* traceparent_key;
  const char* caller_key;
  const char* service_key;
  const char* poid_key;
};

// Sets `r.span_id` to `span_id` and rebuilds the trace-context and caller values (only for a
// traced request, mtid != 0) and every line; the service and poid values are built once per
// request.
void build_trace_headers(const TraceBuildInput& in, int64_t span_id, RequestRecord& r,
                         OutgoingTrace& out, const RequestAllocator& allocator);

// Releases every trace text of the request and clears its trace fields.
void reset_trace(RequestRecord& r, OutgoingTrace& out, const RequestAllocator& allocator);

}  // namespace php_noctil::core

#endif  // PHP_NOCTIL_CORE_TRACE_HEADER_H_
