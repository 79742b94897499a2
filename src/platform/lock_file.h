// The lock that keeps one process per folder: an exclusive lock on the file
// LOCK in it, held for as long as the holder lives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"

namespace util {

class FolderLock {
 public:
  ~FolderLock();  // lets go of the lock; the file stays
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  struct Taken;
  // Takes the exclusive lock on DIR/LOCK without waiting, creating the file
  // (0600) where missing and never following a link at that name, then writes
  // the process's id into it. The system lets go when the process ends in any
  // way, killed or not. When another process holds it: `held`, with `holder`
  // its id as the file gives it (0 when unreadable), and `err` saying "DIR is
  // in use by process PID" ("by another process" without one). Other errors: the lock file is a link or not a plain file of
  // its own; the system's error for the open or the lock (a file system
  // without locks among them).
  static Taken Take(const std::string& dir);

 private:
  explicit FolderLock(uintptr_t handle, uintptr_t folder = UINTPTR_MAX) : handle_(handle), folder_(folder) {}
  uintptr_t handle_;  // a descriptor on POSIX systems, a HANDLE on Windows
  // POSIX: a descriptor of the folder itself, locked as well (UINTPTR_MAX: none).
  uintptr_t folder_;
};

struct [[nodiscard]] FolderLock::Taken {
  std::unique_ptr<FolderLock> lock = nullptr;
  bool held = false;
  long long holder = 0;
  Error err = {};
};

}  // namespace util
