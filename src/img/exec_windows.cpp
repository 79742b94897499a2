// The external tool runner, Windows side: CreateProcessW with two pipes, the
// program and everything it starts in a Job object of its own that the system
// kills when the job's last handle closes — when the run ends or the service
// dies in any way. Time limits and cancellation terminate the job.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "img/exec.h"
#include "img/exec_child.h"
#include "platform/fs.h"
#include "util/log.h"
#include "util/path.h"
#include "platform/win.h"

namespace img {

namespace {


// Handles made inheritable for one start must reach that child only: starts
// are serialised, and a handle is inheritable only inside this lock.
std::mutex gStartMutex;

constexpr DWORD kPollTickMs = 100;
constexpr UINT kKilledExitCode = 137;  // what a shell shows for a killed program

void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

util::Error winError(std::string_view op, const std::string& path, DWORD e) {
  return util::Error::Errno(op, path, util::win::ErrnoFrom(e));
}

// One argument as the C runtime's command-line parser gives it back: quoted
// when it holds blanks or quotes, backslashes doubled only before a quote.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    cmd += arg[i];
  }
  cmd += L'"';
}

// Reads one pipe to its end on a thread of its own (anonymous pipes cannot be
// waited on), then signals `done`.
struct PipeReader {
  HANDLE pipe = nullptr;
  HANDLE done = nullptr;
  std::string data;
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      char buf[65536];
      DWORD got = 0;
      while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) data.append(buf, got);
      ::SetEvent(done);
    });
  }
};

// One child process, its job and the readers of its two output pipes. The
// destructor terminates the job and joins the readers, so no process, handle
// or thread outlives the call on any way out.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  util::Error Start(const std::string& exe, const std::string& dir, const std::vector<std::string>& args);
  util::Error Drain(std::string& out, std::string& err, const RunLimits& limits);
  util::Result<DWORD> Wait();

 private:
  void finishReaders();

  std::string exe_;
  HANDLE job_ = nullptr;
  HANDLE process_ = nullptr;
  PipeReader out_, err_;
};

ChildProcess::~ChildProcess() {
  if (job_) ::TerminateJobObject(job_, kKilledExitCode);
  finishReaders();
  closeHandle(process_);
  closeHandle(job_);
}

void ChildProcess::finishReaders() {
  for (PipeReader* r : {&out_, &err_}) {
    if (r->thread.joinable()) r->thread.join();
    closeHandle(r->pipe);
    closeHandle(r->done);
  }
}

namespace {

#ifndef PROC_THREAD_ATTRIBUTE_JOB_LIST
#define PROC_THREAD_ATTRIBUTE_JOB_LIST 0x2000D  // ProcThreadAttributeJobList, an input
#endif

// A process attribute list naming one job; `list` stays null where the
// system has no such attribute.
struct JobAttributes {
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  HANDLE job;
  std::vector<char> storage;
  explicit JobAttributes(HANDLE j) : job(j) {
    SIZE_T size = 0;
    (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return;
    storage.resize(size);
    auto* l = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(l, 1, 0, &size)) return;
    if (!::UpdateProcThreadAttribute(l, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof job, nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(l);
      return;
    }
    list = l;
  }
  ~JobAttributes() {
    if (list) ::DeleteProcThreadAttributeList(list);
  }
  JobAttributes(const JobAttributes&) = delete;
  JobAttributes& operator=(const JobAttributes&) = delete;
};

}  // namespace

util::Error ChildProcess::Start(const std::string& exe, const std::string& dir, const std::vector<std::string>& args) {
  exe_ = exe;
  if (child::StoppingAll()) return ErrorToolCancelled;

  job_ = ::CreateJobObjectW(nullptr, nullptr);
  if (job_ == nullptr) return winError("spawn", exe, ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return winError("spawn", exe, ::GetLastError());
  }

  std::wstring app = util::win::Widen(exe);
  std::wstring cmd;
  appendQuoted(cmd, app);
  for (const auto& a : args) {
    cmd += L' ';
    appendQuoted(cmd, util::win::Widen(a));
  }
  std::wstring wdir = util::win::Widen(dir);

  std::lock_guard<std::mutex> lock(gStartMutex);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outW = nullptr, errW = nullptr, nul = INVALID_HANDLE_VALUE;
  auto closeChildEnds = [&] {
    closeHandle(outW);
    closeHandle(errW);
    closeHandle(nul);
  };
  if (!::CreatePipe(&out_.pipe, &outW, &inherit, 0) || !::CreatePipe(&err_.pipe, &errW, &inherit, 0)) {
    DWORD e = ::GetLastError();
    closeChildEnds();
    return winError("spawn", exe, e);
  }
  // Our read ends stay ours.
  ::SetHandleInformation(out_.pipe, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_.pipe, HANDLE_FLAG_INHERIT, 0);
  nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    closeChildEnds();
    return winError("spawn", exe, e);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = outW;
  si.StartupInfo.hStdError = errW;
  // Suspended until it is in its job, so that nothing it starts escapes the
  // job; and born in the job where the system can (Windows 10 and later), so
  // that a kerno killed before it joins does not leave a suspended program
  // behind. Whether it was born there is asked, not assumed.
  JobAttributes inJob(job_);
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | BELOW_NORMAL_PRIORITY_CLASS;
  if (inJob.list) {
    si.lpAttributeList = inJob.list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  // Below normal priority, so that a tool keeping every core busy does not
  // slow the answers the front end is waiting for.
  BOOL ok = ::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, wdir.c_str(),
                             &si.StartupInfo, &pi);
  DWORD startErr = ok ? 0 : ::GetLastError();
  // The write ends belong to the child now; keeping them would hold our reads open forever.
  closeChildEnds();
  if (!ok) return winError("spawn", exe, startErr);
  BOOL born = FALSE;
  if (inJob.list && !::IsProcessInJob(pi.hProcess, job_, &born)) born = FALSE;
  if (!born && !::AssignProcessToJobObject(job_, pi.hProcess)) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(pi.hProcess, kKilledExitCode);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return winError("spawn", exe, e);
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  process_ = pi.hProcess;

  for (PipeReader* r : {&out_, &err_}) {
    r->done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    r->Start();
  }
  return {};
}

util::Error ChildProcess::Drain(std::string& out, std::string& err, const RunLimits& limits) {
  util::Error stopped;
  HANDLE done[2] = {out_.done, err_.done};
  for (;;) {
    if (stopped.Ok()) stopped = child::StopReason(limits);
    // Ending the job ends every process in it; the pipes close with the last one.
    if (!stopped.Ok()) ::TerminateJobObject(job_, kKilledExitCode);
    DWORD r = ::WaitForMultipleObjects(2, done, TRUE, kPollTickMs);
    if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) break;
    if (r == WAIT_FAILED) {
      ::TerminateJobObject(job_, kKilledExitCode);
      finishReaders();
      return winError("poll", exe_, ::GetLastError());
    }
  }
  finishReaders();
  out = std::move(out_.data);
  err = std::move(err_.data);
  return stopped;
}

util::Result<DWORD> ChildProcess::Wait() {
  if (::WaitForSingleObject(process_, INFINITE) == WAIT_FAILED) return {0, winError("wait", exe_, ::GetLastError())};
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_, &code)) return {0, winError("wait", exe_, ::GetLastError())};
  // Helpers the program left behind in its job die with it.
  ::TerminateJobObject(job_, kKilledExitCode);
  return {code, {}};
}

// "exit status N"; a program ended by an exception (an NTSTATUS code such as
// 0xC0000005) is told in hexadecimal, as Windows tools show it.
std::string exitMessage(DWORD code) {
  if (code >= 0xC0000000u) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "exit status 0x%08lX", static_cast<unsigned long>(code));
    return buf;
  }
  return "exit status " + std::to_string(code);
}

}  // namespace

// Each run's job is killed by the system when the service's handles close, so
// no watcher process is needed here.
void StartToolReaper() {}

child::Outcome child::Run(const std::string& exe, const std::string& dir, const std::vector<std::string>& args,
                          std::string& out, std::string& err, const RunLimits& limits) {
  ChildProcess process;
  return RunSteps(process, exe, dir, args, out, err, limits, [](DWORD code, Outcome& o) {
    o.exited = true;  // an exit code is all Windows tells, a kill's included
    o.exitCode = static_cast<int>(code);
    o.status = exitMessage(code);
  });
}

}  // namespace img
