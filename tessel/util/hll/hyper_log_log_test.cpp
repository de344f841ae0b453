#include "tessel/util/hll/hyper_log_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/io/io_error.h"

namespace tessel::hll {
namespace {

TEST(HyperLogLogTest, Construction) {
  const HyperLogLog d = NewHyperLogLogDefault();
  EXPECT_EQ(d.Log2m(), 10u);
  EXPECT_EQ(d.registerSet().Count(), 1024);
  EXPECT_EQ(d.registerSet().Size(), 171);
  EXPECT_EQ(d.Sizeof(), 684);
  EXPECT_DOUBLE_EQ(d.AlphaMM(), 0.7213 / (1 + 1.079 / 1024) * 1024 * 1024);

  const std::vector<std::pair<uint32_t, double>> alphas = {
      {4, 0.673 * 256}, {5, 0.697 * 1024}, {6, 0.709 * 4096}};
  for (const auto& [p, alpha] : alphas) {
    auto h = NewHyperLogLogInt(p);
    ASSERT_TRUE(h.has_value()) << p;
    EXPECT_DOUBLE_EQ(h->AlphaMM(), alpha) << p;
  }
  EXPECT_EQ(NewHyperLogLogInt(4)->registerSet().Size(), 3);
  EXPECT_FALSE(NewHyperLogLogInt(31).has_value());
  EXPECT_FALSE(NewHyperLogLog(31, NewRegisterSet(16)).has_value());
}

TEST(HyperLogLogTest, HashVectors) {
  const std::vector<std::pair<uint64_t, uint32_t>> cases = {
      {7, 3529359273u},
      {1, 1527037976u},
      {0, 0},
      {2, 2262979730u},
      {0xFFFFFFFFFFFFFFFFull, 2257181111u},
      {12345678901234ull, 1888615595u},  // both halves non-zero
  };
  for (const auto& [v, h] : cases) EXPECT_EQ(MurmurHashLong(v), h) << v;
}

// The register a value lands in and its rank are what the real-time user pack carries.
TEST(HyperLogLogTest, RegisterIndexAndRank) {
  struct Case {
    uint64_t value;
    int32_t index;
    uint32_t rank;
  };
  const std::vector<Case> cases = {
      {7, 841, 2}, {1, 364, 4},
      {0, 0, 23},  {0xFFFFFFFFFFFFFFFFull, 538, 3},
      {2, 539, 1}, {12345678901234ull, 450, 2},
  };
  for (const Case& c : cases) {
    HyperLogLog h = NewHyperLogLogDefault();
    EXPECT_TRUE(h.OfferLong(c.value)) << c.value;
    EXPECT_FALSE(h.OfferLong(c.value)) << c.value;
    EXPECT_EQ(h.registerSet().Get(c.index), c.rank) << c.value;
    int nonzero = 0;
    for (int32_t i = 0; i < 1024; ++i) nonzero += h.registerSet().Get(i) != 0;
    EXPECT_EQ(nonzero, 1) << c.value;
  }
  HyperLogLog a = NewHyperLogLogDefault();
  HyperLogLog b = NewHyperLogLogDefault();
  a.Offer(7);
  b.OfferLong(7);
  EXPECT_EQ(a.GetBytes(), b.GetBytes());
}

TEST(HyperLogLogTest, ByteForm) {
  HyperLogLog h = NewHyperLogLogDefault();
  io::Bytes expected = {0, 0, 0, 0x0A, 0, 0, 0, 0xAB};
  expected.resize(692, 0);
  EXPECT_EQ(h.GetBytes(), expected);

  h.OfferLong(1);  // register 364 = 4: word 60 becomes 0x00400000
  h.Offer(7);      // register 841 = 2: word 140 becomes 0x00000040
  expected[8 + 60 * 4 + 1] = 0x40;
  expected[8 + 140 * 4 + 3] = 0x40;
  EXPECT_EQ(h.GetBytes(), expected);

  io::DataInputX in(expected);
  const HyperLogLog back = ReadHyperLogLog(in);
  EXPECT_EQ(back.GetBytes(), expected);
  EXPECT_EQ(back.registerSet().Get(364), 4u);

  const io::Bytes small = NewHyperLogLogInt(4)->GetBytes();
  EXPECT_EQ(small, (io::Bytes{0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(HyperLogLogTest, ReadRejectsForgedForms) {
  struct Case {
    const char* name;
    io::Bytes bytes;
    std::string error;  // part of the reader's message
  };
  const std::vector<Case> cases = {
      {"p too large", {0, 0, 0, 31, 0, 0, 0, 1, 0, 0, 0, 0}, "log2m out of range"},
      {"p negative", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0}, "log2m out of range"},
      // p = 4 has 3 words; all 4 words of the claimed count are there, so only the count check
      // can tell.
      {"count for another p",
       {0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "word count 4 does not fit log2m 4"},
      // p = 30 asks for 178956971 words; only two are there.
      {"huge count, little data",
       {0, 0, 0, 30, 0x0A, 0xAA, 0xAA, 0xAB, 0, 0, 0, 1, 0, 0, 0, 2},
       "Read Error"},
      {"cut short", {0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "cut short"},
      {"empty", {}, "Read Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::DataInputX in(c.bytes);
    try {
      ReadHyperLogLog(in);
      ADD_FAILURE() << "read";
    } catch (const io::ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(HyperLogLogTest, Cardinality) {
  EXPECT_EQ(NewHyperLogLogDefault().Cardinality(), 0u);

  HyperLogLog small = NewHyperLogLogDefault();
  for (uint64_t v = 1; v <= 1000; ++v) small.OfferLong(v);
  EXPECT_EQ(small.Cardinality(), 1012u);  // linear counting, 381 registers still 0

  HyperLogLog large = NewHyperLogLogDefault();
  for (uint64_t v = 1; v <= 100000; ++v) large.OfferLong(v);
  EXPECT_EQ(large.Cardinality(), 94712u);  // raw estimate, no register left at 0

  // Every register 1: the raw estimate 2 alphaMM / m is below 2.5 m but nothing is 0.
  HyperLogLog ones = NewHyperLogLogDefault();
  for (int32_t i = 0; i < 1024; ++i) ones.registerSet().Set(i, 1);
  EXPECT_EQ(ones.Cardinality(), 1476u);
}

TEST(HyperLogLogTest, WideHashRanksStayInTheirRegister) {
  HyperLogLog h = NewHyperLogLogDefault();
  // h = 0: 55 leading zeros on 64 bits, stored as the register maximum.
  EXPECT_TRUE(h.offerHashedLong(0));
  EXPECT_EQ(h.registerSet().Get(0), 31u);
  EXPECT_EQ(h.registerSet().Get(1), 0u);
  // The top 10 bits pick the register: 0x0040... is register 1, rank from bit 53 down.
  EXPECT_TRUE(h.offerHashedLong(0x0040000000000000ull | (1ull << 40)));
  EXPECT_EQ(h.registerSet().Get(1), 14u);
}

// With one or two registers the rank can exceed five bits and the index shifts by 32 or 31.
TEST(HyperLogLogTest, TinySketchesStayWithinTheirRegisters) {
  for (uint32_t p : {0u, 1u}) {
    HyperLogLog h = *NewHyperLogLogInt(p);
    for (uint64_t v : {0ull, 1ull, 7ull, ~0ull}) {
      h.OfferLong(v);
      h.offerHashedLong(v);
    }
    h.offerHashed(0xFFFFFFFFu);  // x wraps to 0 when p is 0: rank 33
    EXPECT_EQ(h.registerSet().Get(0), 31u) << p;
    EXPECT_EQ(h.registerSet().ReadOnlyBits()[0] >> 30, 0u) << p;
    EXPECT_GT(h.Cardinality(), 0u) << p;
  }
}

TEST(HyperLogLogTest, MergeAndAddAll) {
  HyperLogLog a = NewHyperLogLogDefault();
  HyperLogLog b = NewHyperLogLogDefault();
  for (uint64_t v = 0; v < 300; ++v) a.OfferLong(v);
  for (uint64_t v = 200; v < 600; ++v) b.OfferLong(v);
  const io::Bytes a_before = a.GetBytes();
  const io::Bytes b_before = b.GetBytes();

  const HyperLogLog* others[] = {&b};
  const HyperLogLog merged = a.Merge(others);
  EXPECT_EQ(a.GetBytes(), a_before);
  EXPECT_EQ(b.GetBytes(), b_before);
  HyperLogLog all = NewHyperLogLogDefault();
  for (uint64_t v = 0; v < 600; ++v) all.OfferLong(v);
  EXPECT_EQ(merged.GetBytes(), all.GetBytes());
  for (int32_t i = 0; i < 1024; ++i) {
    EXPECT_EQ(merged.registerSet().Get(i),
              std::max(a.registerSet().Get(i), b.registerSet().Get(i)));
  }

  HyperLogLog p4 = *NewHyperLogLogInt(4);
  try {
    p4.AddAll(a);
    FAIL() << "AddAll of a larger sketch";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "AddAll Cannot merge estimators of different sizes");
  }
  const HyperLogLog* mixed[] = {&p4};
  EXPECT_THROW(a.Merge(mixed), std::invalid_argument);
}

}  // namespace
}  // namespace tessel::hll
