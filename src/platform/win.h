// Helpers shared by the Windows side of the platform seam (the *_windows.cpp
// files, implemented in win.cpp): names are UTF-8 inside kerno and UTF-16 at
// the system's wide API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// A UTF-8 path for the wide file API: Widen(path), with the "\\?\" prefix
// (made absolute and cleaned) once it is too long for an ordinary path.
std::wstring SysPath(std::string_view utf8);
// The errno value closest to a Windows error code (GetLastError()).
int ErrnoFrom(unsigned long winError);
// A FILETIME's 100-ns ticks since 1601 as nanoseconds since 1970, and back.
int64_t TicksToUnixNs(uint64_t ticks);
uint64_t UnixNsToTicks(int64_t ns);

}  // namespace util::win
