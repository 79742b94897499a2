// File helpers, Windows side: the wide-character API with UTF-8 names inside.
// Files are opened sharing read, write and delete, so that a file kerno has
// open can still be renamed or removed by another part of the service, as on
// POSIX systems.
#include <windows.h>
// The system's CopyFile macro would rename ours.
#undef CopyFile

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/fs.h"
#include "platform/fs_names.h"
#include "util/log.h"
#include "util/path.h"
#include "util/strings.h"
#include "platform/win.h"

namespace util {

namespace {

using win::SysPath;

bool badName(const std::string& p) { return p.find('\0') != std::string::npos; }
Error badNameError(std::string_view op, const std::string& p) { return Error::Errno(op, p, EINVAL); }
// The errno value for a failure on `p`: a path that runs through a file is
// "not a directory", as POSIX systems say, where Windows says "not found".
int errnoFor(DWORD e, const std::string& p) {
  if (e == ERROR_PATH_NOT_FOUND || e == ERROR_DIRECTORY) {
    for (std::string up = path::Dir(p); !up.empty(); up = path::Dir(up)) {
      DWORD attrs = ::GetFileAttributesW(win::SysPath(up).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES) return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ENOENT : ENOTDIR;
      if (path::Dir(up) == up) break;
    }
  }
  return win::ErrnoFrom(e);
}

Error lastError(std::string_view op, const std::string& p) { return Error::Errno(op, p, errnoFor(::GetLastError(), p)); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Closes a handle on every way out.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE x) : h(x) {}
  ~Handle() {
    if (ok()) ::CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

HANDLE openFile(const std::string& p, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return ::CreateFileW(SysPath(p).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
}

uint64_t ticksOf(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME fileTimeOf(int64_t ns) {
  uint64_t t = win::UnixNsToTicks(ns);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

bool infoOfHandle(HANDLE h, bool followLinks, FileInfo& fi) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h, &bi)) return false;
  fi.size = static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  bool reparse = (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!followLinks && reparse) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
      fi.isSymlink = true;
    }
  }
  if (!fi.isSymlink) {
    fi.isDir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    fi.isRegular = !fi.isDir && (bi.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  }
  // Only the owner's bits say anything: who else may read or write is the
  // business of the file's access-control list, which is not looked at.
  fi.mode = (bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0400 : 0600;
  if (fi.isDir) fi.mode |= 0100;
  fi.mtimeNs = win::TicksToUnixNs(ticksOf(bi.ftLastWriteTime));
  fi.dev = bi.dwVolumeSerialNumber;
  fi.ino = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return true;
}

// What POSIX callers read from a file's information: a read-only file has no
// write bits; identity is the volume serial number and the file index, as
// stat's st_ino is 0 for every file on Windows.
Result<FileInfo> infoOf(const std::string& p, bool followLinks, std::string_view op) {
  if (badName(p)) return {{}, badNameError(op, p)};
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle h(openFile(p, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags));
  if (!h.ok()) return {{}, lastError(op, p)};
  FileInfo fi;
  if (!infoOfHandle(h.h, followLinks, fi)) return {{}, lastError(op, p)};
  return {fi, {}};
}

Error writeAll(HANDLE h, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    DWORD w = 0;
    if (!::WriteFile(h, p, chunk, &w, nullptr)) return lastError("write", path);
    p += w;
    n -= w;
  }
  return {};
}

// Reads at most `limit` bytes of the file.
Result<std::string> readUpTo(const std::string& p, size_t limit) {
  if (badName(p)) return {{}, badNameError("open", p)};
  Handle h(openFile(p, GENERIC_READ, OPEN_EXISTING));
  if (!h.ok()) {
    DWORD e = ::GetLastError();
    // A folder opens on POSIX systems and fails at the read; say the same here.
    DWORD attrs = ::GetFileAttributesW(SysPath(p).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return {{}, Error::Errno("read", p, EISDIR)};
    }
    return {{}, Error::Errno("open", p, errnoFor(e, p))};
  }
  std::string data;
  std::vector<char> buf(65536);
  while (data.size() < limit) {
    DWORD want = static_cast<DWORD>(std::min(buf.size(), limit - data.size()));
    DWORD got = 0;
    if (!::ReadFile(h.h, buf.data(), want, &got, nullptr)) return {{}, lastError("read", p)};
    if (got == 0) break;
    data.append(buf.data(), got);
  }
  return {std::move(data), {}};
}

// The entry names of a folder ("." and ".." left out), with the folder flag
// the listing gives; false with the error number when it cannot be read.
struct Entry {
  std::string name;
  bool dir = false;
  bool reparse = false;
};
bool listDir(const std::string& p, std::vector<Entry>& out, int& errnum) {
  DWORD attrs = ::GetFileAttributesW(SysPath(p).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    errnum = win::ErrnoFrom(::GetLastError());
    return false;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    errnum = ENOTDIR;
    return false;
  }
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(SysPath(path::Join(p, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES) return true;  // an empty drive root
    errnum = win::ErrnoFrom(e);
    return false;
  }
  bool ok = true;
  do {
    std::string name = win::Narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    out.push_back({std::move(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                   (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
  } while (::FindNextFileW(h, &fd));
  DWORD e = ::GetLastError();
  if (e != ERROR_NO_MORE_FILES) {
    errnum = win::ErrnoFrom(e);
    ok = false;
  }
  ::FindClose(h);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return ok;
}

// What cannot be read is passed over, with a line in the log, and the walk goes on.
void walk(const std::string& p, const FileInfo& info, std::map<std::string, FileInfo>& out,
          std::vector<std::string>* webps, std::vector<std::string>* temps) {
  if (!info.isDir) {
    if (HasImageExtension(p)) out[p] = info;
    else if (webps && IsImageWebp(p)) webps->push_back(p);
    else if (temps && info.isRegular && IsTempName(path::Base(p))) temps->push_back(p);
    return;
  }
  std::vector<Entry> entries;
  int errnum = 0;
  if (!listDir(p, entries, errnum)) {
    log::Warn("[include] skipped " + Error::Errno("open", p, errnum).Message());
    if (entries.empty()) return;  // what was listed before the error is still walked
  }
  for (const auto& e : entries) {
    std::string child = path::Join(p, e.name);
    // Only images need their identity; anything else is looked at no further.
    if (!e.dir && !HasImageExtension(e.name) && !(webps && IsImageWebp(e.name)) && !(temps && IsTempName(e.name))) {
      continue;
    }
    auto st = Lstat(child);
    if (st.err) {
      log::Warn("[include] skipped " + st.err.Message());
      continue;
    }
    walk(child, st.value, out, webps, temps);
  }
}

// Defined beside holdFolder, whose open and checks it adds to.
Error holdAnchor(const FolderAnchor* anchor, Handle& out);

}  // namespace

bool ValidName(const std::string& path) { return !badName(path); }

Result<FileInfo> Stat(const std::string& path) { return infoOf(path, true, "stat"); }

Result<FileInfo> Lstat(const std::string& path) { return infoOf(path, false, "lstat"); }

Error MkdirAll(const std::string& p, mode_t mode) {
  if (p.empty()) return Error::Errno("mkdir", p, ENOENT);
  if (badName(p)) return badNameError("mkdir", p);
  DWORD attrs = ::GetFileAttributesW(SysPath(p).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Error::Errno("mkdir", p, ENOTDIR);
  }
  std::string parent = path::Dir(p);
  if (parent != p && parent != "." && parent != "/" && parent != "\\") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (!::CreateDirectoryW(SysPath(p).c_str(), nullptr)) {
    DWORD e = ::GetLastError();
    attrs = ::GetFileAttributesW(SysPath(p).c_str());
    if (e == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return Error::Errno("mkdir", p, win::ErrnoFrom(e));
  }
  return {};
}

Error CopyFile(const std::string& source, const std::string& destination, const CopyOptions& opts) {
  if (badName(source)) return badNameError("open", source);
  if (badName(destination)) return badNameError("open", destination);
  Handle in(openFile(source, GENERIC_READ, OPEN_EXISTING));
  if (!in.ok()) return lastError("open", source);
  if (opts.expectSource) {
    FileInfo fi;
    if (!infoOfHandle(in.h, true, fi)) return lastError("stat", source);
    const FileIdentity& id = *opts.expectSource;
    if (fi.dev != id.dev || fi.ino != id.ino || fi.size != id.size || fi.mtimeNs != id.mtimeNs) {
      return Error::New(source + " is another file now, or changed since");
    }
  }

  std::string dir = path::Dir(destination);
  if (::GetFileAttributesW(SysPath(dir).c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (Error e = MkdirAll(dir, 0777)) return e;
  }
  Handle out(openFile(destination, GENERIC_WRITE, CREATE_ALWAYS));
  if (!out.ok()) return lastError("open", destination);

  std::vector<char> buf(128 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in.h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return lastError("read", source);
    if (got == 0) break;
    if (Error e = writeAll(out.h, buf.data(), got, destination)) return e;
  }
  if (opts.mtimeNs != 0) {
    FILETIME ft = fileTimeOf(opts.mtimeNs);
    (void)::SetFileTime(out.h, nullptr, nullptr, &ft);  // the time is a courtesy, never a reason to fail
  }
  // Windows cannot flush a folder's entries; the file's own flush is what it offers.
  if (opts.durable && !::FlushFileBuffers(out.h)) return lastError("sync", destination);
  return {};
}

Error SetModTime(const std::string& p, int64_t mtimeNs) {
  if (badName(p)) return badNameError("chtimes", p);
  Handle h(openFile(p, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!h.ok()) return lastError("chtimes", p);
  FILETIME ft = fileTimeOf(mtimeNs);
  if (!::SetFileTime(h.h, nullptr, nullptr, &ft)) return lastError("chtimes", p);
  return {};
}

Result<std::string> ReadFile(const std::string& p) { return readUpTo(p, SIZE_MAX); }

Result<std::string> ReadFilePrefix(const std::string& p, size_t n) { return readUpTo(p, n); }

Error WriteFile(const std::string& p, std::string_view bytes, mode_t) {
  if (badName(p)) return badNameError("open", p);
  Handle h(openFile(p, GENERIC_WRITE, CREATE_ALWAYS));
  if (!h.ok()) return lastError("open", p);
  return writeAll(h.h, bytes.data(), bytes.size(), p);
}

std::map<std::string, FileInfo> GrepImages(const std::vector<std::string>& paths, std::vector<std::string>* webps,
                                           std::vector<std::string>* temps) {
  std::map<std::string, FileInfo> out;
  for (const auto& p : paths) {
    auto st = Lstat(p);
    if (st.err) continue;
    walk(p, st.value, out, webps, temps);
  }
  return out;
}

FoundImages FindImages(const std::vector<std::string>& paths, std::vector<std::string>* webps,
                       std::vector<std::string>* temps) {
  FoundImages out;
  for (const auto& [p, info] : GrepImages(paths, webps, temps)) {
    FoundImages::File f;
    f.pathOffset = static_cast<uint32_t>(out.paths.size());
    f.pathLength = static_cast<uint32_t>(p.size());
    f.size = info.size;
    f.dev = info.dev;
    f.ino = info.ino;
    f.isSymlink = info.isSymlink;
    f.isRegular = info.isRegular;
    out.AddPath(p);
    out.files.push_back(f);
  }
  return out;
}

std::vector<std::string> ListFileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::vector<Entry> entries;
  int errnum = 0;
  if (badName(dir) || !listDir(dir, entries, errnum)) return names;
  for (auto& e : entries) names.push_back(std::move(e.name));
  return names;
}

void RemoveStaleTemps(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    const long pid = TempOwner(path::Base(p));
    if (pid <= 0 || static_cast<DWORD>(pid) == ::GetCurrentProcessId()) continue;
    // Only when its maker is gone: a live kerno may be writing it right now.
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h != nullptr) {
      const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
      ::CloseHandle(h);
      if (running) continue;
    } else if (::GetLastError() != ERROR_INVALID_PARAMETER) {
      continue;  // it may exist but be out of our reach
    }
    (void)::DeleteFileW(SysPath(p).c_str());
  }
}

void RemoveStaleTempsIn(const std::string& dir, const FolderAnchor* anchor) {
  Handle folder(INVALID_HANDLE_VALUE);
  if (holdAnchor(anchor, folder)) return;
  std::vector<std::string> temps;
  for (const auto& name : ListFileNames(dir)) {
    if (IsTempName(name)) temps.push_back(path::Join(dir, name));
  }
  RemoveStaleTemps(temps);
}

Result<std::string> CreateTempBeside(const std::string& dir, const std::string& base, mode_t) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t n = ++counter;
    std::string p = path::Join(dir, "." + base.substr(0, 128) + ".kerno-" + std::to_string(::GetCurrentProcessId()) +
                                        "-" + std::to_string(n) + "-" +
                                        std::to_string(Digest(std::to_string(n), ::time(nullptr)) % 1000000) + ".tmp");
    if (badName(p)) return {{}, badNameError("open", p)};
    // CREATE_NEW fails on any existing name, a link included.
    HANDLE h = openFile(p, GENERIC_WRITE, CREATE_NEW);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
      return {p, {}};
    }
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return {{}, Error::Errno("open", p, win::ErrnoFrom(e))};
  }
  return {{}, Error::Errno("open", path::Join(dir, "." + base), EEXIST)};
}

Error LinkNoReplace(const std::string& from, const std::string& to) {
  if (badName(from) || badName(to)) return badNameError("link", to);
  // A move without MOVEFILE_REPLACE_EXISTING fails on an existing name, so
  // it is the atomic "only when nothing is there" on every file system, FAT too.
  if (!::MoveFileExW(SysPath(from).c_str(), SysPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) return lastError("link", to);
  return {};
}

namespace {

// A path as a handle's final path is spelled, for comparing: without the
// "\\?\" (or "\\?\UNC\") prefix, "\" as the separator, no trailing one.
std::wstring comparable(std::wstring w) {
  std::replace(w.begin(), w.end(), L'/', L'\\');
  if (w.rfind(L"\\\\?\\UNC\\", 0) == 0) w = L"\\\\" + w.substr(8);
  else if (w.rfind(L"\\\\?\\", 0) == 0) w = w.substr(4);
  while (w.size() > 3 && w.back() == L'\\') w.pop_back();
  return w;
}

// Whether the open file or folder is the one at the canonical `path` itself,
// reached through no link or junction: its final path, every link on the way
// resolved, must be `path` (in any case). Windows opens a link at the last
// name as itself, which its tag tells; wine follows a Unix link there and on
// the way, and only the final path shows it. Where the system cannot name the
// handle's path there is nothing to compare, and the tag check is all.
bool reachedDirectly(HANDLE h, const std::string& path) {
  std::wstring buf(512, L'\0');
  DWORD n = 0;
  for (;;) {
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return true;
    if (n < buf.size()) break;
    buf.resize(n + 1);
  }
  buf.resize(n);
  const std::wstring got = comparable(std::move(buf)), want = comparable(win::Widen(path));
  return ::CompareStringOrdinal(got.data(), static_cast<int>(got.size()), want.data(), static_cast<int>(want.size()),
                                TRUE) == CSTR_EQUAL;
}

// The name the system takes for a rename through a handle: the full NT path
// ("\??\C:\..."). A bare name is documented to stay in the file's folder,
// but wine 8 resolves it against the working folder, and rejects a folder
// handle as the root of the name.
std::wstring renameTarget(const std::string& p) {
  std::wstring w = SysPath(p);
  if (w.rfind(L"\\\\?\\", 0) != 0) {
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    n = n == 0 ? 0 : ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (n != 0 && n < full.size()) {
      full.resize(n);
      w = full.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
    }
  }
  if (w.rfind(L"\\\\?\\", 0) == 0) w[1] = L'?';  // "\\?\" -> "\??\"
  return w;
}

// The name itself (a link or junction at it opened as itself, never followed),
// open with delete access, when it is the recorded file. Whatever is done next
// goes through this handle and so reaches that file alone, wherever it is
// renamed meanwhile: a check by name and then a delete or rename by name would
// reach a photo saved under the name in between.
Error openSame(const std::string& path, const FileIdentity& expected, bool* changed, Handle& out) {
  out.h = openFile(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING,
                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!out.ok()) {
    Error e = lastError("lstat", path);
    if (changed && !Stat(path::Dir(path)).err) *changed = true;
    return e;
  }
  // The recorded file moved elsewhere and a link to it planted at its name
  // would pass the identity check below.
  if (!reachedDirectly(out.h, path)) {
    if (changed) *changed = true;
    return Error::New(path + " is reached through a link now");
  }
  FileInfo fi;
  if (!infoOfHandle(out.h, false, fi)) return lastError("lstat", path);
  if (IsSameFile(fi, expected)) return {};
  if (changed) *changed = true;
  const char* what = fi.isSymlink    ? "a link now"
                     : !fi.isRegular ? "not a regular file now"
                                     : "another file now, or changed since";
  return Error::New(path + " is " + what);
}

// Renames the open file to the path `to`, never over an existing file.
bool renameHandle(HANDLE h, const std::string& to) {
  const std::wstring name = renameTarget(to);
  std::vector<char> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  return ::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size())) != 0;
}

// The open file is deleted when its last handle closes. A read-only file
// refuses that, as it refuses DeleteFileW: since Windows 10 1809 a flag of
// the call says to delete it all the same; elsewhere (older systems, wine)
// its attribute goes first, through this handle, and comes back when the
// delete is refused still.
bool deleteOnClose(HANDLE h) {
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);  // FileDispositionInfoEx
  constexpr DWORD kDelete = 0x1, kIgnoreReadOnly = 0x10;
  DWORD ex = kDelete | kIgnoreReadOnly;
  if (::SetFileInformationByHandle(h, kDispositionInfoEx, &ex, sizeof ex)) return true;
  FILE_DISPOSITION_INFO d{};
  d.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d)) return true;
  FILE_BASIC_INFO basic{};
  if (::GetLastError() != ERROR_ACCESS_DENIED ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return false;
  }
  const FILE_BASIC_INFO before = basic;
  basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return false;
  if (::SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d)) return true;
  const DWORD e = ::GetLastError();
  FILE_BASIC_INFO back = before;
  (void)::SetFileInformationByHandle(h, FileBasicInfo, &back, sizeof back);
  ::SetLastError(e);
  return false;
}

// The folder `dir` (canonical) opened as itself, when it is still that folder
// reached through no link or junction, and held without delete sharing while
// a file is moved into it: Windows then refuses to rename or remove it (the
// handle reads its listing, so that its sharing counts at all). When another
// program holds it with delete access, it is opened sharing that, and the
// check is all.
Error holdFolder(const std::string& dir, bool* changed, Handle& out) {
  const DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  out.h = ::CreateFileW(SysPath(dir).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                        nullptr);
  if (!out.ok() && ::GetLastError() == ERROR_SHARING_VIOLATION) out.h = openFile(dir, access, OPEN_EXISTING, flags);
  if (!out.ok()) return lastError("open", dir);
  FileInfo fi;
  if (!infoOfHandle(out.h, false, fi)) return lastError("stat", dir);
  if (fi.isSymlink || !reachedDirectly(out.h, dir)) {
    if (changed) *changed = true;
    return Error::New("folder " + dir + " is reached through a link now");
  }
  if (!fi.isDir) {
    if (changed) *changed = true;
    return Error::Errno("open", dir, ENOTDIR);
  }
  return {};
}

// The anchor folder held as holdFolder holds it, and found to be the
// recorded folder (volume serial number and file index).
Error holdAnchor(const FolderAnchor* anchor, Handle& out) {
  if (!anchor) return {};
  if (holdFolder(anchor->path, nullptr, out)) return ErrorFolderReplaced;
  FileInfo fi;
  if (!infoOfHandle(out.h, false, fi) || fi.dev != anchor->dev || fi.ino != anchor->ino) return ErrorFolderReplaced;
  return {};
}

// NAME.SUFFIX-SECONDS, with -N added while that is taken.
std::string freeNameBeside(const std::string& path, const std::string& suffix) {
  const std::string base = path::Base(path).substr(0, 200) + "." + suffix + "-" + std::to_string(::time(nullptr));
  std::string name = base;
  for (int n = 1; n < 1000 && ::GetFileAttributesW(SysPath(path::Join(path::Dir(path), name)).c_str()) !=
                                  INVALID_FILE_ATTRIBUTES;
       ++n) {
    name = base + "-" + std::to_string(n);
  }
  return name;
}

}  // namespace

Error RemoveIfSame(const std::string& path, const FileIdentity& expected, bool* changed) {
  if (badName(path)) return badNameError("remove", path);
  Handle h(INVALID_HANDLE_VALUE);
  if (Error e = openSame(path, expected, changed, h)) return e;
  if (!deleteOnClose(h.h)) return lastError("remove", path);
  return {};
}

Error MoveInto(const std::string& from, const std::string& to, const FileIdentity* expected, FileIdentity* placed,
               bool* changed, const FolderAnchor* anchor) {
  if (badName(from) || badName(to)) return badNameError("rename", to);
  Handle anchored(INVALID_HANDLE_VALUE);
  if (Error e = holdAnchor(anchor, anchored)) {
    if (changed) *changed = true;
    return e;
  }
  // MOVEFILE_COPY_ALLOWED: the cache may lie on another volume than the image.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | MOVEFILE_COPY_ALLOWED;
  // A folder swapped for a link or junction since `to` was made canonical
  // would lead the new file elsewhere.
  Handle folder(INVALID_HANDLE_VALUE);
  if (Error e = holdFolder(path::Dir(to), changed, folder)) return e;
  auto moveFailed = [&](DWORD e) {
    if ((e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) && changed) *changed = true;
    return Error::Errno("rename", to, errnoFor(e, to));
  };
  if (!expected) {
    if (!::MoveFileExW(SysPath(from).c_str(), SysPath(to).c_str(), flags)) return moveFailed(::GetLastError());
  } else {
    // The recorded file steps aside through its own handle, the new one takes
    // the free name (never over a file saved there meanwhile), and only then
    // is the recorded file deleted, through that handle.
    Handle old(INVALID_HANDLE_VALUE);
    if (Error e = openSame(to, *expected, changed, old)) return e;
    std::string aside;
    for (int attempt = 0;; ++attempt) {
      aside = freeNameBeside(to, "kerno-deleting");
      if (renameHandle(old.h, path::Join(path::Dir(to), aside))) break;
      const DWORD e = ::GetLastError();
      if ((e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) && attempt < 10) continue;
      return Error::Errno("rename", to, errnoFor(e, to));
    }
    if (!::MoveFileExW(SysPath(from).c_str(), SysPath(to).c_str(), flags)) {
      const DWORD e = ::GetLastError();
      // The recorded file goes back to its name; when a file saved there
      // meanwhile holds it, the recorded one is kept beside it instead.
      if (!renameHandle(old.h, to)) {
        const std::string kept = freeNameBeside(to, "kept");
        if (renameHandle(old.h, path::Join(path::Dir(to), kept))) {
          if (changed) *changed = true;
          return Error::New(to + " changed meanwhile; the file it was is kept as " +
                            path::Join(path::Dir(to), kept));
        }
        return Error::New(to + " changed meanwhile; the file it was is kept as " + path::Join(path::Dir(to), aside));
      }
      return moveFailed(e);
    }
    if (!deleteOnClose(old.h)) {
      log::Warn("[fs] " + path::Join(path::Dir(to), aside) + " could not be deleted: " +
                lastError("remove", aside).Message());
    }
  }
  if (placed) {
    auto st = infoOf(to, false, "lstat");
    if (st.err) return st.err;
    *placed = IdentityOf(st.value);
  }
  return {};
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (badName(from) || badName(to)) return badNameError("rename", to);
  if (!::MoveFileExW(SysPath(from).c_str(), SysPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) return lastError("rename", to);
  return {};
}

// Through a handle on the name itself: a link there is renamed as itself,
// never followed. Wine cannot open a Unix link as itself, only its target:
// a name reached through a link (there or on the way) is refused instead.
Error RenameAside(const std::string& path, const std::string& aside) {
  if (badName(path) || badName(aside)) return badNameError("rename", aside);
  Handle h(openFile(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h.ok()) return lastError("rename", path);
  if (!reachedDirectly(h.h, path)) return Error::New(path + " is reached through a link now");
  if (!renameHandle(h.h, aside)) return Error::Errno("rename", aside, errnoFor(::GetLastError(), aside));
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  if (badName(from) || badName(to)) return badNameError("rename", to);
  std::wstring wfrom = SysPath(from), wto = SysPath(to);
  // A file that another handle has open cannot be replaced, even when that
  // handle shares delete access; such readers (an answer streaming the file, a
  // virus scanner) are brief, so the move is tried again for about a second.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD e = ::GetLastError();
    if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt == 20) {
      return Error::Errno("rename", to, errnoFor(e, to));
    }
    ::Sleep(50);
  }
}

Error ReplaceFileContents(const std::string& output, std::string_view bytes) {
  if (badName(output)) return badNameError("open", output);
  std::string dest = output;
  if (auto st = Lstat(output); !st.err && st.value.isSymlink) {
    // Writing through a link must change the file it points to, not replace the link.
    if (auto real = RealPath(output); !real.err) dest = real.value;
  }
  auto tmp = CreateTempBeside(path::Dir(dest), path::Base(dest));
  if (tmp.err) return tmp.err;
  Error err;
  {
    Handle h(openFile(tmp.value, GENERIC_WRITE, OPEN_EXISTING));
    if (!h.ok()) err = lastError("open", tmp.value);
    if (err.Ok()) err = writeAll(h.h, bytes.data(), bytes.size(), tmp.value);
    if (err.Ok() && !::FlushFileBuffers(h.h)) err = lastError("sync", tmp.value);
  }
  if (err.Ok()) err = Rename(tmp.value, dest);
  if (!err.Ok()) ::DeleteFileW(SysPath(tmp.value).c_str());
  return err;
}

uint32_t EffectiveUid() { return 0; }

// A C runtime descriptor over a handle that shares delete access, so that the
// file can be replaced or removed while an answer still reads it.
int OpenReadOnly(const std::string& p, int& errnum) {
  if (badName(p)) {
    errnum = EINVAL;
    return -1;
  }
  HANDLE h = openFile(p, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) {
    errnum = win::ErrnoFrom(::GetLastError());
    return -1;
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    errnum = EMFILE;
    ::CloseHandle(h);
    return -1;
  }
  errnum = 0;
  return fd;
}

int InfoOf(int fd, FileInfo& out) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  if (!infoOfHandle(h, true, out)) return win::ErrnoFrom(::GetLastError());
  return 0;
}

// A read with an offset in its OVERLAPPED leaves the file position alone, as pread does.
int64_t ReadAt(int fd, char* buf, size_t n, uint64_t offset) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, &ov)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF) return 0;
    errno = win::ErrnoFrom(e);
    return -1;
  }
  return got;
}

void CloseFile(int fd) {
  if (fd >= 0) ::_close(fd);
}

std::FILE* OpenStream(const std::string& p) {
  int errnum = 0;
  int fd = OpenReadOnly(p, errnum);
  if (fd < 0) {
    errno = errnum;
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, "rb");
  if (f == nullptr) ::_close(fd);
  return f;
}

Error RemoveFile(const std::string& p) {
  if (badName(p)) return badNameError("remove", p);
  std::wstring w = SysPath(p);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  bool ok = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(w.c_str())
                                                                                  : ::DeleteFileW(w.c_str());
  if (!ok) return lastError("remove", p);
  return {};
}

// Windows offers no flush of a folder's entries to an ordinary user; renames
// and moves are made with MOVEFILE_WRITE_THROUGH instead, which returns once
// the move is on disk.
Error SyncDir(const std::string&) { return {}; }

Error SyncFile(const std::string& p) {
  if (badName(p)) return badNameError("sync", p);
  Handle h(openFile(p, GENERIC_WRITE, OPEN_EXISTING));
  if (!h.ok()) return lastError("open", p);
  if (!::FlushFileBuffers(h.h)) return lastError("sync", p);
  return {};
}

// Owners and groups do not exist here; the write bits become the read-only attribute.
Error SetAttributes(const std::string& p, uint32_t mode, uint32_t, uint32_t, int64_t mtimeNs) {
  if (badName(p)) return badNameError("chmod", p);
  std::wstring w = SysPath(p);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastError("stat", p);
  if (mtimeNs != 0) {
    if (Error e = SetModTime(p, mtimeNs)) return e;
  }
  DWORD want = (mode & 0222) ? (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (want != attrs && !::SetFileAttributesW(w.c_str(), want)) return lastError("chmod", p);
  return {};
}

std::string CacheNameOf(std::string_view key) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((key.size() + 4) / 5 * 8);
  for (size_t i = 0; i < key.size(); i += 5) {
    const size_t n = std::min<size_t>(5, key.size() - i);
    uint64_t group = 0;
    for (size_t k = 0; k < 5; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(key[i + k]) : 0u);
    }
    // 5 bytes give 8 characters; a short last group gives ceil(8n/5) and "=" for the rest.
    const size_t chars = (n * 8 + 4) / 5;
    for (size_t k = 0; k < 8; ++k) out += k < chars ? kAlphabet[(group >> (35 - 5 * k)) & 31] : '=';
  }
  return out;
}

Result<uint64_t> FileDigest(const std::string& p) {
  if (badName(p)) return {0, badNameError("open", p)};
  Handle h(openFile(p, GENERIC_READ, OPEN_EXISTING));
  if (!h.ok()) return {0, lastError("open", p)};
  uint64_t d = Digest("");
  std::vector<char> buf(256 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return {0, lastError("read", p)};
    if (got == 0) break;
    d = DigestMore(d, std::string_view(buf.data(), got));
  }
  return {d, {}};
}

std::string WorkingDir() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring cwd(n, L'\0');
  n = ::GetCurrentDirectoryW(n, cwd.data());
  if (n == 0 || n >= cwd.size()) return {};
  cwd.resize(n);
  return win::Narrow(cwd);
}

Result<std::string> MakeFoldersBelow(const std::string& base, const std::string& below, const FolderAnchor* anchor) {
  if (badName(base)) return {{}, badNameError("open", base)};
  if (badName(below)) return {{}, badNameError("mkdir", below)};
  Handle folder(INVALID_HANDLE_VALUE);
  if (Error e = holdAnchor(anchor, folder)) return {{}, e};
  // Each folder is looked at before the next is made in it: a junction or
  // link met there fails, as on POSIX (a swap after the look is not caught).
  std::string at = base;
  for (const std::string& name : path::Elements(path::Flavor::Windows, below)) {
    at = path::Join(at, name);
    if (name == "..") return {{}, Error::Errno("mkdir", at, EINVAL)};
    if (!::CreateDirectoryW(SysPath(at).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return {{}, Error::Errno("mkdir", at, win::ErrnoFrom(::GetLastError()))};
    }
    const DWORD attrs = ::GetFileAttributesW(SysPath(at).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return {{}, Error::Errno("open", at, win::ErrnoFrom(::GetLastError()))};
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return {{}, Error::New(at + " is a link, not a folder")};
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return {{}, Error::New(at + " exists and is not a folder")};
  }
  return {at, {}};
}

Result<std::string> RealPath(const std::string& p) {
  if (badName(p)) return {{}, badNameError("realpath", p)};
  Handle h(openFile(p, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!h.ok()) return {{}, lastError("realpath", p)};
  std::wstring buf(1024, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.h, buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {{}, lastError("realpath", p)};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  std::string out = win::Narrow(buf);
  // The system answers in its long form: \\?\C:\x, \\?\UNC\server\share\x.
  if (out.rfind("\\\\?\\UNC\\", 0) == 0) out = "\\\\" + out.substr(8);
  else if (out.rfind("\\\\?\\", 0) == 0) out = out.substr(4);
  return {out, {}};
}

FolderList ListFolders(const std::string& path) {
  FolderList out;
  if (badName(path)) {
    out.errnum = EINVAL;
    out.err = badNameError("open", path);
    return out;
  }
  std::vector<Entry> entries;
  int errnum = 0;
  if (!listDir(path, entries, errnum)) {
    out.errnum = errnum;
    out.err = Error::Errno(errnum == ENOENT || errnum == ENOTDIR ? "open" : "readdir", path, errnum);
    return out;
  }
  for (auto& e : entries) {
    if (!e.dir) continue;
    // A link to a folder counts only when its target is there.
    if (e.reparse && Stat(path::Join(path, e.name)).err) continue;
    out.names.push_back(std::move(e.name));
  }
  return out;
}

}  // namespace util
