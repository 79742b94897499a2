// Calendar time: the platform's thread-safe conversions between seconds since
// 1970 and calendar fields, and the HTTP date.
#pragma once

#include <ctime>
#include <string>

namespace util {

// Fills `out` with the calendar fields of `t` in UTC (UtcCalendar) or in the
// local time zone (LocalCalendar); `out` is left as it was when `t` is out of range.
void UtcCalendar(time_t t, struct tm& out);
void LocalCalendar(time_t t, struct tm& out);

// Parses an HTTP date in its fixed form (IMF-fixdate, "Sun, 06 Nov 1994
// 08:49:37 GMT") as seconds since 1970; -1 when it does not parse.
time_t ParseHttpDate(const std::string& s);

}  // namespace util
