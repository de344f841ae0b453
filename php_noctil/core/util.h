// Small services shared by the extension: clocks, the CRC-32 of a text, the per-request list of
// connection and statement records, big-endian field access and a few text operations.
//
// Pure C++ without interpreter headers. Memory for list nodes and new texts comes from a
// RequestAllocator: the module hands in one backed by the interpreter's request heap, so whatever
// a request leaves behind is reclaimed with the request; tests use malloc_allocator().
#ifndef PHP_NOCTIL_CORE_UTIL_H_
#define PHP_NOCTIL_CORE_UTIL_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace php_noctil::core {

// Wall clock in milliseconds since 1970: seconds * 1000 + microseconds / 1000 of the time of day.
int64_t wall_clock_ms();

// The same from the kernel's coarse clock: a few milliseconds of resolution, at a fraction of the
// cost of a precise reading. For the datagram writer's send rules, which every message consults.
int64_t wall_clock_coarse_ms();

// Monotonic clock in milliseconds: CLOCK_MONOTONIC's ms (seconds * 1000 + nanoseconds / 10^6);
// the step timers' counter. With counter settling on (set_counter_settling), most readings come
// from the processor's time-stamp counter instead of the clock, with the same value: see
// CounterState.
int64_t monotonic_ms();

// True when the kernel keeps its clocks from the time-stamp counter (its current clock source is
// "tsc"): it has then found the counter steady and the same on every processor.
bool kernel_clock_is_tsc();

// Switches the settling of monotonic_ms on or off for the process (off at first). Only where
// kernel_clock_is_tsc() on x86-64; written at module start, while no request runs.
void set_counter_settling(bool on);

// The settling of monotonic_ms for one thread. Each reading of the clock is an anchor: its ns and
// the counter read just before it. A later counter value bounds the time since the anchor from
// above, by the most ns a tick can take; when the anchor and that bound lie in one millisecond,
// that millisecond is what the clock would read now, and it is not asked. Anything else (another
// millisecond, the counter behind the anchor, no calibration yet, 64 settled readings in a row)
// reads the clock and anchors anew.
//
// The ns a tick takes are bounded from two anchors at least 20 ms apart whose counter was also
// read just after the clock (until the bounds are tight, every anchor reads both sides), widened
// by 1% for the clock's own rate corrections. Trivial: zero is the state before any reading.
struct CounterState {
  int64_t anchor_ns;
  uint64_t anchor_tsc;    // read just before the anchor's clock reading
  int64_t anchor_ms;      // the anchor's millisecond
  uint64_t window_ticks;  // fewer ticks after anchor_tsc settle to anchor_ms; 0 before calibration
  uint32_t settled;       // readings settled since the anchor
  bool calibrated;        // max_ns_per_tick holds
  bool base_set;          // the calibration's first anchor is set
  double max_ns_per_tick;
  int64_t base_ns;
  uint64_t base_before;
  uint64_t base_after;
};

inline constexpr uint32_t kMaxSettledReadings = 64;
inline constexpr int64_t kCalibrationSpanNs = 20'000'000;

// The ms value that `tsc` settles, or -1 when the clock must be read.
int64_t counter_settle(CounterState& state, uint64_t tsc);

// Records a reading `ns` of the clock, with the counter read just before (`before`) and, while
// the state is not calibrated, just after (`after`; ignored once calibrated).
void counter_anchor(CounterState& state, uint64_t before, int64_t ns, uint64_t after);

// CRC-32/IEEE (zlib's crc32) of the bytes of a NUL-terminated text, as a signed 32-bit value.
// 0 for null and for the empty text.
int32_t crc32_text(const char* text);

// Where list nodes and new texts are allocated. Both functions must be set.
struct RequestAllocator {
  void* (*alloc)(size_t size);
  void (*release)(void* block);
};

// An allocator on malloc/free, for code and tests outside the interpreter.
const RequestAllocator& malloc_allocator();

// One node of a per-request singly linked list. `data` is the first word on purpose: release
// functions receive the node and read the record from it.
struct ListNode {
  void* data;
  ListNode* next;
};

// Called with a node whose record must be released; the node itself is freed by the list.
using ListRelease = void (*)(ListNode* node);

// Puts a new node for `record` at the front of the list; returns it, or null when the allocator
// gave no memory (the list is then unchanged).
ListNode* list_push(ListNode** head, void* record, const RequestAllocator& allocator);

// Unlinks `node` if it is in the list, calls `release` on it and frees it. A node that is not in
// the list is left alone and `release` is not called.
void list_unlink(ListNode** head, ListNode* node, ListRelease release,
                 const RequestAllocator& allocator);

// Removes the last (oldest) node: `release` on it, then frees it. An empty list is left alone.
void list_drop_last(ListNode** head, ListRelease release, const RequestAllocator& allocator);

// Frees every node, calling `release` first on each node whose record is set; the head becomes
// null.
void list_free_all(ListNode** head, ListRelease release, const RequestAllocator& allocator);

// True when both are set and `text` begins with `prefix` (the empty prefix matches).
bool starts_with(const char* text, const char* prefix);

// The server-variable key of a request header: "HTTP_" followed by the name with a-z upper-cased
// and every "-" replaced by "_". Null for a null or empty name, or when no memory was given.
char* request_header_key(const char* name, const RequestAllocator& allocator);

// A new text holding `prefix` followed by `text`; null if either is null or no memory was given.
char* concat_prefixed(const char* text, const char* prefix, const RequestAllocator& allocator);

// A new text holding the first `bound` bytes of `bytes` (all `length` when shorter); null when
// `bytes` is null or no memory was given.
char* copy_bounded(const char* bytes, size_t length, size_t bound,
                   const RequestAllocator& allocator);

// The key of every hooked-call switch: DJBX33A over the bytes of a call's full name, each taken as
// a signed 8-bit value, from 5381, modulo 2^64. Unlike the interpreter's own string hash the top
// bit is not forced, so the two differ in bit 63 only.
uint64_t dispatch_hash(const char* text, size_t length);

// The same at compile time, for the tables that are keyed by it.
constexpr uint64_t dispatch_hash_of(std::string_view text) {
  uint64_t hash = 5381;
  for (const char c : text) {
    hash = hash * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
  }
  return hash;
}

// The signed decimal text of `value`, NUL-terminated in `out` (kDecimalSize bytes); returns the
// length.
inline constexpr size_t kDecimalSize = 21;
size_t format_decimal(int64_t value, char* out);

// The value text of a floating-point number: printf's "%.4f" in the C locale whatever locale the
// process runs under, cut to its first 99 characters. Writes at most kFixed4Size bytes including
// the terminating NUL and returns the length.
inline constexpr size_t kFixed4Size = 100;
size_t format_fixed4(double value, char* out);

// Big-endian fields. Each takes a buffer and a position and returns the position after the field;
// the caller guarantees that the field lies inside the buffer. The writers are inline: every
// message writes a dozen of them.
// On a big-endian host the native order already is the wire's.
inline constexpr bool kSwapForWire = std::endian::native == std::endian::little;
inline size_t write_be64(uint8_t* buf, size_t pos, int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  if constexpr (kSwapForWire) v = __builtin_bswap64(v);
  __builtin_memcpy(buf + pos, &v, sizeof(v));
  return pos + 8;
}
inline size_t write_be32(uint8_t* buf, size_t pos, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  if constexpr (kSwapForWire) v = __builtin_bswap32(v);
  __builtin_memcpy(buf + pos, &v, sizeof(v));
  return pos + 4;
}
inline size_t write_be16(uint8_t* buf, size_t pos, uint16_t value) {
  uint16_t v = value;
  if constexpr (kSwapForWire) v = __builtin_bswap16(v);
  __builtin_memcpy(buf + pos, &v, sizeof(v));
  return pos + 2;
}
size_t read_be64(const uint8_t* buf, size_t pos, int64_t* value);
size_t read_be40(const uint8_t* buf, size_t pos, uint64_t* value);
size_t read_be32(const uint8_t* buf, size_t pos, int32_t* value);
size_t read_be24(const uint8_t* buf, size_t pos, uint32_t* value);
size_t read_be16(const uint8_t* buf, size_t pos, int16_t* value);

}  // namespace php_noctil::core

#endif  // PHP_NOCTIL_CORE_UTIL_H_
