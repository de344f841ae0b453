/*
 * Checks averaging, conversion, merging and the text form of summaries against literal values. The
 * helpers fill the fields directly, without checking that they agree, so a case can hold states
 * that are awkward to reach through Add, such as a negative count or a count of 0 beside a nonzero
 * sum. Table rows set a trace so that a failure shows which one broke.
 */
#include "tessel/lang/value/summary_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tessel::value {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

LongSummary Long(int64_t sum, int32_t count, int64_t min, int64_t max) {
  LongSummary s;
  s.Sum = sum;
  s.Count = count;
  s.Min = min;
  s.Max = max;
  return s;
}

DoubleSummary Double(double sum, int32_t count, double min, double max) {
  DoubleSummary s;
  s.Sum = sum;
  s.Count = count;
  s.Min = min;
  s.Max = max;
  return s;
}

TEST(SummaryValueTest, Averages) {
  struct Case {
    const char* name;
    double sum;
    int32_t count;
    int64_t long_avg;
    double double_avg;
  };
  // The sums are whole numbers so that one table serves both kinds. -10 / 4 is -2.5, which cuts to
  // -2 where rounding down would give -3.
  const std::vector<Case> cases = {
      {"10 over 4", 10, 4, 2, 2.5},
      {"count 0", 10, 0, 0, 0},
      {"negative cuts toward zero", -10, 4, -2, -2.5},
      {"negative count", 10, -4, -2, -2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LongSummary l = Long(static_cast<int64_t>(c.sum), c.count, 0, 0);
    EXPECT_EQ(l.LongAvg(), c.long_avg);
    EXPECT_EQ(l.DoubleAvg(), c.double_avg);
    const DoubleSummary d = Double(c.sum, c.count, 0, 0);
    EXPECT_EQ(d.LongAvg(), c.long_avg);
    EXPECT_EQ(d.DoubleAvg(), c.double_avg);
  }
}

TEST(SummaryValueTest, FloatToIntegerConversionsSaturate) {
  struct Case {
    double in;
    int64_t out;
  };
  // The last three rows sit at the edge: 2^63 saturates, -2^63 fits exactly, and 2^63 - 1024 is
  // the largest double below 2^63, so it must convert unchanged.
  const std::vector<Case> cases = {
      {1.9, 1},
      {-1.9, -1},
      {kNaN, 0},
      {kInf, INT64_MAX},
      {-kInf, INT64_MIN},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {9223372036854775808.0, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},
      {9223372036854774784.0, 9223372036854774784LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DoubleToLong(c.in), c.out);
    // A count of 1 makes the average equal the sum, so LongAvg must saturate in the same way.
    const DoubleSummary s = Double(c.in, 1, c.in, c.in);
    EXPECT_EQ(s.LongSum(), c.out);
    EXPECT_EQ(s.LongMin(), c.out);
    EXPECT_EQ(s.LongMax(), c.out);
    EXPECT_EQ(s.LongAvg(), c.out);
  }
}

TEST(SummaryValueTest, AddMergesOnlyNonEmptyOthers) {
  struct Case {
    const char* name;
    LongSummary into;
    LongSummary other;
    LongSummary want;  // Sum, Count, Min, Max after Add
  };
  const std::vector<Case> cases = {
      {"merge", Long(10, 2, 3, 7), Long(5, 1, 1, 5), Long(15, 3, 1, 7)},
      {"other wider", Long(10, 2, 3, 7), Long(50, 2, -4, 40), Long(60, 4, -4, 40)},
      {"other with count 0 changes nothing", Long(10, 2, 3, 7), Long(99, 0, -99, 99),
       Long(10, 2, 3, 7)},
      {"empty summary takes the other's min and max", Long(0, 0, 0, 0), Long(30, 2, 10, 20),
       Long(30, 2, 10, 20)},
      {"empty summary with negative data", Long(0, 0, 0, 0), Long(-30, 2, -20, -10),
       Long(-30, 2, -20, -10)},
      {"sum and count wrap", Long(INT64_MAX, INT32_MAX, 0, 1), Long(1, 1, 0, 1),
       Long(INT64_MIN, INT32_MIN, 0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Add changes its receiver and the cases are const, so each row works on a copy.
    LongSummary s = c.into;
    // Comparing addresses shows that Add returns the receiver itself, not a copy.
    EXPECT_EQ(&s.Add(&c.other), &s);
    EXPECT_EQ(s.Sum, c.want.Sum);
    EXPECT_EQ(s.Count, c.want.Count);
    EXPECT_EQ(s.Min, c.want.Min);
    EXPECT_EQ(s.Max, c.want.Max);
  }
  LongSummary s = Long(1, 1, 1, 1);
  EXPECT_EQ(&s.Add(nullptr), &s);
  EXPECT_EQ(s.Count, 1);
}

TEST(SummaryValueTest, AddAcrossKindsAndAddCount) {
  DoubleSummary d;
  const LongSummary l = Long(7, 2, 3, 4);
  d.Add(&l);
  EXPECT_EQ(d.Sum, 7.0);
  EXPECT_EQ(d.Count, 2);
  EXPECT_EQ(d.Min, 3.0);
  EXPECT_EQ(d.Max, 4.0);
  const DoubleSummary d2 = Double(2.9, 1, 0.5, 2.9);
  d.Add(&d2);
  // 2.9 has no exact double form, so the sum is compared with a small tolerance.
  EXPECT_DOUBLE_EQ(d.Sum, 9.9);
  EXPECT_EQ(d.Min, 0.5);
  EXPECT_EQ(d.Max, 4.0);

  // A DoubleSummary added into a LongSummary contributes its values cut toward zero.
  LongSummary into = Long(1, 1, 1, 1);
  into.Add(&d2);
  // 1 + 2, as 2.9 is cut to 2; the minimum 0.5 is cut to 0 and so replaces 1.
  EXPECT_EQ(into.Sum, 3);
  EXPECT_EQ(into.Min, 0);
  EXPECT_EQ(into.Max, 2);

  LongSummary c = Long(5, INT32_MAX, 1, 2);
  c.AddCount();
  EXPECT_EQ(c.Count, INT32_MIN);
  EXPECT_EQ(c.Sum, 5);
  EXPECT_EQ(c.Min, 1);
}

TEST(SummaryValueTest, TextForm) {
  EXPECT_EQ(Long(10, 4, -1, 7).ToString(), "[sum= 10 ,count= 4 ,min= -1 ,max= 7 ]\n");
  // The shortest form prints 0.1 without a tail of digits and 1 without a decimal point.
  EXPECT_EQ(Double(1.5, 2, 0.1, 1).ToString(), "[sum= 1.5 ,count= 2 ,min= 0.1 ,max= 1 ]\n");
}

}  // namespace
}  // namespace tessel::value
