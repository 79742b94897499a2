// The names of images and of kerno's own temporary files, and the digest,
// the same on every platform.
#include "util/fs_names.h"

#include <string>
#include <string_view>

#include "util/fs.h"
#include "util/path.h"

namespace util {

namespace {

// Whether `a` equals the lower-case ASCII text `lower` in any letter case.
bool equalsFolded(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    // Folds A to Z alone, independent of the locale; other bytes must match exactly.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

// A folder walk asks this of every entry: no allocation on the common path.
bool HasImageExtension(std::string_view path) {
  // A trailing separator is dropped by taking the last element, so "a.png/" is judged as "a.png".
  if (!path.empty() && path::IsSeparator(path::kNative, path.back())) return HasImageExtension(path::Base(path));
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = path.substr(dot);
  for (char c : ext) {
    if (path::IsSeparator(path::kNative, c)) return false;
  }
  return equalsFolded(ext, ".png") || equalsFolded(ext, ".jpg") || equalsFolded(ext, ".jpeg") ||
         equalsFolded(ext, ".gif");
}

bool IsImageWebp(std::string_view path) {
  constexpr std::string_view kWebp = ".webp";
  // What precedes ".webp" must be an image name too: "a.PNG.webp" passes, "a.webp" does not.
  if (path.size() <= kWebp.size() || !equalsFolded(path.substr(path.size() - kWebp.size()), kWebp)) return false;
  return HasImageExtension(path.substr(0, path.size() - kWebp.size()));
}

// 64-bit FNV-1a.
uint64_t DigestMore(uint64_t h, std::string_view bytes) {
  // Continues from a running digest, so feeding "ab" and then "c" gives the same result as "abc"
  // at once.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

uint64_t Digest(std::string_view bytes, uint64_t seed) { return DigestMore(1469598103934665603ULL ^ seed, bytes); }

long TempOwner(std::string_view name) {
  constexpr std::string_view kMark = ".kerno-", kEnd = ".tmp";
  if (name.size() < 2 || name[0] != '.' || name.size() <= kEnd.size() ||
      name.substr(name.size() - kEnd.size()) != kEnd) {
    return 0;
  }
  // The base name may contain the mark as well, so the last one counts.
  size_t at = name.rfind(kMark);
  if (at == std::string_view::npos || at == 0) return 0;
  // What lies between mark and ending: "42-1-7" for ".a.png.kerno-42-1-7.tmp".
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
      // Tested at each digit, before a long number can overflow a 64-bit long.
      if (pid > 1L << 30) return 0;
    }
  }
  // Zero stands for "not a temporary name", so a PID of 0 is refused like a malformed one.
  return dashes == 2 ? pid : 0;
}

bool IsTempName(std::string_view name) { return TempOwner(name) > 0; }

std::string Absolute(const std::string& p) {
  if (path::IsAbs(path::kNative, p)) return p;
  std::string cwd = WorkingDir();
  // When the working folder is unknown the path is returned unchanged, still relative.
  return cwd.empty() ? p : path::Join(cwd, p);
}

}  // namespace util
