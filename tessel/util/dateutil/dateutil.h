// Date texts and time units of the agent, all from the fixed UTC calendar of 2000 to 2099 (never
// from the host's time zone), and the calendars of other zones by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/util/dateutil/clock.h"
#include "tessel/util/dateutil/date_time_helper.h"

namespace tessel::dateutil {

// 2000-01-01 00:00:00 UTC in ms since the epoch.
inline constexpr int64_t UTC_BASE_TIME = 946684800000;

// The UTC calendar. Built on first use (about a millisecond) and never freed, so it serves
// static initialisers and threads that outlive main alike.
const DateTimeHelper& Helper();

// The calendar of a zone by name; the empty name and "UTC" give the
// UTC calendar. Other names throw CalendarError: the agent carries no time-zone database and
// never builds calendars of named zones.
const DateTimeHelper& GetDateTimeHelper(std::string_view zone);

// The operations of Helper() of the same meaning.
inline std::string TimeStamp(int64_t t) {
  return Helper().Timestamp(t);
}
// TimeStamp(t), or t's decimal number where the calendar cannot place it (on or after
// 2100-01-01). For diagnostic texts of received values, which must never throw.
std::string TimeStampOrNumber(int64_t t);
inline std::string TimeStampNow() {
  return Helper().Timestamp(Now());
}
inline std::string DateTime(int64_t t) {
  return Helper().Datetime(t);
}
inline std::string YYYYMMDD(int64_t t) {
  return Helper().Yyyymmdd(t);
}
inline std::string Ymdhms(int64_t t) {
  return Helper().Ymdhms(t);
}
inline int64_t GetYmdTime(std::string_view ymd) {
  return Helper().GetYmdTime(ymd);
}
inline int64_t GetDateUnit(int64_t t) {
  return Helper().GetDateUnit(t);
}
inline int64_t GetDateUnitNow() {
  return Helper().GetDateUnit(Now());
}
inline int64_t GetMinUnit(int64_t t) {
  return Helper().GetMinUnit(t);
}
inline int64_t GetFiveMinUnit(int64_t t) {
  return Helper().GetFiveMinUnit(t);
}

}  // namespace tessel::dateutil
