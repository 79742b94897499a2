// Path rules for POSIX and Windows.
#include "util/path.h"

#include <vector>

namespace util::path {
namespace {

// Cleans `rest` (no volume) where `isSep` tells separators; writes `sep`.
template <class IsSep>
std::string cleanRest(std::string_view rest, IsSep isSep, char sep) {
  // Taken before the loop, which skips leading separators and would lose the fact that the path
  // starts at a root.
  const bool rooted = !rest.empty() && isSep(rest[0]);
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t dotdotFloor = 0;  // number of leading ".." kept for a relative path
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view el = rest.substr(i, j - i);
    i = j;
    // A trailing separator ends the scan with an empty element, as the second pass over "a/" does,
    // so it is dropped here together with ".".
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Only a real name may be popped, not a ".." that was kept earlier. "a/../../b" pops "a",
      // then keeps the second ".." and raises the floor to 1, giving "../b". In a rooted path the
      // floor stays 0 and a surplus ".." is dropped, so "/../a" gives "/a".
      if (out.size() > dotdotFloor) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
        ++dotdotFloor;
      }
      continue;
    }
    out.push_back(el);
  }
  std::string r;
  if (rooted) r += sep;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += sep;
    r += out[k];
  }
  if (r.empty()) r.push_back('.');  // (push_back: gcc 12 -O3 warns falsely on assigning a literal here)
  return r;
}

}  // namespace

std::string CleanSlash(std::string_view p) {
  return cleanRest(p, [](char c) { return c == '/'; }, '/');
}

// The early returns matter: with an empty first part the added "/" would turn the relative "b"
// into "/b". With both parts present a leading "/" in the second does not restart at the root, as
// "a" and "/b" give "a/b".
std::string JoinSlash(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanSlash(b);
  if (b.empty()) return CleanSlash(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanSlash(s);
}

bool IsSeparator(Flavor f, char c) { return c == '/' || (f == Flavor::Windows && c == '\\'); }
char Separator(Flavor f) { return f == Flavor::Windows ? '\\' : '/'; }

// The result is a view into `p` and lives no longer than that text. Callers tell the kind by its
// length: 0 is no volume, 2 is a drive, and more than 2 is a UNC share, whose shortest form has
// five characters.
std::string_view VolumeName(Flavor f, std::string_view p) {
  if (f != Flavor::Windows) return {};
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return p.substr(0, 2);
  }
  // UNC: \\host\share
  if (p.size() >= 5 && IsSeparator(f, p[0]) && IsSeparator(f, p[1]) && !IsSeparator(f, p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !IsSeparator(f, p[n])) ++n;
    // A share needs at least one character after the host's separator, so "\\host\" has no volume,
    // and neither does "\\host\\share" with its doubled separator.
    if (n + 1 < p.size()) {
      size_t m = n + 1;
      if (IsSeparator(f, p[m])) return {};
      while (m < p.size() && !IsSeparator(f, p[m])) ++m;
      return p.substr(0, m);
    }
  }
  return {};
}

std::string Clean(Flavor f, std::string_view p) {
  std::string_view vol = VolumeName(f, p);
  std::string_view rest = p.substr(vol.size());
  std::string out(vol);
  if (f == Flavor::Windows) {
    // The volume skips cleanRest, so its slashes are turned here: "//host/share/a" becomes
    // "\\host\share\a".
    for (auto& c : out) {
      if (c == '/') c = '\\';
    }
  }
  if (rest.empty() && !vol.empty()) {
    // "C:" stays a relative reference to the drive's current folder; a UNC share is its own root.
    return vol.size() > 2 ? out + "\\" : out + ".";
  }
  // Only the part after the volume is cleaned, so ".." cannot remove the drive or share: "C:\..\a"
  // gives "C:\a", while the drive-relative "C:..\a" keeps its "..".
  std::string cleaned = cleanRest(rest, [f](char c) { return IsSeparator(f, c); }, Separator(f));
  if (vol.size() > 2 && cleaned == ".") cleaned = "\\";
  return out + cleaned;
}

std::string Join(Flavor f, std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(f, b);
  if (b.empty()) return Clean(f, a);
  std::string s(a);
  // A bare drive ("D:") names that drive's current folder: a separator after it
  // would turn a relative path into one from the drive's root.
  if (!(a.size() == 2 && VolumeName(f, a).size() == 2)) s += Separator(f);
  s += b;
  return Clean(f, s);
}

std::string Base(Flavor f, std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSeparator(f, p.back())) p.remove_suffix(1);
  p = p.substr(VolumeName(f, p).size());
  size_t i = p.size();
  while (i > 0 && !IsSeparator(f, p[i - 1])) --i;
  p = p.substr(i);
  // Nothing is left when the path was only separators or only a volume, so "/" gives "/" and "C:\"
  // gives "\".
  if (p.empty()) return std::string(1, Separator(f));
  return std::string(p);
}

// Trailing separators are not trimmed first, unlike in Base: "a/b/" gives "a/b", while "a/b" gives
// "a". The scan stops at the volume, so "C:x" gives "C:.".
std::string Dir(Flavor f, std::string_view p) {
  std::string_view vol = VolumeName(f, p);
  size_t i = p.size();
  while (i > vol.size() && !IsSeparator(f, p[i - 1])) --i;
  std::string dir = Clean(f, p.substr(vol.size(), i - vol.size()));
  if (dir == "." && vol.size() > 2) return std::string(vol);
  return std::string(vol) + dir;
}

// Takes the text as it was given, because Clean would already have removed the ".." from "a/../b".
// Whole elements are compared, so "a..b" does not count.
bool HasDotDot(Flavor f, std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    size_t end = i;
    while (end < p.size() && !IsSeparator(f, p[end])) ++end;
    if (p.substr(i, end - i) == "..") return true;
    i = end + 1;
  }
  return false;
}

// Neither a root nor a volume is marked in the result: "/a" and "a" both give one element, and
// "C:\a" gives "C:" and "a".
std::vector<std::string> Elements(Flavor f, std::string_view p) {
  std::vector<std::string> out;
  for (size_t i = 0; i < p.size();) {
    size_t end = i;
    while (end < p.size() && !IsSeparator(f, p[end])) ++end;
    const std::string_view e = p.substr(i, end - i);
    if (!e.empty() && e != ".") out.emplace_back(e);
    i = end + 1;
  }
  return out;
}

bool IsAbs(Flavor f, std::string_view p) {
  if (f == Flavor::Posix) return !p.empty() && p[0] == '/';
  std::string_view vol = VolumeName(f, p);
  if (vol.size() > 2) return true;  // UNC
  std::string_view rest = p.substr(vol.size());
  // On Windows a drive or a leading separator alone is not enough: "C:a" depends on the drive's
  // current folder and "\a" on the current drive.
  return !vol.empty() && !rest.empty() && IsSeparator(f, rest[0]);
}

}  // namespace util::path
