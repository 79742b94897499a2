// The external tool runner: vfork + exec into a process group of its own, two
// pipes drained with poll(), waitpid; time limits and cancellation kill the group.
#include "img/exec.h"
#include "img/exec_child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "util/log.h"
#include "util/path.h"
#include "util/strings.h"

extern char** environ;

namespace img {

namespace {

std::atomic<int> gReaperFd{-1};  // write end of the pipe to the watcher, or -1

// Tells the watcher that a program's group started (+pid) or ended (-pid).
void tellReaper(int32_t message) {
  int fd = gReaperFd.load();
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, &message, sizeof message);  // atomic: under PIPE_BUF
  (void)ignored;
}

[[noreturn]] void reaperMain(int readFd) {
  // Stop signals are the service's to handle; this process waits for its end.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::prctl(PR_SET_NAME, "kerno-reaper");
  // Holding the service's output open would keep whoever reads it waiting.
  int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
  }
  std::set<int32_t> groups;
  int32_t m = 0;
  for (;;) {
    ssize_t n = ::read(readFd, &m, sizeof m);
    if (n == static_cast<ssize_t>(sizeof m)) {
      if (m > 0) groups.insert(m);
      else groups.erase(-m);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of file: the service is gone
  }
  for (int32_t g : groups) ::kill(-g, SIGKILL);
  ::_exit(0);
}

constexpr int kPollTickMs = 100;

// One child process and the read ends of its two output pipes. The destructor
// closes what is still open and kills and reaps a child that was not waited
// for, so no descriptor, process or zombie outlives the call on any way out.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `exe` with `args` in folder `dir`. On failure nothing is left running.
  util::Error Start(const std::string& exe, const std::string& dir, const std::vector<std::string>& args);
  // Reads both pipes until the child (and anything it handed them to) closes
  // them; kills the group when `limits` say so and returns why.
  util::Error Drain(std::string& out, std::string& err, const RunLimits& limits);
  // Waits for the child to end and returns its wait status.
  util::Result<int> Wait();

 private:
  void killGroup();

  std::string exe_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ChildProcess::~ChildProcess() {
  closeFd(outFd_);
  closeFd(errFd_);
  if (pid_ > 0) {
    killGroup();
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    tellReaper(-pid_);
  }
}

void ChildProcess::killGroup() {
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it had not joined its group yet
}

constexpr int kToolNiceness = 10;

// What the child needs between vfork and exec, prepared beforehand: the child
// may only make async-signal-safe calls and must not allocate.
struct ChildPlan {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int devNull;
  int outW;
  int errW;
  int reportW;  // close-on-exec: a failed start writes its errno here
  pid_t parent;
};

[[noreturn]] void childFail(const ChildPlan& p, int err) {
  ssize_t ignored = ::write(p.reportW, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& p) {
  // The tool must not outlive the service: killed when the starting thread dies.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(p, errno);
  if (::getppid() != p.parent) ::_exit(127);  // the service died before that took hold
  // A group of its own, so that a time-out or a cancel also kills what it started.
  if (::setpgid(0, 0) != 0) childFail(p, errno);
  if (::dup2(p.devNull, 0) < 0 || ::dup2(p.outW, 1) < 0 || ::dup2(p.errW, 2) < 0) childFail(p, errno);
  // Descriptors other parts of the service opened without close-on-exec must
  // not reach the tool; the report pipe stays open until exec succeeds.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (::chdir(p.dir) != 0) childFail(p, errno);
  // Compression is background work: a tool that keeps every core busy must
  // not slow the answers the front end is waiting for.
  errno = 0;
  (void)::nice(kToolNiceness);
  // A server commonly ignores SIGPIPE and blocks signals in its threads; the
  // tool starts with the ordinary dispositions and an empty mask.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.exe, p.argv, p.envp);
  childFail(p, errno);
}

// vfork in a frame of its own: the child borrows this frame until it execs,
// and nothing here lives in registers the compiler could mix up across it.
[[gnu::noinline]] pid_t vforkChild(const ChildPlan& plan) {
  pid_t pid = ::vfork();
  if (pid == 0) runChild(plan);
  return pid;
}

util::Error ChildProcess::Start(const std::string& exe, const std::string& dir,
                                const std::vector<std::string>& args) {
  exe_ = exe;
  if (child::StoppingAll()) return ErrorToolCancelled;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto closeRest = [&] {
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(report[0]);
    closeFd(report[1]);
    closeFd(devNull);
  };
  if (devNull < 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    closeRest();
    return util::Error::Errno("spawn", exe, e);
  }
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const ChildPlan plan{exe.c_str(), argv.data(), environ,   dir.c_str(), devNull,
                       outPipe[1],  errPipe[1],  report[1], ::getpid()};

  const pid_t pid = vforkChild(plan);
  int spawnErr = pid < 0 ? errno : 0;
  if (pid > 0) {
    (void)::setpgid(pid, pid);  // either side may win the race; both ask for the same
    closeFd(report[1]);
    int childErr = 0;
    ssize_t n;
    while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof childErr)) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      spawnErr = childErr;
    } else {
      pid_ = pid;
      tellReaper(pid);
    }
  }
  // The write ends belong to the child now; keeping them would hold our reads open forever.
  closeRest();
  if (spawnErr != 0) {
    closeFd(outFd_);
    closeFd(errFd_);
    return util::Error::Errno("spawn", exe, spawnErr);
  }
  return {};
}

util::Error ChildProcess::Drain(std::string& out, std::string& err, const RunLimits& limits) {
  char buf[65536];
  util::Error stopped;
  while (outFd_ >= 0 || errFd_ >= 0) {
    if (stopped.Ok()) stopped = child::StopReason(limits);
    if (!stopped.Ok()) {
      // Kill the whole group; its pipes close when the last member dies.
      killGroup();
    }
    pollfd fds[2];
    nfds_t n = 0;
    std::pair<int*, std::string*> targets[2];
    if (outFd_ >= 0) {
      fds[n] = {outFd_, POLLIN, 0};
      targets[n++] = {&outFd_, &out};
    }
    if (errFd_ >= 0) {
      fds[n] = {errFd_, POLLIN, 0};
      targets[n++] = {&errFd_, &err};
    }
    int ready = ::poll(fds, n, kPollTickMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return util::Error::Errno("poll", exe_, errno);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        targets[i].second->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(*targets[i].first);
      }
    }
  }
  return stopped;
}

util::Result<int> ChildProcess::Wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return {0, util::Error::Errno("wait", exe_, errno)};
  }
  // Helpers the program left behind in its group die with it.
  ::kill(-pid_, SIGKILL);
  tellReaper(-pid_);
  pid_ = -1;
  return {status, {}};
}

// "exit status N" for a normal exit, "signal: killed" and the like for a
// child that a signal ended.
std::string exitMessage(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* descr = ::sigdescr_np(sig);
    std::string m = "signal: " + (descr ? util::ToLower(descr) : "signal " + std::to_string(sig));
    if (WCOREDUMP(status)) m += " (core dumped)";
    return m;
  }
  return "unknown wait status " + std::to_string(status);
}

}  // namespace

void StartToolReaper() {
  int fds[2];
  if (gReaperFd.load() >= 0 || ::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    reaperMain(fds[0]);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  gReaperFd.store(fds[1]);
}

child::Outcome child::Run(const std::string& exe, const std::string& dir, const std::vector<std::string>& args,
                          std::string& out, std::string& err, const RunLimits& limits) {
  ChildProcess process;
  return RunSteps(process, exe, dir, args, out, err, limits, [](int status, Outcome& o) {
    o.exited = WIFEXITED(status);
    if (o.exited) o.exitCode = WEXITSTATUS(status);
    o.status = exitMessage(status);
  });
}

}  // namespace img
