/*
 * Pins the calendar's results to fixed tables of expected values and, day by day, to the C
 * library's gmtime_r. The CalendarTest cases run once per zone: the fixture puts the zone into TZ
 * before the body and restores the old value after it, while the expected values stay the same.
 * They read the one shared calendar from Helper(), and some also call the free functions that
 * forward to it, so both entry points must agree. TZ belongs to the whole process, so no other
 * thread may use the environment meanwhile. The two plain tests cover calendars chosen by name and
 * built on another base.
 */
#include "tessel/util/dateutil/date_time_helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tessel/util/dateutil/dateutil.h"

namespace tessel::dateutil {
namespace {

constexpr int64_t kBase = 946684800000;          // 2000-01-01 00:00:00 UTC
// Day index 8825: 24 years of 365 days plus 6 leap days give 8766 for 1 January, and 59 more days
// reach 29 February.
constexpr int64_t kLeapDay2024 = 1709164800000;  // 2024-02-29 00:00:00 UTC
// kBase plus LAST_DATE (36524) days, the start of the last day in the table.
constexpr int64_t kLastDay = 4102358400000;      // 2099-12-31 00:00:00 UTC
// The first millisecond the table does not cover; kPastEnd - 1 is still 2099-12-31.
constexpr int64_t kPastEnd = 4102444800000;      // 2100-01-01 00:00:00 UTC
constexpr int64_t kH = MILLIS_PER_HOUR;
constexpr int64_t kM = MILLIS_PER_MINUTE;
constexpr int64_t kS = MILLIS_PER_SECOND;
constexpr int64_t kD = MILLIS_PER_DAY;

// Runs the calendar checks in UTC and in a zone fourteen hours east of it (by name from the zone
// database, and as a POSIX rule that needs none): the texts must not move.
class CalendarTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Remembers unset apart from empty, because an empty TZ is itself a setting and TearDown must
    // not leave one behind.
    had_tz_ = old != nullptr;
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    if (had_tz_) old_tz_ = old;
    setenv("TZ", GetParam(), 1);
    // localtime_r is not required to reread TZ by itself, so the new value is applied here.
    tzset();
    if (std::string(GetParam()) != "UTC") {
      // The zone must really be in force, or the comparison proves nothing.
      const time_t noon = 1709208000;  // 2024-02-29 12:00:00 UTC
      std::tm local{};
      localtime_r(&noon, &local);
      // A zone name the C library cannot find typically falls back to UTC, which leaves the hour
      // at 12. The skip ends SetUp and keeps the body from running, but TearDown still restores
      // TZ.
      if (local.tm_hour == 12) GTEST_SKIP() << "no zone data for " << GetParam();
      EXPECT_EQ(local.tm_hour, 2);  // 02:00 on 1 March, fourteen hours ahead
    }
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Bound when the fixture is constructed, which is before SetUp changes TZ. It refers to the
  // process-wide calendar, so nothing here is rebuilt or freed between tests.
  const DateTimeHelper& h = Helper();

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// In a POSIX rule the offset counts westward, so "-14" means fourteen hours east of UTC; "<+14>"
// is only the abbreviation.
INSTANTIATE_TEST_SUITE_P(Zones, CalendarTest,
                         ::testing::Values("UTC", "Pacific/Kiritimati", "<+14>-14"));

// One time and the text each format must give for it; the order of the fields is the order in the
// table's initialisers.
struct TextCase {
  int64_t t;
  std::string datetime, timestamp, ymdhms, logtime, hhmmss, hhmm;
};

TEST_P(CalendarTest, Texts) {
  const int64_t afternoon = kLeapDay2024 + 13 * kH + 5 * kM + 7 * kS;
  // The milliseconds are a number padded to two digits, not a decimal fraction: 5 gives ".05", 50
  // gives ".50" and 500 gives ".500". Times before the base have a fixed text ending in ".000",
  // while the base itself is formatted and ends in ".00".
  const std::vector<TextCase> cases = {
      {0, "20000101 00:00:00", "20000101 00:00:00", "20000101000000", "00:00:00.000", "000000",
       "0000"},
      {kBase - 1, "20000101 00:00:00", "20000101 00:00:00", "20000101000000", "00:00:00.000",
       "000000", "0000"},
      {kBase, "20000101 00:00:00", "20000101 00:00:00.00", "20000101000000", "00:00:00.00",
       "000000", "0000"},
      {kBase + 5, "20000101 00:00:00", "20000101 00:00:00.05", "20000101000000", "00:00:00.05",
       "000000", "0000"},
      {kBase + 50, "20000101 00:00:00", "20000101 00:00:00.50", "20000101000000", "00:00:00.50",
       "000000", "0000"},
      {kBase + 123, "20000101 00:00:00", "20000101 00:00:00.123", "20000101000000", "00:00:00.123",
       "000000", "0000"},
      {kBase + 500, "20000101 00:00:00", "20000101 00:00:00.500", "20000101000000", "00:00:00.500",
       "000000", "0000"},
      {951782400000, "20000229 00:00:00", "20000229 00:00:00.00", "20000229000000", "00:00:00.00",
       "000000", "0000"},
      {afternoon + 9, "20240229 13:05:07", "20240229 13:05:07.09", "20240229130507", "13:05:07.09",
       "130507", "1305"},
      {kPastEnd - 1, "20991231 23:59:59", "20991231 23:59:59.999", "20991231235959", "23:59:59.999",
       "235959", "2359"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(h.Datetime(c.t), c.datetime);
    EXPECT_EQ(h.Timestamp(c.t), c.timestamp);
    EXPECT_EQ(h.Ymdhms(c.t), c.ymdhms);
    EXPECT_EQ(h.Logtime(c.t), c.logtime);
    EXPECT_EQ(h.Hhmmss(c.t), c.hhmmss);
    EXPECT_EQ(h.Hhmm(c.t), c.hhmm);
    EXPECT_EQ(DateTime(c.t), c.datetime);
    EXPECT_EQ(TimeStamp(c.t), c.timestamp);
    EXPECT_EQ(Ymdhms(c.t), c.ymdhms);
  }
}

TEST_P(CalendarTest, DayOfTime) {
  struct Case {
    int64_t t;
    std::string date, weekday;
  };
  // The last entry checks the upper edge: (36525 * 86400000 - 1) / 86400000 is 36524, still the
  // last index.
  const std::vector<Case> cases = {
      {kBase - kD - 1, "20000101", "Sat"},  // day index -1 counts as 0
      {kBase - 1, "20000101", "Sat"},       // truncation toward zero gives day 0
      {kBase, "20000101", "Sat"},
      {kBase + kD, "20000102", "Sun"},
      {951782400000, "20000229", "Tue"},
      {kLeapDay2024, "20240229", "Thr"},
      {kLeapDay2024 + kD - 1, "20240229", "Thr"},
      {kLastDay, "20991231", "Thr"},
      {kPastEnd - 1, "20991231", "Thr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(h.Yyyymmdd(c.t), c.date);
    EXPECT_EQ(YYYYMMDD(c.t), c.date);
    EXPECT_EQ(h.Weekday(c.t), c.weekday);
  }
}

// Every day of the table against the C library's UTC calendar, at a time of day that varies.
TEST_P(CalendarTest, AgreesWithGmtimeOnEveryDay) {
  // Sunday first to match tm_wday, unlike kWeekdayTexts, which starts on Monday.
  static const char* const kWday[] = {"Sun", "Mon", "Tue", "Wed", "Thr", "Fri", "Sat"};
  for (int64_t i = 0; i <= DateTimeHelper::LAST_DATE; ++i) {
    // Spreads the times over the day while staying repeatable: day 0 gives 0, day 1 gives 7990272
    // ms, which is 02:13:10.272. The remainder keeps the time inside day i.
    const int64_t ms_of_day = (i * 7919 * 1009 + i) % kD;
    const int64_t t = kBase + i * kD + ms_of_day;
    const time_t secs = static_cast<time_t>(t / 1000);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&secs, &tm), nullptr);
    char want[32];
    std::strftime(want, sizeof want, "%Y%m%d %H:%M:%S", &tm);
    // ASSERT stops at the first wrong day, where EXPECT could report tens of thousands of
    // failures.
    ASSERT_EQ(h.Datetime(t), want) << i;
    ASSERT_EQ(h.Weekday(t), kWday[tm.tm_wday]) << i;
    ASSERT_EQ(h.DayAt(i).time, kBase + i * kD) << i;
    // The round trip: the day's own date text must lead back to its start, whatever the time of
    // day was.
    ASSERT_EQ(h.GetYmdTime(h.DayAt(i).Date()), kBase + i * kD) << i;
  }
}

TEST_P(CalendarTest, PastTheLastDayFails) {
  // GetYear and GetMonth must place t itself before they shift it, so a shift of -1 month fails
  // even though it would land in December 2099.
  const std::vector<std::function<void(int64_t)>> lookups = {
      [&](int64_t t) { h.Yyyymmdd(t); },     [&](int64_t t) { h.Weekday(t); },
      [&](int64_t t) { h.Datetime(t); },     [&](int64_t t) { h.Timestamp(t); },
      [&](int64_t t) { h.Ymdhms(t); },       [&](int64_t t) { h.GetYear(t, 0); },
      [&](int64_t t) { h.GetMonth(t, -1); },
  };
  for (int64_t t : {kPastEnd, kPastEnd + 400 * kD, std::numeric_limits<int64_t>::max()}) {
    for (size_t i = 0; i < lookups.size(); ++i) {
      EXPECT_THROW(lookups[i](t), CalendarError) << "lookup " << i << " at " << t;
    }
  }
  // Texts of the time of day and units need no day.
  EXPECT_EQ(h.Logtime(kPastEnd + 5), "00:00:00.05");
  // Units are plain divisions without a table lookup, so the index just runs on to 36525.
  EXPECT_EQ(h.GetDateUnit(kPastEnd), DateTimeHelper::LAST_DATE + 1);
}

TEST_P(CalendarTest, DateTexts) {
  struct Case {
    std::string text;
    bool fails;
    int64_t time;
    std::string weekday;
  };
  // The year is judged before the month and day, so "99991399" is clamped although month 13 does
  // not exist, while "20231301" fails. A year past the table gives the end of the last day as
  // time, but the last day's own weekday.
  const std::vector<Case> cases = {
      {"", false, 0, ""},
      {"19991231", false, kBase, "Sat"},
      {"abcd0101", false, kBase, "Sat"},  // a year that is no number reads as 0
      {"20000101", false, kBase, "Sat"},
      {"20240229", false, kLeapDay2024, "Thr"},
      {"202402291234", false, kLeapDay2024, "Thr"},  // characters after the day are not read
      {"20991231", false, kLastDay, "Thr"},
      {"21000101", false, kPastEnd, "Thr"},
      {"99991399", false, kPastEnd, "Thr"},
      {"2", true, 0, ""},
      {"2024022", true, 0, ""},
      {"2024022A", true, 0, ""},  // the day reads as 0
      {"20230229", true, 0, ""},
      {"20230230", true, 0, ""},
      {"20230431", true, 0, ""},
      {"20231301", true, 0, ""},
      {"20230001", true, 0, ""},
      {"2024-2-2", true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.fails) {
      EXPECT_THROW(h.GetYmdTime(c.text), CalendarError);
      EXPECT_THROW(h.GetWeekDay(c.text), CalendarError);
      EXPECT_THROW(GetYmdTime(c.text), CalendarError);
    } else {
      EXPECT_EQ(h.GetYmdTime(c.text), c.time);
      EXPECT_EQ(GetYmdTime(c.text), c.time);
      EXPECT_EQ(h.GetWeekDay(c.text), c.weekday);
    }
  }
}

TEST_P(CalendarTest, HhmmTo) {
  struct Case {
    std::string text;
    bool fails;
    int64_t ms;
  };
  // "0930" is 9 * 3600000 + 30 * 60000 = 34200000. Characters after the fourth are ignored, and
  // hours that are no number count as 0.
  const std::vector<Case> cases = {
      {"", false, 0},
      {"0930", false, 34200000},
      {"2359", false, 23 * kH + 59 * kM},
      {"09300", false, 34200000},
      {"xx30", false, 30 * kM},
      {"9", true, 0},
      {"093", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.fails) {
      EXPECT_THROW(h.HhmmTo(c.text), CalendarError);
    } else {
      EXPECT_EQ(h.HhmmTo(c.text), c.ms);
    }
  }
}

TEST_P(CalendarTest, PartsOfTheDayAndUnits) {
  const int64_t t = kLeapDay2024 + 13 * kH + 5 * kM + 7 * kS + 9;
  const int64_t since = t - kBase;
  EXPECT_EQ(h.GetDateMillis(t), 13 * kH + 5 * kM + 7 * kS + 9);
  EXPECT_EQ(h.GetDateStartTime(t), kLeapDay2024);
  EXPECT_EQ(h.GetHour(t), 13);
  EXPECT_EQ(h.GetMM(t), 5);
  // For the smallest int64 the subtraction of the base wraps to a positive number, so the sign of
  // the difference cannot tell that t lies before the base; t itself has to be compared.
  for (int64_t before : {kBase - 1, int64_t{0}, std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(h.GetDateMillis(before), 0);
    EXPECT_EQ(h.GetDateStartTime(before), 0);
    EXPECT_EQ(h.GetHour(before), 0);
    EXPECT_EQ(h.GetMM(before), 0);
  }

  EXPECT_EQ(h.GetTimeUnit(t), since);
  EXPECT_EQ(h.GetDateUnit(t), since / kD);
  EXPECT_EQ(GetDateUnit(t), since / kD);
  EXPECT_EQ(h.GetTenMinUnit(t), since / 600000);
  EXPECT_EQ(h.GetFiveMinUnit(t), since / 300000);
  EXPECT_EQ(GetFiveMinUnit(t), since / 300000);
  EXPECT_EQ(h.GetMinUnit(t), since / 60000);
  EXPECT_EQ(GetMinUnit(t), since / 60000);
  EXPECT_EQ(h.GetHourUnit(t), since / kH);
  // Reversing a unit gives its start, so the remainder is lost: 13:05:07.009 comes back as 13:00
  // from the hour unit and as 13:05 from the five-minute unit below.
  EXPECT_EQ(h.ReverseHourUnit(h.GetHourUnit(t)), kLeapDay2024 + 13 * kH);
  EXPECT_EQ(h.ReverseUnit(h.GetFiveMinUnit(t), MILLIS_PER_FIVE_MINUTE),
            kLeapDay2024 + 13 * kH + 5 * kM);
  // Units truncate toward zero: the last millisecond before the base is still unit 0.
  EXPECT_EQ(h.GetDateUnit(kBase - 1), 0);
  // -1 / 60000 truncates to 0, so unit 0 also takes in the times just before the base.
  EXPECT_EQ(h.GetMinUnit(kBase - 1), 0);
  EXPECT_EQ(h.GetDateUnit(kBase - kD - 1), -1);
  // Extreme times wrap instead of overflowing.
  EXPECT_NO_THROW(h.GetDateUnit(std::numeric_limits<int64_t>::min()));
  // Only the return without an exception is checked; the wrapped values are not pinned down.
  EXPECT_NO_THROW(h.ReverseUnit(std::numeric_limits<int64_t>::max(), kD));
}

TEST_P(CalendarTest, ShiftedDates) {
  enum Op { kYear, kMonth, kDate };
  struct Case {
    Op op;
    int64_t t;
    int64_t n;
    // When set, the call must throw and want is not looked at.
    bool fails;
    int64_t want;
  };
  const int64_t at = 8 * kH + 30 * kM + 15 * kS + 250;  // time of day carried along
  const int64_t mar15 = 1710460800000;                  // 2024-03-15
  const int64_t jan31 = 1706659200000;                  // 2024-01-31
  const int64_t dec15_2023 = 1702598400000;             // 2023-12-15
  const int64_t dec15_2022 = 1671062400000;             // 2022-12-15
  const int64_t jan15_2023 = 1673740800000;             // 2023-01-15
  const int64_t mar15_2023 = 1678838400000;             // 2023-03-15
  const int64_t jan15_2025 = 1736899200000;             // 2025-01-15
  const int64_t dec15_2024 = 1734220800000;             // 2024-12-15
  const int64_t feb29_2028 = 1835395200000;             // 2028-02-29
  const int64_t jun1_2099 = 4083955200000;              // 2099-06-01
  const int64_t feb28_2024 = kLeapDay2024 - kD;
  // Added plainly to a year, month or day index, these shifts would overflow; the results must
  // still be clamped to the matching end of the table.
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // A clamped result loses the time of day, which is why those rows expect kBase or kLastDay
  // without "at". For days this already holds when the target is the last day itself. GetDate
  // needs no lookup of t, so unlike the other two it accepts a start past the table: index 36525 -
  // 2 is 36523. From January 2024, 288 months back is January 2000, and one more falls before the
  // base.
  const std::vector<Case> cases = {
      // Months: the day of the month stays, the year follows the month across both ends.
      {kMonth, mar15 + at, -3, false, dec15_2023 + at},
      {kMonth, mar15 + at, -14, false, jan15_2023 + at},  // k = -12 exactly
      {kMonth, mar15 + at, -12, false, mar15_2023 + at},
      {kMonth, mar15 + at, -15, false, dec15_2022 + at},
      {kMonth, dec15_2024 + at, 1, false, jan15_2025 + at},
      {kMonth, mar15 + at, 0, false, mar15 + at},
      {kMonth, jan31, 1, true, 0},  // February has no 31st
      {kMonth, jan31, 3, true, 0},  // nor April
      {kMonth, jan31, 2, false, jan31 + 60 * kD},
      {kMonth, jan31, -(24 * 12 + 1), false, kBase},
      {kMonth, jun1_2099, 7, false, kLastDay},
      {kMonth, jun1_2099, max, false, kLastDay},
      {kMonth, jun1_2099, min, false, kBase},
      {kMonth, kBase - 5, 1, false, kBase},
      // Years.
      {kYear, kLeapDay2024 + at, 4, false, feb29_2028 + at},
      {kYear, kLeapDay2024 + at, 1, true, 0},
      {kYear, jun1_2099 + at, 1, false, kLastDay},
      {kYear, jun1_2099 + at, -100, false, kBase},
      {kYear, jun1_2099 + at, -99, false, kBase + 152 * kD + at},  // 2000-06-01
      {kYear, jun1_2099, max, false, kLastDay},
      {kYear, jun1_2099, min, false, kBase},
      {kYear, kBase - 5, 1, false, kBase},
      // Days: past the table's last day gives the start of that day.
      {kDate, feb28_2024 + at, 1, false, kLeapDay2024 + at},
      {kDate, feb28_2024 + at, 2, false, kLeapDay2024 + kD + at},
      {kDate, kLastDay - kD + at, 5, false, kLastDay},
      {kDate, kLastDay - kD + at, 1, false, kLastDay},
      {kDate, kLastDay - 2 * kD + at, 1, false, kLastDay - kD + at},
      {kDate, kBase + at, -1, false, kBase},
      {kDate, kPastEnd + at, -2, false, kLastDay - kD + at},
      {kDate, kBase - 5, 3, false, kBase},
      {kDate, kLeapDay2024, max, false, kLastDay},
      {kDate, kLeapDay2024, min, false, kBase},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    // Wrapped in a lambda so that the call happens inside EXPECT_THROW or EXPECT_EQ, not before
    // them.
    auto run = [&] {
      switch (c.op) {
        case kYear:
          return h.GetYear(c.t, c.n);
        case kMonth:
          return h.GetMonth(c.t, c.n);
        case kDate:
          return h.GetDate(c.t, c.n);
      }
      // Not reached for the three operations; it gives the lambda a value on the remaining path,
      // with the same int64_t type that its return type is deduced from.
      return int64_t{0};
    };
    if (c.fails) {
      EXPECT_THROW(run(), CalendarError);
    } else {
      EXPECT_EQ(run(), c.want);
    }
  }
}

TEST(DateTimeHelperTest, ZonesByName) {
  // Compares addresses: the name must select the one shared calendar, not an equal copy.
  EXPECT_EQ(&GetDateTimeHelper(""), &Helper());
  EXPECT_EQ(&GetDateTimeHelper("UTC"), &Helper());
  EXPECT_THROW(GetDateTimeHelper("Asia/Seoul"), CalendarError);
  EXPECT_EQ(Helper().BaseTime(), kBase);
}

TEST(DateTimeHelperTest, OtherBaseShiftsEveryDay) {
  // A calendar of a zone nine hours east of UTC: its days start nine hours earlier.
  const int64_t base = kBase - 9 * kH;
  // Built directly from its base, since GetDateTimeHelper refuses named zones. The object is
  // local, so any Day references taken from it end with this test.
  const DateTimeHelper seoul(base);
  EXPECT_EQ(seoul.Datetime(kBase), "20000101 09:00:00");
  // A date text gives local midnight, nine hours before UTC midnight of the same date; one
  // millisecond earlier still belongs to the 28th.
  EXPECT_EQ(seoul.GetYmdTime("20240229"), kLeapDay2024 - 9 * kH);
  EXPECT_EQ(seoul.Yyyymmdd(kLeapDay2024 - 9 * kH - 1), "20240228");
}

}  // namespace
}  // namespace tessel::dateutil
