// The fixed calendar of the years 2000 to 2099 in one zone. Every day is exactly 86400000 ms
// long, so a time maps to its day by one division and the day's texts are precomputed; no
// lookup ever consults the host's time zone or daylight-saving rules. A built calendar never
// changes, so its operations take no lock and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::dateutil {

inline constexpr int64_t MILLIS_PER_SECOND = 1000;
inline constexpr int64_t MILLIS_PER_MINUTE = 60000;
inline constexpr int64_t MILLIS_PER_FIVE_MINUTE = 300000;
inline constexpr int64_t MILLIS_PER_TEN_MINUTE = 600000;
inline constexpr int64_t MILLIS_PER_HOUR = 3600000;
inline constexpr int64_t MILLIS_PER_DAY = 86400000;

// Format letters of the date patterns.
inline constexpr char DATEFORMAT_YEAR = 'y';
inline constexpr char DATEFORMAT_MONTH = 'm';
inline constexpr char DATEFORMAT_DAY = 'd';
inline constexpr char DATEFORMAT_HOUR = 'H';
inline constexpr char DATEFORMAT_MINUTE = 'M';
inline constexpr char DATEFORMAT_SECOND = 'S';
inline constexpr char DATEFORMAT_MILLISECOND = 's';

// Weekday texts, Monday first; Thursday is "Thr".
inline constexpr std::array<std::string_view, 7> kWeekdayTexts = {"Mon", "Tue", "Wed", "Thr",
                                                                  "Fri", "Sat", "Sun"};
// Days of each month in a common year.
inline constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// A date or time the calendar cannot place: a time on or after 2100-01-01, a malformed date
// text, a day the month does not have, or a zone the calendar cannot be built for.
class CalendarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One calendar day.
struct Day {
  int yyyy = 0;      // 2000 to 2099
  int mm = 0;        // 1 to 12
  int dd = 0;        // 1 to 31
  char date[9]{};    // yyyymmdd, NUL-terminated
  uint8_t wday = 0;  // index into kWeekdayTexts
  int64_t time = 0;  // start of the day, ms since the epoch

  std::string_view Date() const { return {date, 8}; }
  std::string_view Weekday() const { return kWeekdayTexts[wday]; }
};

class DateTimeHelper {
 public:
  static constexpr int kFirstYear = 2000;
  static constexpr int kYears = 100;
  // Index of 2099-12-31, the last day of the table.
  static constexpr int64_t LAST_DATE = 36524;

  // The calendar whose 2000-01-01 00:00:00 is base_time (946684800000 for UTC).
  explicit DateTimeHelper(int64_t base_time);

  DateTimeHelper(const DateTimeHelper&) = delete;
  DateTimeHelper& operator=(const DateTimeHelper&) = delete;

  int64_t BaseTime() const { return base_time_; }

  // Texts of a time t. D is the day's date text; t before the base gives the texts of
  // 2000-01-01 00:00:00. Those that look up the day throw CalendarError for t on or after
  // 2100-01-01.
  std::string Yyyymmdd(int64_t t) const;   // D
  std::string Weekday(int64_t t) const;    // "Mon" .. "Sun"
  std::string Datetime(int64_t t) const;   // D HH:mm:ss
  std::string Timestamp(int64_t t) const;  // D HH:mm:ss.ms, ms at least two digits
  std::string Ymdhms(int64_t t) const;     // DHHmmss
  // Texts of the time of day alone; they never fail.
  std::string Logtime(int64_t t) const;  // HH:mm:ss.ms
  std::string Hhmmss(int64_t t) const;   // HHmmss
  std::string Hhmm(int64_t t) const;     // HHmm

  // Start of the day of a date text yyyymmdd. The empty text gives 0, a year below 2000 the
  // base, a year from 2100 on the end of 2099-12-31. Throws CalendarError for a text of one to
  // seven characters or a day the calendar does not have. Characters that do not form a number
  // read as 0 for their part.
  int64_t GetYmdTime(std::string_view ymd) const;
  // Weekday text of a date text, with the same rules ("" for the empty text).
  std::string GetWeekDay(std::string_view ymd) const;
  // HHmm text to ms (HH hours plus mm minutes); 0 for the empty text. Throws CalendarError for a
  // text of one to three characters.
  int64_t HhmmTo(std::string_view hhmm) const;

  // Parts of the day; 0 for t before the base.
  int64_t GetDateMillis(int64_t t) const;
  int64_t GetDateStartTime(int64_t t) const;
  int64_t GetHour(int64_t t) const;
  int64_t GetMM(int64_t t) const;

  // Units since the base, truncated toward zero.
  int64_t GetTimeUnit(int64_t t) const { return Since(t); }
  int64_t GetDateUnit(int64_t t) const { return Since(t) / MILLIS_PER_DAY; }
  int64_t GetTenMinUnit(int64_t t) const { return Since(t) / MILLIS_PER_TEN_MINUTE; }
  int64_t GetFiveMinUnit(int64_t t) const { return Since(t) / MILLIS_PER_FIVE_MINUTE; }
  int64_t GetMinUnit(int64_t t) const { return Since(t) / MILLIS_PER_MINUTE; }
  int64_t GetHourUnit(int64_t t) const { return Since(t) / MILLIS_PER_HOUR; }
  int64_t ReverseHourUnit(int64_t unit) const { return ReverseUnit(unit, MILLIS_PER_HOUR); }
  int64_t ReverseUnit(int64_t unit, int64_t unit_length) const;

  // The same day of the month and time of day n years / n months later, or the same time of day
  // n days later, clamped to the table: before 2000 gives the base, after 2099 the start of
  // 2099-12-31. t before the base gives the base. GetYear and GetMonth throw CalendarError for t
  // on or after 2100-01-01 and when the target month lacks the day (29 February in a common
  // year, the 31st in a 30-day month).
  int64_t GetYear(int64_t t, int64_t n) const;
  int64_t GetMonth(int64_t t, int64_t n) const;
  int64_t GetDate(int64_t t, int64_t n) const;

  // The day at an index from 0 (2000-01-01) to LAST_DATE.
  const Day& DayAt(int64_t index) const { return days_[static_cast<size_t>(index)]; }

 private:
  // t - base with wrap-around, so that extreme inputs cannot overflow.
  int64_t Since(int64_t t) const {
    return static_cast<int64_t>(static_cast<uint64_t>(t) - static_cast<uint64_t>(base_time_));
  }
  int64_t MillisOfDay(int64_t t) const { return Since(t) % MILLIS_PER_DAY; }
  // Day of t, a negative index counting as 0; throws for an index past LAST_DATE.
  const Day& DayOf(int64_t t) const;
  // Day in the table by year, month and day; throws when the month lacks the day.
  const Day& Lookup(int yyyy, int mm, int dd) const;
  // Start of a day moved to year y and month m (1 to 12), clamped to the table.
  int64_t Shifted(int64_t y, int m, const Day& day, int64_t millis_of_day) const;

  int64_t base_time_;
  std::vector<Day> days_;                           // LAST_DATE + 1 days, in order
  std::array<int32_t, kYears * 12> month_first_{};  // index of the first day of each month
};

}  // namespace tessel::dateutil
