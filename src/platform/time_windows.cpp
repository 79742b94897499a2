// Calendar time, Windows side: the C runtime's _s conversions, and no strptime.
#include "platform/time.h"

#include <cstdio>
#include <string_view>

namespace util {

void UtcCalendar(time_t t, struct tm& out) { (void)::gmtime_s(&out, &t); }

void LocalCalendar(time_t t, struct tm& out) { (void)::localtime_s(&out, &t); }

time_t ParseHttpDate(const std::string& s) {
  // No strptime here: the fixed layout is read field by field.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char wday[4] = {}, mon[4] = {};
  struct tm tm {};
  int used = 0;
  if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", wday, &tm.tm_mday, mon, &tm.tm_year, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &used) != 7 ||
      static_cast<size_t>(used) != s.size() || s.size() < 4 || s[3] != ',') {
    return -1;
  }
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(mon) == kMonths[i]) tm.tm_mon = i;
  }
  if (tm.tm_mon < 0) return -1;
  tm.tm_year -= 1900;
  return ::_mkgmtime(&tm);
}

}  // namespace util
