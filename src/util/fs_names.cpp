// The names of kerno's own temporary files, the same on every platform.
#include <string_view>

#include "util/fs.h"

namespace util {

long TempOwner(std::string_view name) {
  constexpr std::string_view kMark = ".kerno-", kEnd = ".tmp";
  if (name.size() < 2 || name[0] != '.' || name.size() <= kEnd.size() ||
      name.substr(name.size() - kEnd.size()) != kEnd) {
    return 0;
  }
  size_t at = name.rfind(kMark);
  if (at == std::string_view::npos || at == 0) return 0;
  std::string_view rest = name.substr(at + kMark.size(), name.size() - kEnd.size() - at - kMark.size());
  long pid = 0;
  int dashes = 0;
  for (char c : rest) {
    if (c == '-') {
      ++dashes;
    } else if (c < '0' || c > '9') {
      return 0;
    } else if (dashes == 0) {
      pid = pid * 10 + (c - '0');
      if (pid > 1L << 30) return 0;
    }
  }
  return dashes == 2 ? pid : 0;
}

bool IsTempName(std::string_view name) { return TempOwner(name) > 0; }

}  // namespace util
