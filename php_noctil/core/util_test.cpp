/*
 * Tests the core helpers: checksum and hash values, clocks, a calibrated time-stamp counter, text
 * and number formatting, a linked list and big-endian integers. Many tests walk a table of rows,
 * and SCOPED_TRACE names the failing row where it is used. The counter tests feed made-up readings
 * to counter_anchor, which calibrates a CounterState and moves its anchor, then ask counter_settle
 * for a millisecond; -1 means that the counter cannot answer. The list tests share a fixture whose
 * allocator counts blocks and whose callback records releases. Helpers that return new text take
 * an allocator, and the test frees the result.
 */
#include "php_noctil/core/util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace php_noctil::core {
namespace {

TEST(Crc32TextTest, KnownValues) {
  struct Case {
    const char* text;
    int32_t crc;
  };
  // Null and empty text both give 0. The result is signed, so a checksum with its top bit set is
  // negative: 0xCBF43926 is 3421780262, which becomes 3421780262 - 2^32 = -873187034.
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"abc", 891568578},  // 0x352441C2
      {"123456789", static_cast<int32_t>(0xCBF43926u)},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    EXPECT_EQ(crc32_text(c.text), c.crc);
  }
}

TEST(ClockTest, WallClockIsMillisecondsSince1970AndMonotonicDoesNotGoBack) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr)) * 1000;
  const int64_t now = wall_clock_ms();
  EXPECT_GE(now, before);
  // std::time drops the fraction of a second, so `before` can lag the real time by up to 999 ms.
  // The 2000 ms cover that and leave about a second for a slow run.
  EXPECT_LT(now, before + 2000);
  const int64_t m1 = monotonic_ms();
  const int64_t m2 = monotonic_ms();
  EXPECT_LE(m1, m2);
}

// A counter of 2 ticks per ns, calibrated from two anchors 25 ms apart whose clock readings sit
// 50 ticks after their `before` readings and 50 before their `after` readings.
CounterState calibrated_counter() {
  CounterState state{};
  const int64_t ns = 5'000'100'000;  // 5000.1 ms
  counter_anchor(state, 1000, ns, 1100);
  EXPECT_FALSE(state.calibrated);
  // 50'000'000 ticks over 25'000'000 ns make the 2 ticks per ns. This second pair also becomes the
  // anchor, so the tests count ticks from 50'001'000 and time from 5025.1 ms.
  counter_anchor(state, 1000 + 50'000'000, ns + 25'000'000, 1100 + 50'000'000);
  EXPECT_TRUE(state.calibrated);
  return state;
}

TEST(CounterTest, SettlesOnlyWhatLiesInTheAnchorsMillisecond) {
  // The anchor is 5025.1 ms; a tick takes at most 0.5 ns * 25e6 / 49'999'900 ticks * 1.01.
  struct Case {
    int64_t ticks;  // after the anchor's `before` reading
    int64_t ms;
  };
  // 49'999'900 is the second `before` reading less the first `after` reading, 50'001'000 - 1'100:
  // the fewest ticks the 25 ms can have spanned, hence the longest tick. With 1% of slack that is
  // about 0.505 ns, so 1'600'000 ticks are at most 808 us.
  const Case cases[] = {
      {0, 5025},
      {100'000, 5025},    // at most 51 us later
      {1'600'000, 5025},  // at most 808 us: 5025.908 ms, with the slack still in 5025
      {1'790'000, -1},    // at most 904 us: past 5026.0 ms
      {4'000'000, -1},    // two ms on
      {-1, -1},           // the counter behind the anchor: another processor's, or wrapped
      {1'000'000'000'000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    // Each row needs its own state, because counter_settle counts the readings it settles and
    // stops at kMaxSettledReadings.
    CounterState state = calibrated_counter();
    // A negative offset wraps in the unsigned sum, so -1 gives the reading one tick before the
    // anchor.
    const uint64_t tsc = state.anchor_tsc + static_cast<uint64_t>(c.ticks);
    EXPECT_EQ(counter_settle(state, tsc), c.ms);
  }
}

TEST(CounterTest, ReadsTheClockBeforeCalibrationAndAfterTheSettledLimit) {
  CounterState fresh{};
  EXPECT_EQ(counter_settle(fresh, 12345), -1);

  CounterState state = calibrated_counter();
  for (uint32_t i = 0; i < kMaxSettledReadings; ++i) {
    ASSERT_EQ(counter_settle(state, state.anchor_tsc + i), 5025) << i;
  }
  // 100 ticks are about 50 ns, still well inside millisecond 5025, so the -1 comes from the number
  // of settled readings and not from the time.
  EXPECT_EQ(counter_settle(state, state.anchor_tsc + 100), -1);
  // A new anchor starts the count again and moves the millisecond.
  counter_anchor(state, state.anchor_tsc + 3'000'000, 5'026'600'000, 0);
  // 3'000'000 ticks are 1.5 ms, which agrees with the clock's step from 5025.1 to 5026.6 ms, so
  // the calibration survives the new anchor. Ten ticks later the millisecond is still 5026.
  EXPECT_EQ(counter_settle(state, state.anchor_tsc + 10), 5026);
}

TEST(CounterTest, CalibratesOnlyFromTightPairsFarEnoughApart) {
  const int64_t ns = 7'000'000'000;
  struct Case {
    const char* what;
    uint64_t before2, after2;
    int64_t ns2;
    bool calibrated;
  };
  // Each later row spoils one condition of the first. In the second row the rate is still 2 ticks
  // per ns (38'000'000 over 19'000'000 ns), so only the short distance stops the calibration.
  const Case cases[] = {
      {"25 ms apart, tight", 50'001'000, 50'001'100, ns + 25'000'000, true},
      {"less than 20 ms apart", 38'001'000, 38'001'100, ns + 19'000'000, false},
      {"held up between the readings", 50'001'000, 50'200'000, ns + 25'000'000, false},
      {"the counter went back", 500, 600, ns + 25'000'000, false},
      {"the clock did not advance", 50'001'000, 50'001'100, ns, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CounterState state{};
    counter_anchor(state, 1000, ns, 1100);
    counter_anchor(state, c.before2, c.ns2, c.after2);
    EXPECT_EQ(state.calibrated, c.calibrated);
    // The anchor moves to the latest pair even when that pair calibrates nothing.
    EXPECT_EQ(state.anchor_ns, c.ns2);
    if (!c.calibrated) {
      EXPECT_EQ(counter_settle(state, c.before2 + 1), -1);
    }
  }
  // After a pair that was held up, the calibration goes on from the narrower pair, whichever
  // came first.
  CounterState held_up_later{};
  counter_anchor(held_up_later, 1000, ns, 1100);
  counter_anchor(held_up_later, 50'001'000, ns + 25'000'000, 50'200'000);
  // The wide second pair must not replace the first as the starting point: a wide start prevents
  // calibration, as held_up_first shows below. The tight first pair is still there to calibrate
  // this third one.
  counter_anchor(held_up_later, 100'200'000, ns + 50'000'000, 100'200'100);
  EXPECT_TRUE(held_up_later.calibrated);
  CounterState held_up_first{};
  counter_anchor(held_up_first, 1000, ns, 300'000);
  counter_anchor(held_up_first, 50'001'000, ns + 25'000'000, 50'001'100);
  EXPECT_FALSE(held_up_first.calibrated);
  // The starting point is now the tight second pair: 50'000'000 ticks over 25 ms, again 2 per ns.
  counter_anchor(held_up_first, 100'001'000, ns + 50'000'000, 100'001'100);
  EXPECT_TRUE(held_up_first.calibrated);
}

TEST(CounterTest, AClockRunningAheadOfTheCounterEndsTheCalibration) {
  struct Case {
    const char* what;
    uint64_t ticks;    // after the anchor's counter reading
    int64_t clock_ns;  // after the anchor's clock reading
    bool calibrated;
  };
  // 200'000'000 ticks stand for 100 ms. A clock step of 100.9 ms is 0.9 ms more than the ticks
  // explain, which a delay between the two readings can cause; 150 ms is 50 ms more and ends the
  // calibration. The -5 wraps to a reading 5 ticks before the anchor.
  const Case cases[] = {
      {"as calibrated", 200'000'000, 100'000'000, true},
      {"held up up to a millisecond before the clock", 200'000'000, 100'900'000, true},
      {"the clock ran ahead", 200'000'000, 150'000'000, false},
      {"the counter went back", static_cast<uint64_t>(-5), 1'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CounterState state = calibrated_counter();
    counter_anchor(state, state.anchor_tsc + c.ticks, state.anchor_ns + c.clock_ns, 0);
    EXPECT_EQ(state.calibrated, c.calibrated);
    // The flag and the answers must agree: once the calibration has ended, even a reading one tick
    // after the anchor is not settled.
    EXPECT_EQ(counter_settle(state, state.anchor_tsc + 1) >= 0, c.calibrated);
  }
}

TEST(CounterTest, ImplausibleCounterRatesCalibrateNothing) {
  // 25 ms over 25 ticks (1 MHz) and over 25e12 ticks (1 THz).
  for (const uint64_t ticks : {uint64_t{25}, uint64_t{25'000'000'000'000}}) {
    SCOPED_TRACE(ticks);
    CounterState state{};
    // Both readings of a pair are equal and the pairs lie 25 ms apart, so neither width nor
    // distance can be what stops the calibration; only the rate is left.
    counter_anchor(state, 1000, 9'000'000'000, 1000);
    counter_anchor(state, 1000 + ticks, 9'025'000'000, 1000 + ticks);
    EXPECT_FALSE(state.calibrated);
  }
}

TEST(CounterTest, SettledReadingsAgreeWithTheClock) {
  if (!kernel_clock_is_tsc())
    GTEST_SKIP() << "the kernel's clock source is not the time-stamp counter";
  // Each settled reading must lie between the clock's readings around it; 30 ms of readings
  // cover the calibration and many millisecond boundaries.
  set_counter_settling(false);
  const int64_t end = monotonic_ms() + 60;
  int64_t previous = 0;
  // `before` and `after` are read with settling off, so they come from the clock itself and
  // bracket the one reading that may come from the counter.
  for (int64_t before = monotonic_ms(); before < end; before = monotonic_ms()) {
    set_counter_settling(true);
    const int64_t settled = monotonic_ms();
    // Settling goes off again ahead of the assertions, so a failed ASSERT, which returns at once,
    // does not leave it on for later tests.
    set_counter_settling(false);
    const int64_t after = monotonic_ms();
    ASSERT_LE(before, settled);
    ASSERT_LE(settled, after);
    ASSERT_LE(previous, settled);
    previous = settled;
  }
}

TEST(TextTest, StartsWith) {
  struct Case {
    const char* text;
    const char* prefix;
    bool result;
  };
  // An empty prefix matches any text here, even an empty one, but a null on either side gives
  // false. Case counts.
  const Case cases[] = {
      {"/shop/cart", "/shop", true}, {"/shop", "/shop/cart", false},
      {"/shop", "", true},           {"", "", true},
      {nullptr, "/", false},         {"/", nullptr, false},
      {"/Shop", "/shop", false},
  };
  for (const Case& c : cases) EXPECT_EQ(starts_with(c.text, c.prefix), c.result);
}

TEST(TextTest, RequestHeaderKey) {
  struct Case {
    const char* name;
    const char* key;  // null: no key
  };
  // The key is HTTP_ and the name with "-" turned into "_" and a-z into capitals, so the first two
  // names share one key. An empty name gives null, not a bare "HTTP_".
  const Case cases[] = {
      {"x-forwarded-for", "HTTP_X_FORWARDED_FOR"},
      {"X_FORWARDED_FOR", "HTTP_X_FORWARDED_FOR"},
      {"x-nctl-mst", "HTTP_X_NCTL_MST"},
      {"ä-b", "HTTP_ä_B"},  // only ASCII a-z change case
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    char* key = request_header_key(c.name, malloc_allocator());
    if (c.key == nullptr) {
      EXPECT_EQ(key, nullptr);
    } else {
      ASSERT_NE(key, nullptr);
      EXPECT_STREQ(key, c.key);
    }
    // std::free accepts null, so the rows without a key need no branch of their own.
    std::free(key);
  }
}

TEST(TextTest, ConcatPutsPrefixFirst) {
  // The prefix is the second argument though it comes first in the result.
  char* joined = concat_prefixed("/cart", "ver1.0,", malloc_allocator());
  ASSERT_NE(joined, nullptr);
  EXPECT_STREQ(joined, "ver1.0,/cart");
  std::free(joined);
  EXPECT_EQ(concat_prefixed(nullptr, "a", malloc_allocator()), nullptr);
  EXPECT_EQ(concat_prefixed("a", nullptr, malloc_allocator()), nullptr);
}

TEST(TextTest, CopyBoundedKeepsTheFirstBytes) {
  struct Case {
    const char* bytes;
    size_t length;
    size_t bound;
    const char* copy;
  };
  // The copy takes the smaller of length and bound and ends with a zero byte. Empty input that is
  // not null gives an empty string, while null gives null.
  const Case cases[] = {
      {"abcdef", 6, 3, "abc"}, {"abcdef", 6, 6, "abcdef"}, {"abc", 3, 2048, "abc"},
      {"", 0, 5, ""},          {nullptr, 0, 5, nullptr},
  };
  for (const Case& c : cases) {
    char* copy = copy_bounded(c.bytes, c.length, c.bound, malloc_allocator());
    if (c.copy == nullptr) {
      EXPECT_EQ(copy, nullptr);
    } else {
      ASSERT_NE(copy, nullptr);
      EXPECT_STREQ(copy, c.copy);
    }
    std::free(copy);
  }
}

TEST(DispatchHashTest, KnownValues) {
  struct Case {
    std::string name;
    uint64_t hash;
  };
  // The values follow hash * 33 + byte from a start of 5381, which is why the empty name gives
  // 5381. For "été" the first byte c3 counts as -61, so the first step is 5381 * 33 - 61 =
  // 177'512. The last row takes its value from dispatch_hash_of, so it checks that the two forms
  // agree.
  const Case cases[] = {
      {"curl_exec", 0x0377c4b1429f40bfull},
      {"mysqli_query", 0xd70c0a589901c9b9ull},
      {"", 5381},
      // Bytes above 127 count as negative: the UTF-8 of "été" (c3 a9 74 c3 a9).
      {"\xc3\xa9t\xc3\xa9", 0x00000031038159b1ull},
      {"fclose", 0x00000652fd09cf21ull},
      {"PDOStatement::bindParam", 0x032d374cf225529full},
      // Longer than one unrolled round, with a tail.
      {"mysqli_stmt::bind_param", dispatch_hash_of("mysqli_stmt::bind_param")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch_hash(c.name.data(), c.name.size()), c.hash) << c.name;
    // The compile-time form that keys the dispatch tables gives the same hash.
    EXPECT_EQ(dispatch_hash_of(c.name), c.hash) << c.name;
  }
}

TEST(FormatFixed4Test, MatchesPrintfInTheCLocaleCutTo99) {
  const double values[] = {1.5,  0.0,   -0.0,  0.12345,  -2.5e-5, 123456789.98765,
                           1e16, -1e21, 1e300, 3.0e-320, 2.00005, 1.0 / 3.0};
  for (const double value : values) {
    // Room for the longest uncut text here: 1e300 has 301 integer digits, a point and 4 decimals,
    // 306 characters.
    char want[400];
    std::snprintf(want, sizeof(want), "%.4f", value);
    // Cuts the long texts at the size format_fixed4 allows. In a shorter text this byte lies
    // behind the terminator and changes nothing.
    want[kFixed4Size - 1] = '\0';
    char got[kFixed4Size];
    const size_t length = format_fixed4(value, got);
    EXPECT_STREQ(got, want) << value;
    EXPECT_EQ(length, std::strlen(want));
  }
  char text[kFixed4Size];
  EXPECT_EQ(format_fixed4(1.5, text), 6u);
  EXPECT_STREQ(text, "1.5000");
  EXPECT_EQ(format_fixed4(1e300, text), 99u) << "301 integer digits are cut to 99 characters";
}

// An allocator that counts, and records whose records were released, to see leaks and wrong calls.
struct ListFixture : ::testing::Test {
  // Static because alloc, release and release_record are plain functions without access to the
  // fixture object.
  static inline int live_nodes = 0;
  static inline std::vector<int> released;
  static void* alloc(size_t size) {
    ++live_nodes;
    return std::malloc(size);
  }
  static void release(void* block) {
    --live_nodes;
    std::free(block);
  }
  // Reads the record through node->data, so it must run before the node is freed and must not be
  // called for a node without a record.
  static void release_record(ListNode* node) { released.push_back(*static_cast<int*>(node->data)); }

  // Each test gets a new fixture object, and with it a null head, but the static members would
  // carry over from the test before.
  void SetUp() override {
    live_nodes = 0;
    released.clear();
  }
  std::vector<int> contents() const {
    std::vector<int> out;
    for (ListNode* n = head; n != nullptr; n = n->next) out.push_back(*static_cast<int*>(n->data));
    return out;
  }

  RequestAllocator allocator{alloc, release};
  int records[4] = {1, 2, 3, 4};
  ListNode* head = nullptr;
};

TEST_F(ListFixture, PushPutsNewestFirstAndDropLastRemovesOldest) {
  for (int& r : records) ASSERT_NE(list_push(&head, &r, allocator), nullptr);
  EXPECT_EQ(contents(), (std::vector<int>{4, 3, 2, 1}));
  list_drop_last(&head, release_record, allocator);
  EXPECT_EQ(contents(), (std::vector<int>{4, 3, 2}));
  EXPECT_EQ(released, std::vector<int>{1});
  EXPECT_EQ(live_nodes, 3);
  list_free_all(&head, release_record, allocator);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(live_nodes, 0);
  // list_free_all releases from the head on, newest first: 4, 3, 2 follow the 1 that was dropped
  // earlier.
  EXPECT_EQ(released, (std::vector<int>{1, 4, 3, 2}));
}

TEST_F(ListFixture, DropLastOfOneNodeLeavesEmptyList) {
  list_push(&head, &records[0], allocator);
  list_drop_last(&head, release_record, allocator);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(live_nodes, 0);
  list_drop_last(&head, release_record, allocator);  // empty: left alone
  EXPECT_EQ(released, std::vector<int>{1});
}

TEST_F(ListFixture, UnlinkFindsByIdentityAndIgnoresStrangers) {
  ListNode* first = list_push(&head, &records[0], allocator);
  ListNode* middle = list_push(&head, &records[1], allocator);
  list_push(&head, &records[2], allocator);
  // A node on the stack that was never linked. Unlinking must compare node addresses and leave it
  // alone, since freeing it would hand a stack address to std::free.
  ListNode stranger{&records[3], nullptr};
  list_unlink(&head, &stranger, release_record, allocator);
  EXPECT_EQ(contents(), (std::vector<int>{3, 2, 1}));
  EXPECT_TRUE(released.empty());
  list_unlink(&head, middle, release_record, allocator);
  EXPECT_EQ(contents(), (std::vector<int>{3, 1}));
  // `first` was pushed first and so is the tail by now; the unlink before it took a node from the
  // middle.
  list_unlink(&head, first, release_record, allocator);
  EXPECT_EQ(contents(), std::vector<int>{3});
  EXPECT_EQ(released, (std::vector<int>{2, 1}));
  EXPECT_EQ(live_nodes, 1);
  list_free_all(&head, release_record, allocator);
}

TEST_F(ListFixture, FreeAllSkipsReleaseForNodesWithoutRecord) {
  list_push(&head, &records[0], allocator);
  // The node is freed like any other, but the callback would dereference its null data, so the
  // list has to skip the call.
  list_push(&head, nullptr, allocator);
  list_free_all(&head, release_record, allocator);
  EXPECT_EQ(released, std::vector<int>{1});
  EXPECT_EQ(live_nodes, 0);
}

TEST(BigEndianTest, WritesAndReadsEveryWidth) {
  uint8_t b[32] = {};
  // Each write returns the position after its bytes, ready for the next one: 0, 8, 12, 14. The
  // readers below return positions in the same way.
  size_t pos = write_be64(b, 0, 0x0102030405060708LL);
  pos = write_be32(b, pos, -2);
  pos = write_be16(b, pos, 0xABCD);
  EXPECT_EQ(pos, 14u);
  const uint8_t expected[14] = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFE, 0xAB, 0xCD};
  EXPECT_EQ(std::vector<uint8_t>(b, b + 14), std::vector<uint8_t>(expected, expected + 14));

  int64_t v64 = 0;
  int32_t v32 = 0;
  int16_t v16 = 0;
  uint64_t v40 = 0;
  uint32_t v24 = 0;
  EXPECT_EQ(read_be64(b, 0, &v64), 8u);
  EXPECT_EQ(v64, 0x0102030405060708LL);
  EXPECT_EQ(read_be32(b, 8, &v32), 12u);
  EXPECT_EQ(v32, -2);
  EXPECT_EQ(read_be16(b, 12, &v16), 14u);
  // The 16-bit reader is signed: 0xABCD is 43981, read back as 43981 - 65536 = -21555.
  EXPECT_EQ(v16, static_cast<int16_t>(0xABCD));
  // The 40- and 24-bit readers are unsigned: a high first byte does not make them negative.
  const uint8_t high[5] = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB};
  EXPECT_EQ(read_be40(high, 0, &v40), 5u);
  EXPECT_EQ(v40, 0xFFEEDDCCBBull);
  EXPECT_EQ(read_be24(high, 0, &v24), 3u);
  EXPECT_EQ(v24, 0xFFEEDDu);
  // Only the sign bit is set, so the first byte is 0x80 and the rest are 0; the round trip must
  // keep the sign.
  write_be64(b, 0, INT64_MIN);
  read_be64(b, 0, &v64);
  EXPECT_EQ(v64, INT64_MIN);
}

}  // namespace
}  // namespace php_noctil::core
