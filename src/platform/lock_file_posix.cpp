// The folder lock, POSIX side: flock on a descriptor of DIR/LOCK opened
// relative to the folder, never through a link.
#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace util {
namespace {

constexpr char kLockName[] = "LOCK";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The holder writes its id just after taking the lock: a reader that comes in
// between finds the file empty, so it looks again a few times.
long long readHolder(int fd) {
  for (int tries = 0; tries < 10; ++tries) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      long long pid = 0;
      for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9' && pid < (1LL << 40); ++i) pid = pid * 10 + (buf[i] - '0');
      if (pid > 0) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace

FolderLock::~FolderLock() {
  ::close(static_cast<int>(handle_));
  if (folder_ != UINTPTR_MAX) ::close(static_cast<int>(folder_));
}

FolderLock::Taken FolderLock::Take(const std::string& dir) {
  const std::string path = dir + "/" + kLockName;
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return {.err = Error::Errno("open", dir, errno)};
  // Not inherited by the programs kerno runs: one that outlived kerno would
  // hold the lock on for it.
  Fd fd(::openat(folder.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == ELOOP) return {.err = Error::New("lock file " + path + " is a symbolic link; remove it")};
    return {.err = Error::Errno("open", path, errno)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {.err = Error::Errno("stat", path, errno)};
  // A second name of another file would have that file's bytes replaced by a number.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return {.err = Error::New("lock file " + path + " is not a plain file of its own; remove it")};
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return {.err = Error::Errno("lock", path, errno)};
    long long holder = readHolder(fd.get());
    std::string by = holder > 0 ? "process " + std::to_string(holder) : "another process";
    return {.held = true, .holder = holder, .err = Error::New(dir + " is in use by " + by)};
  }
  // Taken on a file no longer at the name (deleted and made again by another
  // start meanwhile), the lock would keep no one out.
  struct stat now {};
  if (::fstatat(folder.get(), kLockName, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    return {.err = Error::New("lock file " + path + " was replaced while it was being locked")};
  }
  // The folder itself is locked too: the file alone keeps no one out once
  // something deletes it (a cleaner of old files in /tmp), and a second kerno
  // would then make a new one, lock it and take the first one's fresh
  // backups for unused ones. A file system that cannot lock folders leaves
  // the file's lock alone in charge.
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return {.held = true, .err = Error::New(dir + " is in use by another process")};
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return {.err = Error::Errno("write", path, errno)};
  }
  const auto file = static_cast<uintptr_t>(fd.release());
  return {.lock = std::unique_ptr<FolderLock>(new FolderLock(file, static_cast<uintptr_t>(folder.release())))};
}

}  // namespace util
