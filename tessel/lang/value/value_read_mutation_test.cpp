// ReadValue against hostile input: nesting beyond the limit, and valid encodings truncated and
// bit-flipped at random. Every outcome must be a value or a ReadError; no other exception, no
// crash (the sanitizer build runs this), no stack overflow and no allocation far beyond the input.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/value/array_value.h"
#include "tessel/lang/value/int_map_value.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/map_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/lang/value/summary_value.h"
#include "tessel/lang/value/value.h"
#include "tessel/testutil/allocation_watch.h"

namespace tessel::value {
namespace {

io::Bytes Encode(const ValuePtr& v) {
  io::DataOutputX out;
  WriteValue(out, v);
  return out.Release();
}

io::Bytes Repeat(const io::Bytes& unit, int times, const io::Bytes& tail) {
  io::Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Outcome of one read: true for a value, false for a ReadError; anything else fails the test.
bool ReadsCleanly(const io::Bytes& bytes) {
  io::DataInputX in(bytes);
  try {
    const ValuePtr v = ReadValue(in);
    EXPECT_TRUE(v != nullptr);
    return true;
  } catch (const io::ReadError&) {
    return false;
  }
}

TEST(ValueReadMutationTest, NestingLimit) {
  const io::Bytes list1 = {VALUE_LIST, 0x01, 0x01};           // a list of one element
  const io::Bytes map1 = {VALUE_MAP, 0x01, 0x01, 0x01, 'k'};  // a map of one entry, key k
  const io::Bytes imap1 = {INT_VALUE_MAP, 0x01, 0x01, 0, 0, 0, 7};
  const io::Bytes empty_list = {VALUE_LIST, 0x00};
  const io::Bytes decimal = {VALUE_DECIMAL, 0x01, 0x05};
  io::Bytes mixed;  // list, map, int map, list, ... alternating
  for (int i = 0; i < kMaxValueNesting; ++i) {
    const io::Bytes& unit = i % 3 == 0 ? list1 : (i % 3 == 1 ? map1 : imap1);
    mixed.insert(mixed.end(), unit.begin(), unit.end());
  }
  io::Bytes mixed_over = mixed;
  mixed_over.insert(mixed_over.end(), empty_list.begin(), empty_list.end());
  mixed.insert(mixed.end(), decimal.begin(), decimal.end());

  struct Case {
    const char* name;
    io::Bytes bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"lists at the limit", Repeat(list1, kMaxValueNesting - 1, empty_list), true},
      {"lists one past the limit", Repeat(list1, kMaxValueNesting, empty_list), false},
      {"scalar inside lists at the limit", Repeat(list1, kMaxValueNesting, decimal), true},
      {"maps at the limit", Repeat(map1, kMaxValueNesting - 1, {VALUE_MAP, 0x00}), true},
      {"maps one past the limit", Repeat(map1, kMaxValueNesting, {VALUE_MAP, 0x00}), false},
      {"int maps one past the limit", Repeat(imap1, kMaxValueNesting, {INT_VALUE_MAP, 0x00}),
       false},
      {"mixed at the limit", mixed, true},
      {"mixed one past the limit", mixed_over, false},
      // 64 KiB datagram's worth of nesting: must fail at the limit, not overflow the stack.
      {"datagram of nested lists", Repeat(list1, 21000, empty_list), false},
      {"nested lists without an end", Repeat(list1, 200000, {}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadsCleanly(c.bytes), c.ok);
    // The nesting count unwinds with a failure: a read at the limit still succeeds afterwards.
    EXPECT_TRUE(ReadsCleanly(Repeat(list1, kMaxValueNesting - 1, empty_list)));
  }

  // The limit applies to ReadMapValue and to a map body read directly as well.
  io::Bytes deep = Repeat(map1, kMaxValueNesting, {VALUE_MAP, 0x00});
  io::DataInputX in(deep);
  EXPECT_THROW(ReadMapValue(in), io::ReadError);
}

// Valid encodings of every type, including nesting at the limit.
std::vector<io::Bytes> Seeds() {
  std::vector<ValuePtr> values;
  values.push_back(NULL_VALUE);
  values.push_back(NewBoolValue(true));
  values.push_back(NewDecimalValue(-123456789012LL));
  values.push_back(NewIntValue(77));
  values.push_back(NewLongValue(1LL << 40));
  values.push_back(NewFloatValue(3.25f));
  values.push_back(NewDoubleValue(-0.5));
  auto ds = NewDoubleSummary();
  ds->Sum = 4.5;
  ds->Count = 3;
  values.push_back(ds);
  auto ls = NewLongSummary();
  ls->Sum = 9;
  ls->Count = 2;
  values.push_back(ls);
  values.push_back(NewTextValue("some text of moderate length, long enough for a one-byte length"));
  values.push_back(NewTextValue(std::string(300, 'x')));  // 255-prefixed length
  values.push_back(NewTextHashValue(-5));
  values.push_back(NewBlobValue(io::Bytes(40, 0xAB)));
  const uint8_t ip[] = {127, 0, 0, 1};
  values.push_back(NewIP4Value(ip));
  values.push_back(NewIntArray(std::vector<int32_t>{1, 2, 3}));
  values.push_back(NewFloatArray(std::vector<float>{1.5f, -2}));
  values.push_back(NewTextArray(std::vector<std::string>{"a", "bb", ""}));
  values.push_back(NewLongArray(std::vector<int64_t>{-1, 1}));

  auto map = NewMapValue();
  map->PutString("name", "value");
  map->PutLong("n", 42);
  map->Put("list", NewListValue({NewDecimalValue(1), NewTextValue("two"), NULL_VALUE}));
  auto inner = NewIntMapValue();
  inner->PutString(3, "three");
  inner->Put(-4, NewDoubleValue(4.0));
  map->Put("imap", inner);
  map->Put("arr", NewLongArray(std::vector<int64_t>{5, 6}));
  values.push_back(map);

  // Nesting at the limit: lists, maps and int maps alternating, with a scalar at the bottom.
  ValuePtr deep = NewTextValue("bottom");
  for (int i = 0; i < kMaxValueNesting; ++i) {
    if (i % 3 == 0) {
      deep = NewListValue({deep, NewDecimalValue(i)});
    } else if (i % 3 == 1) {
      auto m = NewMapValue();
      m->PutLong("i", i);
      m->Put("next", deep);
      deep = m;
    } else {
      auto m = NewIntMapValue();
      m->Put(i, deep);
      deep = m;
    }
  }
  values.push_back(deep);

  std::vector<io::Bytes> seeds;
  for (const ValuePtr& v : values) seeds.push_back(Encode(v));
  return seeds;
}

TEST(ValueReadMutationTest, TruncatedAndBitFlippedEncodings) {
  const std::vector<io::Bytes> seeds = Seeds();
  if (testutil::AllocationsWatched()) {
    // The watch itself sees allocations.
    std::vector<char> probe;
    const size_t largest_allocation = testutil::LargestAllocation([&] { probe.resize(100000); });
    ASSERT_GE(largest_allocation, probe.size());
  } else {
    std::printf("allocation sizes are not watched in this build\n");
  }
  // Every seed reads back whole before it is damaged.
  for (const io::Bytes& s : seeds) ASSERT_TRUE(ReadsCleanly(s));

  std::mt19937 rng(20261221);
  int values = 0, failures = 0;
  constexpr int kCases = 6000;
  for (int i = 0; i < kCases; ++i) {
    io::Bytes b = seeds[rng() % seeds.size()];
    const unsigned kind = rng() % 4;
    if (kind != 1) {  // flip one to four bits
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f)
        b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    if (kind != 0) b.resize(rng() % (b.size() + 1));  // truncate (possibly to nothing)
    if (kind == 3) {
      // Splice a random byte run into the middle, to reach codes and lengths far from the seeds.
      const size_t at = rng() % (b.size() + 1);
      io::Bytes junk(1 + rng() % 8);
      for (uint8_t& x : junk) x = static_cast<uint8_t>(rng());
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), junk.begin(), junk.end());
    }
    SCOPED_TRACE(i);
    bool ok = false;
    const size_t largest_allocation = testutil::LargestAllocation([&] { ok = ReadsCleanly(b); });
    ok ? ++values : ++failures;
    // Readers zero-fill at most io::kZeroFillSlack past the data, and containers grow with what
    // arrives: no single allocation may be far beyond the input.
    if (testutil::AllocationsWatched()) {
      ASSERT_LE(largest_allocation, static_cast<size_t>(io::kZeroFillSlack) + 64 * b.size() + 4096)
          << "input of " << b.size() << " bytes";
    }
  }
  std::printf("%d values, %d read failures\n", values, failures);
  // The damage must reach both outcomes, or the test proves little.
  EXPECT_GT(values, kCases / 20);
  EXPECT_GT(failures, kCases / 20);
}

}  // namespace
}  // namespace tessel::value
