// The service process on Windows: the wide command line and console control events.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "util/path.h"
#include "platform/process.h"
#include "platform/win.h"

namespace util {
namespace {

std::mutex gStopMutex;
std::function<void(const char*)> gOnStop;
bool gStopping = false;

// Runs on a thread the system starts for the event. Ctrl-C is the console's
// SIGINT; Ctrl-Break, the console window closing, logoff and shutdown ask the
// process to end, as SIGTERM does.
BOOL WINAPI consoleHandler(DWORD event) {
  std::function<void(const char*)> onStop;
  {
    std::lock_guard<std::mutex> lock(gStopMutex);
    if (!gOnStop || gStopping) return gOnStop ? TRUE : FALSE;
    gStopping = true;
    onStop = gOnStop;
  }
  onStop(event == CTRL_C_EVENT ? "SIGINT" : "SIGTERM");
  return TRUE;
}

}  // namespace

// The narrow argv is in the ANSI code page, which cannot spell every folder name.
std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wargv == nullptr || n != argc) {
    if (wargv != nullptr) ::LocalFree(wargv);
    return {argv + 1, argv + argc};
  }
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(win::Narrow(wargv[i]));
  ::LocalFree(wargv);
  return out;
}

std::string ExecutableDir() {
  // A path longer than the buffer comes back cut short, filling it: try a larger one.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return path::Dir(win::Narrow(buf));
    }
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

// Console events arrive on a thread of their own already.
void BlockStopRequests() {}

void OnStopRequest(std::function<void(const char* name)> onStop) {
  {
    std::lock_guard<std::mutex> lock(gStopMutex);
    gOnStop = std::move(onStop);
  }
  ::SetConsoleCtrlHandler(consoleHandler, TRUE);
}

// The C runtime's limit on open files is not what bounds sockets and handles
// here: they are limited by memory.
size_t RaiseOpenFileLimit() { return size_t{1} << 20; }

// The Windows heap gives large blocks back to the system by itself.
void LowerThreadPriority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

void KeepHeapSmall() {}

// Windows commits pages cheaply as they are first written.
void MakePresent(void*, size_t) {}

void* PresentPages(size_t bytes) { return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

// Large pages need a privilege a user's process does not hold: plain memory.
void* AllocateWorkArray(size_t* bytes) { return std::malloc(*bytes); }

// Both read wide: a user name need not fit the ANSI code page.
std::string UserHomeDir() {
  const wchar_t* home = ::_wgetenv(L"USERPROFILE");
  if (home == nullptr || home[0] == L'\0') return "";
  return win::Narrow(home);
}

std::string UserStateDir() {
  const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
  if (local == nullptr || local[0] == L'\0') return "";
  return win::Narrow(local);
}

}  // namespace util
