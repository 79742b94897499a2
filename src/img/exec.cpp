// The external tool runner: posix_spawn, two pipes drained with poll(), waitpid.
#include "img/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "cfg/cfg.h"
#include "util/log.h"
#include "util/path.h"
#include "util/strings.h"

extern char** environ;

namespace img {
namespace {

// One child process and the read ends of its two output pipes. The destructor
// closes what is still open and reaps a child that was not waited for, so no
// descriptor or zombie outlives the call on any way out.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `exe` with `args` in folder `dir`. On failure nothing is left running.
  util::Error Start(const std::string& exe, const std::string& dir, const std::vector<std::string>& args);
  // Reads both pipes until the child (and anything it handed them to) closes them.
  util::Error Drain(std::string& out, std::string& err);
  // Waits for the child to end and returns its wait status.
  util::Result<int> Wait();

 private:
  std::string exe_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Holds the spawn attribute objects so that each is destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsOk = false;
  bool attrOk = false;
  ~SpawnSetup() {
    if (actionsOk) posix_spawn_file_actions_destroy(&actions);
    if (attrOk) posix_spawnattr_destroy(&attr);
  }
};

ChildProcess::~ChildProcess() {
  closeFd(outFd_);
  closeFd(errFd_);
  if (pid_ > 0) {
    // Only reached when the call is abandoned part way (an exception, a failed
    // poll); the child's results are of no use then, so do not wait for it to finish.
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

util::Error ChildProcess::Start(const std::string& exe, const std::string& dir,
                                const std::vector<std::string>& args) {
  exe_ = exe;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return util::Error::Errno("pipe", "", errno);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    return util::Error::Errno("pipe", "", e);
  }
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];

  int rc = 0;
  {
    SpawnSetup s;
    rc = posix_spawn_file_actions_init(&s.actions);
    s.actionsOk = rc == 0;
    if (rc == 0) rc = posix_spawnattr_init(&s.attr);
    s.attrOk = s.actionsOk && rc == 0;
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, outPipe[1], 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, errPipe[1], 2);
    // Descriptors that other parts of the service opened without close-on-exec
    // must not reach the tool either.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());
    // A server commonly ignores SIGPIPE and threads may block signals; the tool
    // must start with the ordinary dispositions and an empty mask.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) {
      std::vector<char*> argv;
      argv.reserve(args.size() + 2);
      argv.push_back(const_cast<char*>(exe.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      pid_t pid = -1;
      rc = ::posix_spawn(&pid, exe.c_str(), &s.actions, &s.attr, argv.data(), environ);
      if (rc == 0) pid_ = pid;
    }
  }
  // The write ends belong to the child now; keeping them would hold our reads open forever.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    closeFd(outFd_);
    closeFd(errFd_);
    return util::Error::Errno("spawn", exe, rc);
  }
  return {};
}

util::Error ChildProcess::Drain(std::string& out, std::string& err) {
  char buf[65536];
  while (outFd_ >= 0 || errFd_ >= 0) {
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
    if (::poll(fds, n, -1) < 0) {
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
  return {};
}

util::Result<int> ChildProcess::Wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return {0, util::Error::Errno("wait", exe_, errno)};
  }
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

// A relative BinDir is taken from the service's working directory; the child's
// own working directory changes to BinDir before the program is looked up.
std::string absoluteDir(const std::string& dir) {
  if (util::path::IsAbs(util::path::kNative, dir)) return util::path::Clean(dir);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return util::path::Clean(dir);  // the spawn then reports the real problem
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return util::path::Join(cwd, dir);
}

}  // namespace

util::Result<std::string> Execute(const std::string& name, const std::vector<std::string>& args) {
  const std::string& binDir = conf::CFG.BinDir;
  const std::string exe = util::path::Join(binDir, name + ".exe");
  const std::string dir = absoluteDir(binDir);
  const std::string absExe = util::path::Join(dir, name + ".exe");

  std::string out;
  std::string err;
  util::Error failure;
  {
    ChildProcess child;
    failure = child.Start(absExe, dir, args);
    if (failure.Ok()) failure = child.Drain(out, err);
    if (failure.Ok()) {
      auto waited = child.Wait();
      if (!waited.err.Ok()) {
        failure = waited.err;
      } else if (WIFEXITED(waited.value) && WEXITSTATUS(waited.value) == 0) {
        if (err.empty()) return {std::move(out), {}};
        failure = util::Error::New(err);
        util::log::Error("[cmd] " + exe + ": " + failure.Message(), {{"std", out}, {"err", err}});
        return {std::move(err), failure};
      } else {
        std::string m = exitMessage(waited.value);
        if (!err.empty()) m += "|" + err;
        failure = util::Error::New(std::move(m));
      }
    }
  }
  util::log::Error("[cmd] " + exe + ": " + failure.Message(), {{"std", out}, {"err", err}});
  return {std::string(), failure};
}

}  // namespace img
