// The folder lock, Windows side: LockFileEx on a handle of DIR\LOCK opened as
// the name itself, never through a link (a reparse point).
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/lock_file.h"
#include "platform/win.h"

namespace util {
namespace {

// Windows locks are mandatory: a locked byte cannot even be read by another
// process. The lock covers one byte far past the id, which stays readable.
constexpr DWORD kLockOffsetHigh = 1;

Error winError(const char* op, const std::string& path) {
  return Error::Errno(op, path, win::ErrnoFrom(GetLastError()));
}

long long readHolder(HANDLE h) {
  for (int tries = 0; tries < 10; ++tries) {
    char buf[32] = {};
    OVERLAPPED at{};
    DWORD n = 0;
    if (ReadFile(h, buf, sizeof buf - 1, &n, &at) && n > 0) {
      long long pid = 0;
      for (DWORD i = 0; i < n && buf[i] >= '0' && buf[i] <= '9' && pid < (1LL << 40); ++i) pid = pid * 10 + (buf[i] - '0');
      if (pid > 0) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace

FolderLock::~FolderLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

FolderLock::Taken FolderLock::Take(const std::string& dir) {
  const std::string path = dir + "\\LOCK";
  // The handle is not inherited by the programs kerno runs (no security
  // attributes), so none of them holds the lock on after kerno.
  HANDLE h = CreateFileW(win::SysPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {.err = winError("open", path)};
  std::unique_ptr<FolderLock> owner(new FolderLock(reinterpret_cast<uintptr_t>(h)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return {.err = winError("stat", path)};
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return {.err = Error::New("lock file " + path + " is a link; remove it")};
  }
  // A second name of another file would have that file's bytes replaced by a number.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks != 1) {
    return {.err = Error::New("lock file " + path + " is not a plain file of its own; remove it")};
  }
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    if (GetLastError() != ERROR_LOCK_VIOLATION) return {.err = winError("lock", path)};
    long long holder = readHolder(h);
    std::string by = holder > 0 ? "process " + std::to_string(holder) : "another process";
    return {.held = true, .holder = holder, .err = Error::New(dir + " is in use by " + by)};
  }
  std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
  OVERLAPPED start{};
  DWORD written = 0;
  if (!WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, &start) || written != pid.size()) {
    return {.err = winError("write", path)};
  }
  // Cut what a longer id of an earlier holder left after ours.
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(pid.size());
  if (!SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return {.err = winError("write", path)};
  return {.lock = std::move(owner)};
}

}  // namespace util
