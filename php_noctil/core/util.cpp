#include "php_noctil/core/util.h"

#include <sys/time.h>
#include <time.h>
#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace php_noctil::core {

int64_t wall_clock_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}

int64_t wall_clock_coarse_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

namespace {

// Written at module start only.
bool g_counter_settling = false;

// Each thread's own; zero (no anchor) at first.
thread_local CounterState t_counter;

constexpr int64_t kNsPerMs = 1'000'000;
// The widening of the calibrated bound, for the clock's rate corrections (at most 0.05%).
constexpr double kRateMargin = 1.01;
// The bounds are tight enough once the two calibration spans differ by at most this fraction.
constexpr double kTightSpread = 0.001;
// Added to the bound: the counter may be read a little before its place among the instructions.
constexpr int64_t kReorderSlackNs = 1000;
// Added to the check at each reading of the clock: the time between the counter and the clock.
constexpr double kCheckSlackNs = 1'000'000;
// A counter of 10 MHz to 100 GHz; any other calibration is taken for a fault of the readings.
constexpr double kFewestNsPerTick = 0.01;
constexpr double kMostNsPerTick = 100;

int64_t clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

uint64_t read_counter() {
#if defined(__x86_64__)
  return __builtin_ia32_rdtsc();
#else
  return 0;
#endif
}

}  // namespace

int64_t counter_settle(CounterState& state, uint64_t tsc) {
  // A counter behind the anchor wraps to a huge count of ticks.
  if (tsc - state.anchor_tsc >= state.window_ticks || state.settled >= kMaxSettledReadings) {
    return -1;
  }
  state.settled += 1;
  return state.anchor_ms;
}

namespace {

// The ticks after the anchor's counter reading that surely end before its millisecond does: now
// is at most the anchor plus the ticks at the most ns a tick takes, plus the reordering slack.
uint64_t window_of(const CounterState& state) {
  if (!state.calibrated) return 0;
  const int64_t room = (state.anchor_ms + 1) * kNsPerMs - state.anchor_ns - 1 - kReorderSlackNs;
  return room > 0 ? static_cast<uint64_t>(static_cast<double>(room) / state.max_ns_per_tick) : 0;
}

}  // namespace

void counter_anchor(CounterState& state, uint64_t before, int64_t ns, uint64_t after) {
  const int64_t previous_ns = state.anchor_ns;
  const uint64_t previous_tsc = state.anchor_tsc;
  state.anchor_ns = ns;
  state.anchor_tsc = before;
  state.anchor_ms = ns / kNsPerMs;
  state.settled = 0;
  state.window_ticks = 0;
  if (state.calibrated) {
    // Every reading of the clock checks the bound: since the previous one the clock may not have
    // run longer than the ticks allow. A counter that changed its pace (or went back) is
    // calibrated anew, from the next reading on.
    const double allowed =
        static_cast<double>(before - previous_tsc) * state.max_ns_per_tick + kCheckSlackNs;
    if (before < previous_tsc || static_cast<double>(ns - previous_ns) > allowed) {
      state.calibrated = false;
      state.base_set = false;
      return;
    }
    state.window_ticks = window_of(state);
    return;
  }
  if (!state.base_set || after < before || before < state.base_after || ns <= state.base_ns) {
    // A first pair, or one that does not follow the base (another processor's counter, a pair
    // the counter ran backwards in): the calibration starts again from it.
    state.base_set = after >= before;
    state.base_ns = ns;
    state.base_before = before;
    state.base_after = after;
    return;
  }
  const int64_t span = ns - state.base_ns;
  if (span < kCalibrationSpanNs) return;
  // The ticks between the two clock readings: at least from the base's after to this before, at
  // most from the base's before to this after.
  const uint64_t fewest = before - state.base_after;
  const uint64_t most = after - state.base_before;
  if (fewest == 0 ||
      static_cast<double>(most - fewest) > kTightSpread * static_cast<double>(fewest)) {
    // A pair the thread was held up in: go on from the narrower of the two.
    if (after - before < state.base_after - state.base_before) {
      state.base_ns = ns;
      state.base_before = before;
      state.base_after = after;
    }
    return;
  }
  const double ns_per_tick = static_cast<double>(span) / static_cast<double>(fewest);
  if (ns_per_tick < kFewestNsPerTick || ns_per_tick > kMostNsPerTick) return;
  state.max_ns_per_tick = ns_per_tick * kRateMargin;
  state.calibrated = true;
  state.window_ticks = window_of(state);
}

int64_t monotonic_ms() {
  if (!g_counter_settling) return clock_ns() / kNsPerMs;
  CounterState& state = t_counter;
  const uint64_t before = read_counter();
  const int64_t settled = counter_settle(state, before);
  if (settled >= 0) return settled;
  const int64_t ns = clock_ns();
  counter_anchor(state, before, ns, state.calibrated ? 0 : read_counter());
  return ns / kNsPerMs;
}

bool kernel_clock_is_tsc() {
  FILE* file = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  if (file == nullptr) return false;
  char name[16] = {};
  const bool read = std::fgets(name, sizeof(name), file) != nullptr;
  std::fclose(file);
  return read && std::strcmp(name, "tsc\n") == 0;
}

void set_counter_settling(bool on) {
#if defined(__x86_64__)
  g_counter_settling = on;
#else
  (void)on;
#endif
}

int32_t crc32_text(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  const size_t length = std::strlen(text);
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a 32-bit length; feed long texts in pieces.
  const auto* bytes = reinterpret_cast<const Bytef*>(text);
  size_t done = 0;
  while (done < length) {
    const size_t piece = length - done > 0x40000000u ? 0x40000000u : length - done;
    crc = crc32(crc, bytes + done, static_cast<uInt>(piece));
    done += piece;
  }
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
  if (node == nullptr) return nullptr;
  node->data = record;
  node->next = *head;
  *head = node;
  return node;
}

void list_unlink(ListNode** head, ListNode* node, ListRelease release,
                 const RequestAllocator& allocator) {
  if (node == nullptr) return;
  for (ListNode** link = head; *link != nullptr; link = &(*link)->next) {
    if (*link == node) {
      *link = node->next;
      if (release != nullptr) release(node);
      allocator.release(node);
      return;
    }
  }
}

void list_drop_last(ListNode** head, ListRelease release, const RequestAllocator& allocator) {
  if (*head == nullptr) return;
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
    ListNode* next = node->next;
    if (node->data != nullptr && release != nullptr) release(node);
    allocator.release(node);
    node = next;
  }
}

bool starts_with(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr) return false;
  const size_t prefix_length = std::strlen(prefix);
  return std::strncmp(text, prefix, prefix_length) == 0;
}

char* request_header_key(const char* name, const RequestAllocator& allocator) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  static constexpr char kPrefix[] = "HTTP_";
  constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
  const size_t length = std::strlen(name);
  auto* key = static_cast<char*>(allocator.alloc(kPrefixLength + length + 1));
  if (key == nullptr) return nullptr;
  std::memcpy(key, kPrefix, kPrefixLength);
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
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
  std::memcpy(joined + prefix_length, text, text_length + 1);
  return joined;
}

char* copy_bounded(const char* bytes, size_t length, size_t bound,
                   const RequestAllocator& allocator) {
  if (bytes == nullptr) return nullptr;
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
  for (; i < length; ++i) hash = hash * 33 + byte(text[i]);
  return hash;
}

size_t format_decimal(int64_t value, char* out) {
  char reversed[20];
  size_t n = 0;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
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
  if (length > kFixed4Size - 1) length = kFixed4Size - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return length;
}

namespace {
uint64_t read_unsigned(const uint8_t* buf, size_t pos, int width) {
  uint64_t v = 0;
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
