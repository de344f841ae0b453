#include "tessel/util/dateutil/dateutil.h"

namespace tessel::dateutil {

const DateTimeHelper& Helper() {
  static const DateTimeHelper* const helper = new DateTimeHelper(UTC_BASE_TIME);
  return *helper;
}

const DateTimeHelper& GetDateTimeHelper(std::string_view zone) {
  // Only UTC is ever built, so there is no table of calendars to keep.
  if (zone.empty() || zone == "UTC") return Helper();
  throw CalendarError("unknown time zone: " + std::string(zone));
}

std::string TimeStampOrNumber(int64_t t) {
  try {
    return Helper().Timestamp(t);
  } catch (const CalendarError&) {
    return std::to_string(t);
  }
}

}  // namespace tessel::dateutil
