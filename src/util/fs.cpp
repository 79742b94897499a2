// File helpers.
#include "util/fs.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/path.h"
#include "util/strings.h"

namespace util {
namespace {

// A NUL cuts a name short at the system call: "/etc/passwd\0.jpg" would pass
// the extension check and open /etc/passwd. Such a name is never a file here.
bool badName(const std::string& p) { return p.find('\0') != std::string::npos; }
// Refuses the name before any system call sees it, with the same EINVAL text a failed call would
// give.
util::Error badNameError(std::string_view op, const std::string& p) { return Error::Errno(op, p, EINVAL); }

FileInfo fromStat(const struct stat& st) {
  FileInfo fi;
  fi.size = static_cast<int64_t>(st.st_size);
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isSymlink = S_ISLNK(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  // Keeps the permission, set-uid, set-gid and sticky bits; the file type bits are dropped here
  // because the flags above carry them.
  fi.mode = static_cast<uint32_t>(st.st_mode & 07777);
  fi.uid = static_cast<uint32_t>(st.st_uid);
  fi.gid = static_cast<uint32_t>(st.st_gid);
  // Widened to 64 bits before multiplying, so the product is not cut on a platform with a narrower
  // time type. 5 s and 20 ns become 5000000020.
  fi.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  fi.dev = static_cast<uint64_t>(st.st_dev);
  fi.ino = static_cast<uint64_t>(st.st_ino);
  return fi;
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would hold the same descriptor number and close it a second time, perhaps after another
  // open had been given that number.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Loops because write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts
// 4 bytes further on with 6 left. On an error, what was already written stays in the file.
Error writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// utimensat/futimens arguments that set the modification time and keep the access time.
void modTimeSpec(int64_t mtimeNs, struct timespec ts[2]) {
  ts[0].tv_sec = 0;
  // With UTIME_OMIT the kernel leaves the access time alone and ignores the seconds beside it.
  ts[0].tv_nsec = UTIME_OMIT;
  // Splits nanoseconds into whole seconds and the rest: 1500000000 becomes 1 s and 500000000 ns.
  ts[1].tv_sec = static_cast<time_t>(mtimeNs / 1000000000LL);
  ts[1].tv_nsec = static_cast<long>(mtimeNs % 1000000000LL);
}

// Reads at most `limit` bytes of the file.
Result<std::string> readUpTo(const std::string& p, size_t limit) {
  if (badName(p)) return {{}, badNameError("open", p)};
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::Errno("open", p, errno)};
  Fd guard(fd);
  std::string data;
  char buf[65536];
  while (data.size() < limit) {
    // Asks for no more than is still allowed. With a limit of 100000, a full first read of 65536
    // leaves 34464 for the next.
    size_t want = std::min(sizeof buf, limit - data.size());
    ssize_t r = ::read(fd, buf, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {{}, Error::Errno("read", p, errno)};
    }
    // End of file before the limit is a normal end: the caller gets the shorter content and no
    // error.
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  return {std::move(data), {}};
}

Error syncDirImpl(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open", dir, errno);
  Fd guard(fd);
  // EINVAL means the file system cannot sync this kind of descriptor, which is let through as
  // success; other failures are reported.
  if (::fsync(fd) != 0 && errno != EINVAL) return Error::Errno("sync", dir, errno);
  return {};
}

bool hasImageExtension(std::string_view path) {
  // Looks at the last path element alone, so that a dot in a folder name is not taken for the
  // start of an extension.
  std::string base = path::Base(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = ToLower(std::string_view(base).substr(dot));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

bool isImageWebp(std::string_view path) {
  constexpr std::string_view kWebp = ".webp";
  // The name must have something before ".webp", and that remainder must itself end in an image
  // extension: "a.png.webp" passes, "a.webp" does not.
  if (path.size() <= kWebp.size() || ToLower(path.substr(path.size() - kWebp.size())) != kWebp) return false;
  return hasImageExtension(path.substr(0, path.size() - kWebp.size()));
}

// Returns false when the walk of the given path has to stop.
bool walk(const std::string& p, const FileInfo& info, std::map<std::string, FileInfo>& out,
          std::vector<std::string>* webps, std::vector<std::string>* temps) {
  // The information comes from Lstat, so a symbolic link counts as a non-folder and is never
  // descended into. A link with an image name is still listed, with the link's own information.
  if (!info.isDir) {
    if (hasImageExtension(p)) out[p] = info;
    else if (webps && isImageWebp(p)) webps->push_back(p);
    else if (temps && info.isRegular && IsTempName(path::Base(p))) temps->push_back(p);
    return true;
  }
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells the two apart, so it
  // must be zero before the loop and be read before closedir can change it.
  errno = 0;
  bool failed = false;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  if (errno != 0) failed = true;
  ::closedir(d);
  if (failed) return false;
  // The names are collected and the folder closed before any descent, so a deep tree does not hold
  // one open descriptor per level. Sorting makes the visiting order independent of the file
  // system.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string child = path::Join(p, name);
    auto st = Lstat(child);
    // One entry that cannot be examined, for example because it was deleted after the listing,
    // ends the walk at every level above too. Entries found before it stay in the results.
    if (st.err) return false;
    if (!walk(child, st.value, out, webps, temps)) return false;
  }
  return true;
}

}  // namespace

bool ValidName(const std::string& path) { return !badName(path); }

Result<FileInfo> Stat(const std::string& path) {
  if (badName(path)) return {{}, badNameError("stat", path)};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, Error::Errno("stat", path, errno)};
  return {fromStat(st), {}};
}

Result<FileInfo> Lstat(const std::string& path) {
  if (badName(path)) return {{}, badNameError("lstat", path)};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {{}, Error::Errno("lstat", path, errno)};
  return {fromStat(st), {}};
}

// Works from the far end upwards: with only "/a" present, "/a/b/c" recurses to "/a/b", whose
// parent "/a" is found to exist; then b is made, and c after it. If a step fails, the folders made
// so far remain.
Error MkdirAll(const std::string& p, mode_t mode) {
  if (p.empty()) return Error::Errno("mkdir", p, ENOENT);
  if (badName(p)) return badNameError("mkdir", p);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Errno("mkdir", p, ENOTDIR);
  }
  std::string parent = path::Dir(p);
  // The recursion ends at a path that is its own parent, at the current folder or at the root.
  if (parent != p && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Another thread or process may have created the folder since the stat above; that is success
    // as long as it is a folder. The mkdir error is saved first because this stat may overwrite
    // errno.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::Errno("mkdir", p, err);
  }
  return {};
}

Error CopyFile(const std::string& source, const std::string& destination, const CopyOptions& opts) {
  if (badName(source)) return badNameError("open", source);
  if (badName(destination)) return badNameError("open", destination);
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::Errno("open", source, errno);
  Fd inGuard(in);

  std::string dir = path::Dir(destination);
  struct stat st {};
  // Only a missing folder is created here. Any other stat failure is left for the open below to
  // report.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error e = MkdirAll(dir, 0777)) return e;
  }

  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, opts.createMode);
  if (out < 0) return Error::Errno("open", destination, errno);
  Fd outGuard(out);

  std::vector<char> buf(128 * 1024);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("read", source, errno);
    }
    if (r == 0) break;
    if (Error e = writeAll(out, buf.data(), static_cast<size_t>(r), destination)) return e;
  }
  // Set after the last write, since writing updates the modification time, and before the sync, so
  // that the sync comes after this change as well.
  if (opts.mtimeNs != 0) {
    struct timespec ts[2];
    modTimeSpec(opts.mtimeNs, ts);
    (void)::futimens(out, ts);  // the time is a courtesy, never a reason to fail
  }
  if (opts.durable) {
    // The file's own sync does not necessarily cover its name in the folder, so the folder is
    // synced too, once the contents have been.
    if (::fsync(out) != 0) return Error::Errno("sync", destination, errno);
    if (Error e = syncDirImpl(dir)) return e;
  }
  return {};
}

Error SetModTime(const std::string& p, int64_t mtimeNs) {
  if (badName(p)) return badNameError("chtimes", p);
  struct timespec ts[2];
  modTimeSpec(mtimeNs, ts);
  if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) return Error::Errno("chtimes", p, errno);
  return {};
}

Result<std::string> ReadFile(const std::string& p) { return readUpTo(p, SIZE_MAX); }

Result<std::string> ReadFilePrefix(const std::string& p, size_t n) { return readUpTo(p, n); }

Error WriteFile(const std::string& p, std::string_view bytes, mode_t mode) {
  if (badName(p)) return badNameError("open", p);
  // `mode` counts only when the file is created, and then less the umask. An existing file is
  // emptied and keeps its permissions.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Errno("open", p, errno);
  Fd guard(fd);
  return writeAll(fd, bytes.data(), bytes.size(), p);
}

std::map<std::string, FileInfo> GrepImages(const std::vector<std::string>& paths, std::vector<std::string>* webps,
                                           std::vector<std::string>* temps) {
  // Keyed by path, so an image reached through two overlapping given paths appears once. The
  // `webps` and `temps` lists have no such check and receive the path each time.
  std::map<std::string, FileInfo> out;
  for (const auto& p : paths) {
    auto st = Lstat(p);
    // A given path that is missing or unreadable is skipped, and the remaining ones are still
    // searched.
    if (st.err) continue;
    (void)walk(p, st.value, out, webps, temps);  // an error ends only this given path's walk
  }
  return out;
}

Result<std::string> CreateTempBeside(const std::string& dir, const std::string& base, mode_t mode) {
  // Shared by all threads of the process, so that no two calls try the same number.
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t n = ++counter;
    // The layout must stay in step with tempOwner, which reads the PID back. For base "a.png", PID
    // 42 and count 1 the name is ".a.png.kerno-42-1-R.tmp", with R below 1000000. The base is cut
    // to 128 bytes to leave room for the rest within usual name limits.
    std::string p = path::Join(dir, "." + base.substr(0, 128) + ".kerno-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(n) + "-" + std::to_string(Digest(std::to_string(n), ::time(nullptr)) % 1000000) +
                                        ".tmp");
    if (badName(p)) return {{}, badNameError("open", p)};
    // O_EXCL makes the check and the creation one step: an existing name, even a dangling link,
    // gives EEXIST instead of being opened. The descriptor is closed at once, so the caller
    // receives an empty file by name.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      ::close(fd);
      return {p, {}};
    }
    // Only a name already taken is worth another number; a missing folder or a refused permission
    // would fail the same way again.
    if (errno != EEXIST) return {{}, Error::Errno("open", p, errno)};
  }
  return {{}, Error::Errno("open", path::Join(dir, "." + base), EEXIST)};
}

namespace {
// ".BASE.kerno-PID-N-R.tmp": the PID of the process that made it, or 0.
long tempOwner(std::string_view name) {
  constexpr std::string_view kMark = ".kerno-", kEnd = ".tmp";
  if (name.size() < 2 || name[0] != '.' || name.size() <= kEnd.size() ||
      name.substr(name.size() - kEnd.size()) != kEnd) {
    return 0;
  }
  // Searches from the end because the base name may itself contain the mark; the last one is what
  // CreateTempBeside added.
  size_t at = name.rfind(kMark);
  if (at == std::string_view::npos || at == 0) return 0;
  // In ".a.png.kerno-42-1-7.tmp" the mark is at 6, so 6 characters are taken from position 13:
  // "42-1-7".
  std::string_view rest = name.substr(at + kMark.size(), name.size() - kEnd.size() - at - kMark.size());
  long pid = 0;
  int dashes = 0;
  for (char c : rest) {
    if (c == '-') {
      ++dashes;
    } else if (c < '0' || c > '9') {
      return 0;
    } else if (dashes == 0) {
      pid = pid * 10 + (c - '0');
      // Checked after each digit, so a long run of digits is refused before the number can
      // overflow a 64-bit long.
      if (pid > 1L << 30) return 0;
    }
  }
  // Exactly three dash-separated parts are accepted: "42-1-7" gives 42, while "42-1" gives 0.
  return dashes == 2 ? pid : 0;
}
}  // namespace

bool IsTempName(std::string_view name) { return tempOwner(name) > 0; }

// Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone proves it gone,
// so a process that may not be signalled (EPERM), or a later one that reuses the PID, keeps the
// file in place.
void RemoveStaleTemps(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    long pid = tempOwner(path::Base(p));
    if (pid <= 0 || pid == ::getpid()) continue;
    // Only when its maker is gone: a live kerno may be writing it right now.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    (void)::unlink(p.c_str());
  }
}

Error LinkNoReplace(const std::string& from, const std::string& to) {
  if (badName(from) || badName(to)) return badNameError("link", to);
  // Unlike rename, link fails with EEXIST when `to` exists, so a file already there is never
  // overwritten. Both names refer to the same file until the unlink below.
  if (::link(from.c_str(), to.c_str()) != 0) return Error::Errno("link", to, errno);
  (void)::unlink(from.c_str());  // a left-over temporary name is harmless
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  if (badName(from) || badName(to)) return badNameError("rename", to);
  // Replaces an existing `to` in one step, and fails with EXDEV when the two names are on
  // different file systems.
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::Errno("rename", to, errno);
  return {};
}

Error SyncDir(const std::string& dir) { return syncDirImpl(dir); }

Error SyncFile(const std::string& p) {
  if (badName(p)) return badNameError("sync", p);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open", p, errno);
  Fd guard(fd);
  if (::fsync(fd) != 0) return Error::Errno("sync", p, errno);
  return {};
}

Error SetAttributes(const std::string& p, uint32_t mode, uint32_t uid, uint32_t gid, int64_t mtimeNs) {
  if (badName(p)) return badNameError("chmod", p);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Error::Errno("stat", p, errno);
  // Ownership is changed only when it differs, and only as root or when the file already has the
  // wanted owner, which leaves just the group to change. Otherwise the present ownership stays and
  // no error is returned.
  if ((st.st_uid != uid || st.st_gid != gid) && (::geteuid() == 0 || st.st_uid == uid)) {
    if (::lchown(p.c_str(), uid, gid) != 0) return Error::Errno("chown", p, errno);
  }
  // Must follow the chown, which can clear the set-uid and set-gid bits.
  if (::chmod(p.c_str(), mode & 07777) != 0) return Error::Errno("chmod", p, errno);
  // Zero means the modification time is left as it is.
  if (mtimeNs != 0) return SetModTime(p, mtimeNs);
  return {};
}

// FNV-1a: each byte is xored in before the multiplication, which wraps modulo 2^64. The seed
// alters the starting value, so the same bytes digest differently under different seeds.
uint64_t Digest(std::string_view bytes, uint64_t seed) {
  uint64_t h = 1469598103934665603ULL ^ seed;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

Result<uint64_t> FileDigest(const std::string& p) {
  if (badName(p)) return {0, badNameError("open", p)};
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, Error::Errno("open", p, errno)};
  Fd guard(fd);
  // Starts from the digest of no bytes and repeats Digest's steps per byte, so the result equals
  // Digest over the whole content without holding the file in memory.
  uint64_t h = Digest("");
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return {0, Error::Errno("read", p, errno)};
    }
    if (r == 0) break;
    for (ssize_t i = 0; i < r; ++i) {
      h ^= static_cast<unsigned char>(buf[static_cast<size_t>(i)]);
      h *= 1099511628211ULL;
    }
  }
  return {h, {}};
}

Result<std::string> RealPath(const std::string& p) {
  if (badName(p)) return {{}, badNameError("realpath", p)};
  // Given a null buffer, realpath allocates the result itself, which is why it is copied and then
  // freed.
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return {{}, Error::Errno("realpath", p, errno)};
  std::string out(r);
  std::free(r);
  return {out, {}};
}

// Folders are listed along with files, in the order the system returns them. A folder that cannot
// be opened gives an empty list, the same as an empty one.
std::vector<std::string> ListFileNames(const std::string& dir) {
  std::vector<std::string> names;
  if (badName(dir)) return names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

FolderList ListFolders(const std::string& path) {
  FolderList out;
  if (badName(path)) {
    out.errnum = EINVAL;
    out.err = badNameError("open", path);
    return out;
  }
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    out.errnum = errno;
    out.err = Error::Errno("open", path, out.errnum);
    return out;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // d_type saves a stat per entry on file systems that fill it in.
    if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    if (e->d_type != DT_DIR) {
      struct stat st {};
      // Flags of 0 follow links, so a link to a folder is kept, while a dangling link or a link to
      // a file is passed over.
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
        // The failed stat set errno, which the check after the loop would otherwise take for a
        // readdir failure.
        errno = 0;
        continue;
      }
    }
    out.names.emplace_back(e->d_name);
  }
  if (errno != 0) {
    out.errnum = errno;
    out.err = Error::Errno("readdir", path, out.errnum);
    // A listing that broke off is returned as an error with no names, never as a partial list.
    out.names.clear();
  }
  ::closedir(d);
  std::sort(out.names.begin(), out.names.end());
  return out;
}

}  // namespace util
