// Calendar time, POSIX side.
#include "platform/time.h"

#include <time.h>

namespace util {

void UtcCalendar(time_t t, struct tm& out) { (void)::gmtime_r(&t, &out); }

void LocalCalendar(time_t t, struct tm& out) { (void)::localtime_r(&t, &out); }

time_t ParseHttpDate(const std::string& s) {
  struct tm tm {};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime accepts a matching prefix, so trailing text, as in "GMT+1", is refused here.
  if (end == nullptr || *end != '\0') return -1;
  // The fields are taken as UTC; mktime would apply the local zone.
  return ::timegm(&tm);
}

}  // namespace util
