/*
 * Supplies millisecond clocks, text hashes, a linked list of records, text building, number
 * formatting and big-endian reads. The functions keep no changing state between calls. Nodes and
 * new texts come from the allocator passed in, so a list must be trimmed and freed with the
 * allocator that built it. The readers return the position after their field, which lets a caller
 * chain them through a message.
 */
#include "php_noctil/core/util.h"

#include <sys/time.h>
#include <time.h>
#include <zlib.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace php_noctil::core {

int64_t wall_clock_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // Widening first keeps seconds * 1000 from overflowing a 32-bit time_t. The division truncates:
  // 12 s and 345,678 us give 12345.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}

// May lag slightly behind wall_clock_ms, so do not subtract readings of one from the other.
int64_t wall_clock_coarse_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

// Its zero point is arbitrary and setting the wall clock does not move it, so only differences
// between readings mean anything.
int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

int32_t crc32_text(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  const size_t length = std::strlen(text);
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a 32-bit length; feed long texts in pieces.
  const auto* bytes = reinterpret_cast<const Bytef*>(text);
  size_t done = 0;
  while (done < length) {
    // Carrying crc from piece to piece gives the same result as one call over the whole text.
    const size_t piece = length - done > 0x40000000u ? 0x40000000u : length - done;
    crc = crc32(crc, bytes + done, static_cast<uInt>(piece));
    done += piece;
  }
  // Values with the top bit set come out negative: 0xFFFFFFFF becomes -1.
  return static_cast<int32_t>(static_cast<uint32_t>(crc));
}

namespace {
void* malloc_alloc(size_t size) {
  return std::malloc(size);
}
void malloc_release(void* block) {
  std::free(block);
}
}  // namespace

const RequestAllocator& malloc_allocator() {
  static const RequestAllocator allocator{malloc_alloc, malloc_release};
  return allocator;
}

ListNode* list_push(ListNode** head, void* record, const RequestAllocator& allocator) {
  auto* node = static_cast<ListNode*>(allocator.alloc(sizeof(ListNode)));
  // The head is not yet touched, and the record stays with the caller.
  if (node == nullptr) return nullptr;
  node->data = record;
  node->next = *head;
  *head = node;
  return node;
}

void list_unlink(ListNode** head, ListNode* node, ListRelease release,
                 const RequestAllocator& allocator) {
  if (node == nullptr) return;
  // `link` is the address of the pointer leading to the current node, so unlinking the first node
  // needs no special case.
  for (ListNode** link = head; *link != nullptr; link = &(*link)->next) {
    if (*link == node) {
      *link = node->next;
      // The callback reads the record from the node, so it must run before the node is freed.
      if (release != nullptr) release(node);
      allocator.release(node);
      return;
    }
  }
}

void list_drop_last(ListNode** head, ListRelease release, const RequestAllocator& allocator) {
  if (*head == nullptr) return;
  // The empty check above matters, as the walk reads (*link)->next. With a single node, `link`
  // stays at the head, which then becomes null.
  ListNode** link = head;
  while ((*link)->next != nullptr) link = &(*link)->next;
  ListNode* last = *link;
  *link = nullptr;
  if (release != nullptr) release(last);
  allocator.release(last);
}

void list_free_all(ListNode** head, ListRelease release, const RequestAllocator& allocator) {
  ListNode* node = *head;
  *head = nullptr;
  while (node != nullptr) {
    // Read before the release below, after which the node's memory is gone.
    ListNode* next = node->next;
    if (node->data != nullptr && release != nullptr) release(node);
    allocator.release(node);
    node = next;
  }
}

bool starts_with(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr) return false;
  const size_t prefix_length = std::strlen(prefix);
  // strncmp stops at the end of a shorter text, and a length of 0 compares equal.
  return std::strncmp(text, prefix, prefix_length) == 0;
}

char* request_header_key(const char* name, const RequestAllocator& allocator) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  static constexpr char kPrefix[] = "HTTP_";
  constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
  const size_t length = std::strlen(name);
  // "Accept-Language" needs 5 + 15 + 1 = 21 bytes for "HTTP_ACCEPT_LANGUAGE" and its NUL.
  auto* key = static_cast<char*>(allocator.alloc(kPrefixLength + length + 1));
  if (key == nullptr) return nullptr;
  std::memcpy(key, kPrefix, kPrefixLength);
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
    // A plain range test, unlike toupper, does not depend on the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = '_';
    key[kPrefixLength + i] = c;
  }
  key[kPrefixLength + length] = '\0';
  return key;
}

char* concat_prefixed(const char* text, const char* prefix, const RequestAllocator& allocator) {
  if (text == nullptr || prefix == nullptr) return nullptr;
  const size_t prefix_length = std::strlen(prefix);
  const size_t text_length = std::strlen(text);
  auto* joined = static_cast<char*>(allocator.alloc(prefix_length + text_length + 1));
  if (joined == nullptr) return nullptr;
  std::memcpy(joined, prefix, prefix_length);
  // The extra byte copies the terminating NUL along with the text.
  std::memcpy(joined + prefix_length, text, text_length + 1);
  return joined;
}

char* copy_bounded(const char* bytes, size_t length, size_t bound,
                   const RequestAllocator& allocator) {
  if (bytes == nullptr) return nullptr;
  // Length 10 with bound 4 copies 4 bytes into a block of 5. The source needs no NUL, and NULs
  // inside it are copied.
  const size_t n = length < bound ? length : bound;
  auto* copy = static_cast<char*>(allocator.alloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, bytes, n);
  copy[n] = '\0';
  return copy;
}

uint64_t dispatch_hash(const char* text, size_t length) {
  // Every intercepted call hashes its name: four bytes a round, as the interpreter's own hash does
  // eight, keeps the loop's overhead off the multiply-add chain.
  auto byte = [](char c) {
    // Sign extension must match dispatch_hash_of, or names with bytes above 0x7F would miss their
    // table entries: 0xE9 adds -23, not 233.
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
  };
  uint64_t hash = 5381;
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    hash = hash * 33 + byte(text[i]);
    hash = hash * 33 + byte(text[i + 1]);
    hash = hash * 33 + byte(text[i + 2]);
    hash = hash * 33 + byte(text[i + 3]);
  }
  // Takes the last 0 to 3 bytes; for "a" alone the result is 5381 * 33 + 97 = 177670.
  for (; i < length; ++i) hash = hash * 33 + byte(text[i]);
  return hash;
}

size_t format_decimal(int64_t value, char* out) {
  char reversed[20];
  size_t n = 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude has no signed form.
  // That gives 19 digits, so sign and NUL make exactly kDecimalSize.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Runs at least once, so 0 yields "0" and not an empty text.
  do {
    reversed[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  size_t length = 0;
  if (value < 0) out[length++] = '-';
  while (n > 0) out[length++] = reversed[--n];
  out[length] = '\0';
  return length;
}

size_t format_fixed4(double value, char* out) {
  // The widest "%.4f" text (the largest double) has 309 integer digits, a sign and 5 more.
  char text[330];
  const std::to_chars_result result =
      std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 4);
  size_t length = result.ec == std::errc() ? static_cast<size_t>(result.ptr - text) : 0;
  // 1e100 has 101 integer digits, so its text is cut to the first 99 and loses the decimal point.
  if (length > kFixed4Size - 1) length = kFixed4Size - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return length;
}

namespace {
uint64_t read_unsigned(const uint8_t* buf, size_t pos, int width) {
  uint64_t v = 0;
  // The first byte ends up highest: 01 02 reads as 258.
  for (int i = 0; i < width; ++i) v = (v << 8) | buf[pos + i];
  return v;
}
}  // namespace

size_t read_be64(const uint8_t* buf, size_t pos, int64_t* value) {
  *value = static_cast<int64_t>(read_unsigned(buf, pos, 8));
  return pos + 8;
}

size_t read_be40(const uint8_t* buf, size_t pos, uint64_t* value) {
  *value = read_unsigned(buf, pos, 5);
  return pos + 5;
}

// The sign comes from the field's own top bit: FF FF FF FE reads as -2. read_be24 and read_be40
// stay unsigned instead.
size_t read_be32(const uint8_t* buf, size_t pos, int32_t* value) {
  *value = static_cast<int32_t>(static_cast<uint32_t>(read_unsigned(buf, pos, 4)));
  return pos + 4;
}

size_t read_be24(const uint8_t* buf, size_t pos, uint32_t* value) {
  *value = static_cast<uint32_t>(read_unsigned(buf, pos, 3));
  return pos + 3;
}

size_t read_be16(const uint8_t* buf, size_t pos, int16_t* value) {
  *value = static_cast<int16_t>(static_cast<uint16_t>(read_unsigned(buf, pos, 2)));
  return pos + 2;
}

}  // namespace php_noctil::core
