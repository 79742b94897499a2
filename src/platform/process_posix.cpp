// The service process: POSIX signals and resource limits.
#include "platform/process.h"

#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "util/path.h"

namespace util {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

std::vector<std::string> CommandLineArgs(int argc, char** argv) { return {argv + 1, argv + argc}; }

std::string ExecutableDir() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return path::Dir(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// Blocked before any thread exists, so that every thread inherits the mask and
// only the waiting thread ever takes the signal.
void BlockStopRequests() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void OnStopRequest(std::function<void(const char* name)> onStop) {
  std::thread([onStop = std::move(onStop)] {
    sigset_t set = stopSignals();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    onStop(sig == SIGINT ? "SIGINT" : "SIGTERM");
  }).detach();
}

// Each connection holds a descriptor: take all the system allows us.
size_t RaiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  // select() is never used, so descriptors past 1024 are safe.
  return rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(rl.rlim_cur);
}

void LowerThreadPriority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  // Linux keeps a niceness per thread: this one alone is lowered.
  const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, now + 5);
}

// glibc raises its bound for large blocks to the largest one freed, so after one
// list answer every later one stays in the heap for good, and a list of 100,000
// images would hold the memory of its biggest answer besides its own. Fixed
// bounds keep blocks of 256 KiB and more out of the heap and trim it past 1 MiB.
void KeepHeapSmall() {
#ifdef M_MMAP_THRESHOLD
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

void* PresentPages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void MakePresent(void* block, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = 4096;
  uintptr_t from = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(page - 1);
  // Only whole pages inside the block; a kernel without the advice says EINVAL.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)block;
  (void)bytes;
#endif
}

void* AllocateWorkArray(size_t* bytes) {
  void* q = nullptr;
#ifdef MADV_HUGEPAGE
  constexpr size_t kHuge = size_t{2} << 20;
  if (*bytes >= kHuge / 8) {  // a few huge pages cost less than hundreds of small ones
    *bytes = (*bytes + kHuge - 1) / kHuge * kHuge;
    q = std::aligned_alloc(kHuge, *bytes);
    if (q) (void)::madvise(q, *bytes, MADV_HUGEPAGE);  // a hint; without it the memory works all the same
  }
#endif
  if (!q) q = std::malloc(*bytes);
  return q;
}

std::string UserHomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return h;
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir && pw->pw_dir[0] == '/') {
    return pw->pw_dir;
  }
  return "";
}

std::string UserStateDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return state;
  const std::string home = UserHomeDir();
  if (home.empty()) return "";
  return path::JoinSlash(home, ".local/state");
}

}  // namespace util
