// The names of images and of kerno's own temporary files, and the digest,
// the same on every platform.
#include "platform/fs_names.h"

#include <string>
#include <string_view>

#include "platform/fs.h"
#include "util/path.h"

namespace util {

const Error ErrorFolderReplaced = Error::New("the folder was moved or replaced");

namespace {

// Whether `a` equals the lower-case ASCII text `lower` in any letter case.
bool equalsFolded(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

// A folder walk asks this of every entry: no allocation on the common path.
bool HasImageExtension(std::string_view path) {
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
  if (path.size() <= kWebp.size() || !equalsFolded(path.substr(path.size() - kWebp.size()), kWebp)) return false;
  return HasImageExtension(path.substr(0, path.size() - kWebp.size()));
}

// 64-bit FNV-1a.
uint64_t DigestMore(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

uint64_t Digest(std::string_view bytes, uint64_t seed) { return DigestMore(1469598103934665603ULL ^ seed, bytes); }

long TempOwner(std::string_view name) {
  // ".BASE.kerno-PID-N-R.tmp", and what a program made of that name for its
  // own temporary file (advpng appends ".tmpDIGITS"): anything after ".tmp".
  // A name that ends as an image is one: the walk lists it, it is no litter.
  constexpr std::string_view kMark = ".kerno-", kEnd = ".tmp";
  if (name.size() < 2 || name[0] != '.' || HasImageExtension(name) || IsImageWebp(name)) return 0;
  for (size_t at = name.find(kMark, 1); at != std::string_view::npos; at = name.find(kMark, at + 1)) {
    size_t i = at + kMark.size();
    long pid = 0;
    int numbers = 0;
    for (; numbers < 3; ++numbers) {
      const size_t from = i;
      for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        if (numbers == 0 && pid <= (1L << 30)) pid = pid * 10 + (name[i] - '0');
      }
      if (i == from || (numbers < 2 && (i >= name.size() || name[i++] != '-'))) break;
    }
    if (numbers == 3 && pid > 0 && pid <= (1L << 30) && name.substr(i, kEnd.size()) == kEnd) return pid;
  }
  return 0;
}

bool IsTempName(std::string_view name) { return TempOwner(name) > 0; }

std::string Absolute(const std::string& p) {
  if (path::IsAbs(path::kNative, p)) return p;
  std::string cwd = WorkingDir();
  return cwd.empty() ? p : path::Join(cwd, p);
}

}  // namespace util
