/*
 * Converts between millisecond times and calendar days by way of a table holding one entry per
 * day, which the constructor fills and the other methods here only read. Going from a time to a
 * day is a division by the day length; going from year, month and day to a time uses a second
 * table with the index of each month's first day. Text methods write into a small stack buffer
 * through the Put helpers, each of which returns the position after what it wrote. Times before
 * the base time get fixed answers, while DayOf throws CalendarError for times past the last day.
 */
#include "tessel/util/dateutil/date_time_helper.h"

#include <algorithm>

namespace tessel::dateutil {
namespace {

// Shifts larger than this already reach past either end of the table, so clamping them keeps
// every result and keeps the arithmetic below far from overflow.
constexpr int64_t kMaxShift = 1000000000;

int64_t ClampShift(int64_t n) {
  return std::clamp(n, -kMaxShift, kMaxShift);
}

bool IsLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12 because it indexes kMonthDays directly; Lookup tests the month before calling
// this.
int MonthLength(int y, int m) {
  return kMonthDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
}

// The decimal number of a run of digits; any other character makes the whole part 0.
int ParsePart(std::string_view s) {
  int v = 0;
  for (char c : s) {
    // A month or day that becomes 0 here is then refused by Lookup, while a year of 0 counts as
    // before the calendar. Callers pass at most four characters, so v cannot overflow.
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// v must be 0 to 99, since a larger value would give a first character that is not a digit. No
// terminator is written.
char* Put2(char* p, int64_t v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// HH<sep>mm<sep>ss of a ms of day; sep 0 writes the digits run together.
char* PutClock(char* p, int64_t millis_of_day, char sep) {
  // For 3661000 ms, secs is 3661, which gives hour 1, minute 61 % 60 = 1 and second 1. The
  // fraction of a second is dropped.
  const int64_t secs = millis_of_day / MILLIS_PER_SECOND;
  p = Put2(p, secs / 3600);
  if (sep) *p++ = sep;
  p = Put2(p, secs / 60 % 60);
  if (sep) *p++ = sep;
  return Put2(p, secs % 60);
}

// A point and the milliseconds, with a leading zero only below 10 (5 -> ".05", 500 -> ".500").
char* PutMillis(char* p, int64_t millis_of_day) {
  const int64_t ms = millis_of_day % MILLIS_PER_SECOND;
  *p++ = '.';
  if (ms >= 100) *p++ = static_cast<char>('0' + ms / 100);
  return Put2(p, ms % 100);
}

char* PutDate(char* p, const Day& day) {
  return std::copy_n(day.date, 8, p);
}

}  // namespace

DateTimeHelper::DateTimeHelper(int64_t base_time) : base_time_(base_time) {
  days_.reserve(static_cast<size_t>(LAST_DATE + 1));
  int64_t time = base_time;
  uint8_t wday = 5;  // 2000-01-01 was a Saturday
  for (int y = kFirstYear; y < kFirstYear + kYears; ++y) {
    for (int m = 1; m <= 12; ++m) {
      // Must be stored before the month's days are appended, while the table size still equals the
      // index of its first day: February 2000 gets 31.
      month_first_[static_cast<size_t>((y - kFirstYear) * 12 + m - 1)] =
          static_cast<int32_t>(days_.size());
      const int len = MonthLength(y, m);
      for (int d = 1; d <= len; ++d) {
        Day day;
        day.yyyy = y;
        day.mm = m;
        day.dd = d;
        const int digits[8] = {y / 1000, y / 100 % 10, y / 10 % 10, y % 10,
                               m / 10,   m % 10,       d / 10,      d % 10};
        for (int i = 0; i < 8; ++i) day.date[i] = static_cast<char>('0' + digits[i]);
        day.wday = wday;
        day.time = time;
        days_.push_back(day);
        // Days all have the same length, so a day's index can be found by division; there is no
        // daylight-saving shift.
        time += MILLIS_PER_DAY;
        wday = static_cast<uint8_t>((wday + 1) % 7);
      }
    }
  }
}

const Day& DateTimeHelper::DayOf(int64_t t) const {
  // Handled first so that the index below is never negative when it is cast to size_t.
  if (t < base_time_) return days_.front();
  const int64_t index = Since(t) / MILLIS_PER_DAY;
  if (index > LAST_DATE) {
    throw CalendarError("time " + std::to_string(t) + " is past the calendar's last day");
  }
  return days_[static_cast<size_t>(index)];
}

const Day& DateTimeHelper::Lookup(int yyyy, int mm, int dd) const {
  // The order of the tests matters, as MonthLength may only see a valid month. The year is not
  // checked here: callers must already have confined it to the table's years.
  if (mm < 1 || mm > 12 || dd < 1 || dd > MonthLength(yyyy, mm)) {
    throw CalendarError("no calendar day " + std::to_string(yyyy) + "-" + std::to_string(mm) + "-" +
                        std::to_string(dd));
  }
  // For 2000-03-05 the slot is 2, the month starts at index 31 + 29 = 60, and the day is entry 64.
  const size_t first = static_cast<size_t>(month_first_[(yyyy - kFirstYear) * 12 + mm - 1]);
  return days_[first + static_cast<size_t>(dd - 1)];
}

std::string DateTimeHelper::Yyyymmdd(int64_t t) const {
  return std::string(DayOf(t).Date());
}

std::string DateTimeHelper::Weekday(int64_t t) const {
  return std::string(DayOf(t).Weekday());
}

std::string DateTimeHelper::Datetime(int64_t t) const {
  if (t < base_time_) return "20000101 00:00:00";
  char buf[32];
  char* p = PutDate(buf, DayOf(t));
  *p++ = ' ';
  p = PutClock(p, MillisOfDay(t), ':');
  return std::string(buf, p);
}

std::string DateTimeHelper::Timestamp(int64_t t) const {
  if (t < base_time_) return "20000101 00:00:00";
  char buf[32];
  char* p = PutDate(buf, DayOf(t));
  *p++ = ' ';
  const int64_t ms = MillisOfDay(t);
  p = PutClock(p, ms, ':');
  p = PutMillis(p, ms);
  return std::string(buf, p);
}

std::string DateTimeHelper::Ymdhms(int64_t t) const {
  if (t < base_time_) return "20000101000000";
  char buf[32];
  char* p = PutDate(buf, DayOf(t));
  p = PutClock(p, MillisOfDay(t), 0);
  return std::string(buf, p);
}

std::string DateTimeHelper::Logtime(int64_t t) const {
  if (t < base_time_) return "00:00:00.000";
  // The longest text, such as 23:59:59.999, takes 12 characters.
  char buf[16];
  const int64_t ms = MillisOfDay(t);
  char* p = PutClock(buf, ms, ':');
  p = PutMillis(p, ms);
  return std::string(buf, p);
}

std::string DateTimeHelper::Hhmmss(int64_t t) const {
  if (t < base_time_) return "000000";
  char buf[8];
  return std::string(buf, PutClock(buf, MillisOfDay(t), 0));
}

std::string DateTimeHelper::Hhmm(int64_t t) const {
  if (t < base_time_) return "0000";
  char buf[8];
  const int64_t mins = MillisOfDay(t) / MILLIS_PER_MINUTE;
  char* p = Put2(buf, mins / 60);
  return std::string(buf, Put2(p, mins % 60));
}

// Characters after the eighth are ignored. A year past the table gives the end of the last day,
// whereas Shifted gives that day's start.
int64_t DateTimeHelper::GetYmdTime(std::string_view ymd) const {
  if (ymd.empty()) return 0;
  if (ymd.size() < 8) throw CalendarError("date text too short: " + std::string(ymd));
  const int y = ParsePart(ymd.substr(0, 4));
  if (y < kFirstYear) return base_time_;
  if (y >= kFirstYear + kYears) return days_.back().time + MILLIS_PER_DAY;
  return Lookup(y, ParsePart(ymd.substr(4, 2)), ParsePart(ymd.substr(6, 2))).time;
}

std::string DateTimeHelper::GetWeekDay(std::string_view ymd) const {
  if (ymd.empty()) return "";
  if (ymd.size() < 8) throw CalendarError("date text too short: " + std::string(ymd));
  const int y = ParsePart(ymd.substr(0, 4));
  if (y < kFirstYear) return std::string(days_.front().Weekday());
  if (y >= kFirstYear + kYears) return std::string(days_.back().Weekday());
  return std::string(Lookup(y, ParsePart(ymd.substr(4, 2)), ParsePart(ymd.substr(6, 2))).Weekday());
}

// "0130" gives 3600000 + 1800000 = 5400000. A part with a non-digit counts as 0, so "ab30" is 30
// minutes.
int64_t DateTimeHelper::HhmmTo(std::string_view hhmm) const {
  if (hhmm.empty()) return 0;
  if (hhmm.size() < 4) throw CalendarError("time text too short: " + std::string(hhmm));
  return ParsePart(hhmm.substr(0, 2)) * MILLIS_PER_HOUR +
         ParsePart(hhmm.substr(2, 2)) * MILLIS_PER_MINUTE;
}

int64_t DateTimeHelper::GetDateMillis(int64_t t) const {
  return t < base_time_ ? 0 : MillisOfDay(t);
}

int64_t DateTimeHelper::GetDateStartTime(int64_t t) const {
  return t < base_time_ ? 0 : t - MillisOfDay(t);
}

int64_t DateTimeHelper::GetHour(int64_t t) const {
  return t < base_time_ ? 0 : MillisOfDay(t) / MILLIS_PER_HOUR;
}

int64_t DateTimeHelper::GetMM(int64_t t) const {
  return t < base_time_ ? 0 : MillisOfDay(t) % MILLIS_PER_HOUR / MILLIS_PER_MINUTE;
}

// Turns a unit number counted from the base time back into the time at which that unit starts. The
// unsigned arithmetic makes an overflow wrap instead of being undefined.
int64_t DateTimeHelper::ReverseUnit(int64_t unit, int64_t unit_length) const {
  return static_cast<int64_t>(static_cast<uint64_t>(unit) * static_cast<uint64_t>(unit_length) +
                              static_cast<uint64_t>(base_time_));
}

// y stays 64-bit until the range tests have passed, so the cast to int cannot lose anything. The
// day of the month is kept as it is: January 31 shifted by one month makes Lookup throw.
int64_t DateTimeHelper::Shifted(int64_t y, int m, const Day& day, int64_t millis_of_day) const {
  if (y < kFirstYear) return base_time_;
  if (y >= kFirstYear + kYears) return days_.back().time;
  return Lookup(static_cast<int>(y), m, day.dd).time + millis_of_day;
}

int64_t DateTimeHelper::GetYear(int64_t t, int64_t n) const {
  if (t < base_time_) return base_time_;
  const Day& day = DayOf(t);
  return Shifted(day.yyyy + ClampShift(n), day.mm, day, MillisOfDay(t));
}

int64_t DateTimeHelper::GetMonth(int64_t t, int64_t n) const {
  if (t < base_time_) return base_time_;
  const Day& day = DayOf(t);
  // Counts months from 0 at January of t's year. March with n = -5 gives k = -3, which becomes
  // month index 9 of the year before, October.
  const int64_t k = ClampShift(n) + day.mm - 1;
  int64_t years = k / 12;
  int64_t month_index = k % 12;
  // C++ division truncates toward zero, so a negative remainder has to borrow a year to bring the
  // index back to 0 to 11.
  if (month_index < 0) {
    month_index += 12;
    years -= 1;
  }
  return Shifted(day.yyyy + years, static_cast<int>(month_index) + 1, day, MillisOfDay(t));
}

int64_t DateTimeHelper::GetDate(int64_t t, int64_t n) const {
  if (t < base_time_) return base_time_;
  // Computes the index without DayOf, so a time past the last day does not throw and can still be
  // shifted back into the table.
  const int64_t i = Since(t) / MILLIS_PER_DAY + ClampShift(n);
  if (i < 0) return base_time_;
  if (i < LAST_DATE) return days_[static_cast<size_t>(i)].time + MillisOfDay(t);
  return days_.back().time;
}

}  // namespace tessel::dateutil
