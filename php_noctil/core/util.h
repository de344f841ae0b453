// Small services shared by the extension: clocks, the CRC-32 of a text, the per-request list of
// connection and statement records, big-endian field access and a few text operations.
//
// Pure C++ without interpreter headers. Memory for list nodes and new texts comes from a
// RequestAllocator: the module hands in one backed by the interpreter's request heap, so whatever
// a request leaves behind is reclaimed with the request; tests use malloc_allocator().
#ifndef PHP_NOCTIL_CORE_UTIL_H_
#define PHP_NOCTIL_CORE_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace php_noctil::core {

// Wall clock in milliseconds since 1970: seconds * 1000 + microseconds / 1000 of the time of day.
int64_t wall_clock_ms();

// The same from the kernel's coarse clock: a few milliseconds of resolution, at a fraction of the
// cost of a precise reading. For the datagram writer's send rules, which every message consults.
int64_t wall_clock_coarse_ms();

// Monotonic clock in milliseconds (CLOCK_MONOTONIC); the step timers' counter.
int64_t monotonic_ms();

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
inline size_t write_be64(uint8_t* buf, size_t pos, int64_t value) {
  const uint64_t v = __builtin_bswap64(static_cast<uint64_t>(value));
  __builtin_memcpy(buf + pos, &v, sizeof(v));
  return pos + 8;
}
inline size_t write_be32(uint8_t* buf, size_t pos, int32_t value) {
  const uint32_t v = __builtin_bswap32(static_cast<uint32_t>(value));
  __builtin_memcpy(buf + pos, &v, sizeof(v));
  return pos + 4;
}
inline size_t write_be16(uint8_t* buf, size_t pos, uint16_t value) {
  const uint16_t v = __builtin_bswap16(value);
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
