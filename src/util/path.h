// Path rules: the one seam where the platform's path conventions live. Both
// flavours are always compiled so that the Windows rules are tested on Linux.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace util::path {

enum class Flavor { Posix, Windows };

// The target's own rules, told by the standard library's preferred separator.
inline constexpr Flavor kNative =
    std::filesystem::path::preferred_separator == '\\' ? Flavor::Windows : Flavor::Posix;

// Lexical cleaning where only "/" separates: runs of "/" become one, "."
// elements go, ".." drops the element before it, a trailing "/" goes. A
// backslash is an ordinary character. The empty path cleans to ".".
std::string CleanSlash(std::string_view p);
// Joins the non-empty parts with "/" and cleans the result; no non-empty part gives "".
std::string JoinSlash(std::string_view a, std::string_view b);

bool IsSeparator(Flavor f, char c);
char Separator(Flavor f);
// The leading volume name ("C:" or "\\host\share" on Windows; always empty on POSIX).
std::string_view VolumeName(Flavor f, std::string_view p);
// Lexical cleaning by the platform's rules; on Windows both separators count and "\" is written.
std::string Clean(Flavor f, std::string_view p);
// Joins two parts with the platform's separator and cleans the result.
std::string Join(Flavor f, std::string_view a, std::string_view b);
// The last element; trailing separators are dropped and a volume is never part of it.
std::string Base(Flavor f, std::string_view p);
// Everything before the last element, cleaned; "." for a bare name.
std::string Dir(Flavor f, std::string_view p);
bool IsAbs(Flavor f, std::string_view p);
// Whether one of its elements is "..": after a link, ".." is wherever the link
// leads, so such a path cannot be judged by its text.
bool HasDotDot(Flavor f, std::string_view p);
// The elements of a path, in order, without the empty ones and ".": the
// folders to walk down one at a time (".." is kept for the caller to judge).
std::vector<std::string> Elements(Flavor f, std::string_view p);

inline std::string Clean(std::string_view p) { return Clean(kNative, p); }
inline std::string Join(std::string_view a, std::string_view b) { return Join(kNative, a, b); }
inline std::string Base(std::string_view p) { return Base(kNative, p); }
inline std::string Dir(std::string_view p) { return Dir(kNative, p); }
inline std::vector<std::string> Elements(std::string_view p) { return Elements(kNative, p); }

}  // namespace util::path
