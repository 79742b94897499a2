// File helpers.
#include "platform/fs.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/fs_names.h"
#include "util/log.h"
#include "util/path.h"
#include "util/strings.h"

namespace util {
namespace {

// Below glibc's bound for large blocks (set in KeepHeapSmall): the buffer of a
// copy or digest comes from the heap, not from fresh pages each time.
constexpr size_t kCopyBlock = 128 * 1024;

// A NUL cuts a name short at the system call: "/etc/passwd\0.jpg" would pass
// the extension check and open /etc/passwd. Such a name is never a file here.
bool badName(const std::string& p) { return p.find('\0') != std::string::npos; }
util::Error badNameError(std::string_view op, const std::string& p) { return Error::Errno(op, p, EINVAL); }

FileInfo fromStat(const struct stat& st) {
  FileInfo fi;
  fi.size = static_cast<int64_t>(st.st_size);
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isSymlink = S_ISLNK(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.mode = static_cast<uint32_t>(st.st_mode & 07777);
  fi.uid = static_cast<uint32_t>(st.st_uid);
  fi.gid = static_cast<uint32_t>(st.st_gid);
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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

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
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(mtimeNs / 1000000000LL);
  ts[1].tv_nsec = static_cast<long>(mtimeNs % 1000000000LL);
}

// Opens a file to read it: without waiting (a named pipe would block the open
// until a writer comes), and only a regular file, then in blocking mode again.
// -1 with errno set (EISDIR for a folder, EINVAL for anything else that is
// not a regular file).
int openRegular(const std::string& p, int extraFlags = 0) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags);
  if (fd < 0) return -1;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  else if (int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Reads at most `limit` bytes of the file.
Result<std::string> readUpTo(const std::string& p, size_t limit) {
  if (badName(p)) return {{}, badNameError("open", p)};
  int fd = openRegular(p);
  // A folder fails where reading it would (as on Windows).
  if (fd < 0) return {{}, Error::Errno(errno == EISDIR ? "read" : "open", p, errno)};
  Fd guard(fd);
  std::string data;
  char buf[65536];
  while (data.size() < limit) {
    size_t want = std::min(sizeof buf, limit - data.size());
    ssize_t r = ::read(fd, buf, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {{}, Error::Errno("read", p, errno)};
    }
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  return {std::move(data), {}};
}

Error syncDirImpl(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open", dir, errno);
  Fd guard(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return Error::Errno("sync", dir, errno);
  return {};
}

// Puts a walk's finds in byte order of their paths with each path once; of a
// path found twice the later find stands.
void sortFound(FoundImages& found) {
  auto& files = found.files;
  const auto before = [&](const FoundImages::File& x, const FoundImages::File& y) {
    return found.Path(x) < found.Path(y);
  };
  // One given folder comes out of the walk in order already.
  bool ordered = true;
  for (size_t i = 1; i < files.size() && ordered; ++i) ordered = before(files[i - 1], files[i]);
  if (ordered) return;
  std::stable_sort(files.begin(), files.end(), before);
  size_t kept = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i + 1 < files.size() && found.Path(files[i]) == found.Path(files[i + 1])) continue;
    files[kept++] = files[i];
  }
  files.shrink(kept);
}

// What the walk hands on: an image, a file named like an image with ".webp"
// appended, or a temporary file of ours.
enum class Found { Image, Webp, Temp };
using Visit = std::function<void(Found, const std::string& path, const struct stat* st)>;

// One entry of a folder being walked.
struct DirEntry {
  std::string name;
  bool isDir = false;
  unsigned char type = DT_UNKNOWN;
};

// Folders sort as if their name ended in "/": the walk then visits paths in
// the byte order of the whole path ("a/x.png" after "a.png" and "a-1.png").
bool entryBefore(const DirEntry& a, const DirEntry& b) {
  const size_t n = std::min(a.name.size(), b.name.size());
  if (int c = std::memcmp(a.name.data(), b.name.data(), n); c != 0) return c < 0;
  auto next = [n](const DirEntry& e) -> int {
    if (e.name.size() > n) return static_cast<unsigned char>(e.name[n]);
    return e.isDir ? '/' : -1;
  };
  return next(a) < next(b);
}

// Hands on one entry that is not a folder, by its name alone where the name
// says it is of no interest; `st` is its lstat when already known.
// Returns false when its information cannot be read.
bool visitFile(int dirFd, const std::string& path, std::string_view name, unsigned char type, const struct stat* st,
               const Visit& visit, bool extras) {
  struct stat own {};
  if (HasImageExtension(name)) {
    if (st == nullptr) {
      // Relative to the open folder: the kernel looks up one name, not the whole path.
      if (::fstatat(dirFd, std::string(name).c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return false;
      st = &own;
    }
    visit(Found::Image, path, st);
  } else if (extras && IsImageWebp(name)) {
    visit(Found::Webp, path, st);
  } else if (extras && IsTempName(name)) {
    if (st == nullptr && type == DT_UNKNOWN) {
      if (::fstatat(dirFd, std::string(name).c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return false;
      st = &own;
    }
    const bool regular = st != nullptr ? S_ISREG(st->st_mode) : type == DT_REG;
    if (regular) visit(Found::Temp, path, st);
  }
  return true;
}

// One line in the log for each thing the walk passes over.
void skipped(std::string_view op, const std::string& path, int errnum) {
  log::Warn("[include] skipped " + Error::Errno(op, path, errnum).Message());
}

// Walks the open folder `fd` (taken over) whose path is `path`; entries are
// appended to `path` and cut off again. What cannot be read (a folder that
// cannot be listed, an entry gone meanwhile, a path too long for a system
// call) is passed over with a line in the log, and the walk goes on.
void walkDir(int fd, std::string& path, const Visit& visit, bool extras) {
  Fd guard(fd);
  std::vector<DirEntry> entries;
  {
    // Reading through a duplicate lets the listing's buffer go before descending,
    // while `fd` stays open for the entries' relative calls.
    int listFd = ::dup(fd);
    DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (d == nullptr) {
      skipped("open", path, errno);
      if (listFd >= 0) ::close(listFd);
      return;
    }
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      entries.push_back(DirEntry{e->d_name, e->d_type == DT_DIR, e->d_type});
    }
    // What was listed before a failure is still walked.
    if (errno != 0) skipped("readdir", path, errno);
    ::closedir(d);
  }
  const size_t base = path.size();
  const bool needSep = !path.empty() && path.back() != '/';
  auto entryPath = [&](const std::string& name) {
    path.resize(base);
    if (needSep) path += '/';
    path += name;
    return path;
  };
  for (auto& e : entries) {
    if (e.type != DT_UNKNOWN) continue;
    // The file system does not say what the entry is.
    struct stat st {};
    if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      skipped("lstat", entryPath(e.name), errno);
      continue;
    }
    e.isDir = S_ISDIR(st.st_mode);
    e.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
  }
  std::sort(entries.begin(), entries.end(), entryBefore);
  for (const auto& e : entries) {
    entryPath(e.name);
    // A path past what a system call takes could not be opened again later.
    if (path.size() >= PATH_MAX) {
      skipped("open", path, ENAMETOOLONG);
      continue;
    }
    if (e.isDir) {
      int child = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        skipped("open", path, errno);
        continue;
      }
      walkDir(child, path, visit, extras);
    } else if (!visitFile(fd, path, e.name, e.type, nullptr, visit, extras)) {
      skipped("lstat", path, errno);
    }
  }
  path.resize(base);
}

// Walks one given path: the path itself first (kept as given), then a
// folder's entries by their cleaned paths.
void walkGiven(const std::string& given, const Visit& visit, bool extras) {
  if (badName(given)) return;
  struct stat st {};
  if (::lstat(given.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)visitFile(AT_FDCWD, given, path::Base(given), DT_UNKNOWN, &st, visit, extras);
    return;
  }
  int fd = ::open(given.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    skipped("open", given, errno);
    return;
  }
  std::string path = path::Clean(given);
  if (path == ".") path.clear();  // entries of the working folder are bare names
  walkDir(fd, path, visit, extras);
}

// The one maker of temporary files: ".BASE.kerno-PID-N-R.tmp" in the folder
// (`dirFd`, or the path `dir` when it is AT_FDCWD), new (never a name found
// there, link or not), open for writing. The name says which process made it,
// for the sweep of those a dead kerno left. Gives the descriptor and the name.
Result<std::pair<int, std::string>> openNewTemp(int dirFd, const std::string& dir, const std::string& base,
                                                mode_t mode) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t n = ++counter;
    std::string name = "." + base.substr(0, 128) + ".kerno-" + std::to_string(::getpid()) + "-" + std::to_string(n) +
                       "-" + std::to_string(Digest(std::to_string(n), ::time(nullptr)) % 1000000) + ".tmp";
    const std::string p = path::Join(dir, name);
    if (badName(p)) return {{-1, {}}, badNameError("open", p)};
    int fd = ::openat(dirFd, dirFd == AT_FDCWD ? p.c_str() : name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return {{fd, std::move(name)}, {}};
    if (errno != EEXIST) return {{-1, {}}, Error::Errno("open", p, errno)};
  }
  return {{-1, {}}, Error::Errno("open", path::Join(dir, "." + base), EEXIST)};
}

// A file created beside the destination; removed on destruction unless it was
// renamed into place.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates a new, unique file in `dir` with `mode` (before the umask).
  util::Error Create(const std::string& dir, const std::string& base, mode_t mode) {
    auto made = openNewTemp(AT_FDCWD, dir, base, mode);
    if (!made.err.Ok()) return made.err;
    fd_ = made.value.first;
    path_ = util::path::Join(dir, made.value.second);
    return {};
  }

  util::Error Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Error::Errno("write", path_, errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Flushes and closes the file and renames it to `dest`.
  util::Error CommitTo(const std::string& dest) {
    if (::fsync(fd_) != 0) return util::Error::Errno("sync", path_, errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return util::Error::Errno("close", path_, errno);
    if (::rename(path_.c_str(), dest.c_str()) != 0) return util::Error::Errno("rename", dest, errno);
    path_.clear();
    return {};
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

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

Error MkdirAll(const std::string& p, mode_t mode) {
  if (p.empty()) return Error::Errno("mkdir", p, ENOENT);
  if (badName(p)) return badNameError("mkdir", p);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Errno("mkdir", p, ENOTDIR);
  }
  std::string parent = path::Dir(p);
  if (parent != p && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::Errno("mkdir", p, err);
  }
  return {};
}

Error CopyFile(const std::string& source, const std::string& destination, const CopyOptions& opts) {
  if (badName(source)) return badNameError("open", source);
  if (badName(destination)) return badNameError("open", destination);
  int in = openRegular(source);
  if (in < 0) return Error::Errno("open", source, errno);
  Fd inGuard(in);
  if (opts.expectSource) {
    struct stat st {};
    if (::fstat(in, &st) != 0) return Error::Errno("stat", source, errno);
    const FileInfo fi = fromStat(st);
    const FileIdentity& id = *opts.expectSource;
    if (fi.dev != id.dev || fi.ino != id.ino || fi.size != id.size || fi.mtimeNs != id.mtimeNs) {
      return Error::New(source + " is another file now, or changed since");
    }
  }

  std::string dir = path::Dir(destination);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error e = MkdirAll(dir, 0777)) return e;
  }

  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, opts.createMode);
  if (out < 0) return Error::Errno("open", destination, errno);
  Fd outGuard(out);

  const auto buf = std::make_unique_for_overwrite<char[]>(kCopyBlock);
  for (;;) {
    ssize_t r = ::read(in, buf.get(), kCopyBlock);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("read", source, errno);
    }
    if (r == 0) break;
    if (Error e = writeAll(out, buf.get(), static_cast<size_t>(r), destination)) return e;
  }
  if (opts.mtimeNs != 0) {
    struct timespec ts[2];
    modTimeSpec(opts.mtimeNs, ts);
    (void)::futimens(out, ts);  // the time is a courtesy, never a reason to fail
  }
  if (opts.durable) {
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
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Errno("open", p, errno);
  Fd guard(fd);
  return writeAll(fd, bytes.data(), bytes.size(), p);
}

std::map<std::string, FileInfo> GrepImages(const std::vector<std::string>& paths, std::vector<std::string>* webps,
                                           std::vector<std::string>* temps) {
  std::map<std::string, FileInfo> out;
  const Visit visit = [&](Found kind, const std::string& p, const struct stat* st) {
    if (kind == Found::Image) out[p] = fromStat(*st);
    else if (kind == Found::Webp && webps) webps->push_back(p);
    else if (kind == Found::Temp && temps) temps->push_back(p);
  };
  for (const auto& p : paths) walkGiven(p, visit, webps != nullptr || temps != nullptr);
  return out;
}

FoundImages FindImages(const std::vector<std::string>& paths, std::vector<std::string>* webps,
                       std::vector<std::string>* temps) {
  FoundImages out;
  bool full = false;
  const Visit visit = [&](Found kind, const std::string& p, const struct stat* st) {
    if (kind == Found::Webp && webps) webps->push_back(p);
    if (kind == Found::Temp && temps) temps->push_back(p);
    if (kind != Found::Image) return;
    if (out.paths.size() + p.size() > UINT32_MAX) {
      full = true;  // beyond what the offsets hold; more than any real tree
      return;
    }
    FoundImages::File f;
    f.pathOffset = static_cast<uint32_t>(out.paths.size());
    f.pathLength = static_cast<uint32_t>(p.size());
    f.size = static_cast<int64_t>(st->st_size);
    f.dev = static_cast<uint64_t>(st->st_dev);
    f.ino = static_cast<uint64_t>(st->st_ino);
    f.isSymlink = S_ISLNK(st->st_mode);
    f.isRegular = S_ISREG(st->st_mode);
    out.AddPath(p);
    out.files.push_back(f);
  };
  for (const auto& p : paths) {
    if (!full) walkGiven(p, visit, webps != nullptr || temps != nullptr);
  }
  sortFound(out);
  return out;
}

Result<std::string> CreateTempBeside(const std::string& dir, const std::string& base, mode_t mode) {
  auto made = openNewTemp(AT_FDCWD, dir, base, mode);
  if (!made.err.Ok()) return {{}, std::move(made.err)};
  ::close(made.value.first);
  return {path::Join(dir, made.value.second), {}};
}

namespace {

// Whether the temporary file's maker is gone: a live kerno may be writing it right now.
bool isStaleTemp(std::string_view name) {
  const long pid = TempOwner(name);
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

void RemoveStaleTemps(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (isStaleTemp(path::Base(p))) (void)::unlink(p.c_str());
  }
}

Error LinkNoReplace(const std::string& from, const std::string& to) {
  if (badName(from) || badName(to)) return badNameError("link", to);
  if (::link(from.c_str(), to.c_str()) != 0) return Error::Errno("link", to, errno);
  (void)::unlink(from.c_str());  // a left-over temporary name is harmless
  return {};
}

namespace {

// The folder holding `path`, open, and the last name: the check and the change
// that follow look that one name up in that very folder.
struct Parent {
  Fd dir{-1};
  std::string name;
};

// Opens an absolute folder path one name at a time without following a link
// at any of them: the names given are canonical (links resolved when the image
// was looked at), so a link met now is one swapped in since, and the folder
// it leads to is not the one meant. -1 with errno (ELOOP, ENOTDIR, ...) else.
// With `anchor`, the walk passes through the anchor's folder (`dir` is it or
// lies below it) and finds it still that folder; ESTALE when it is another
// one now or `dir` is not below it.
int openFolderNoLinks(const std::string& dir, const FolderAnchor* anchor = nullptr) {
  if (dir.empty() || dir[0] != '/') return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string_view anchorPath;
  if (anchor) {
    anchorPath = anchor->path;
    while (anchorPath.size() > 1 && anchorPath.back() == '/') anchorPath.remove_suffix(1);
    const bool below = dir.compare(0, anchorPath.size(), anchorPath) == 0 &&
                       (dir.size() == anchorPath.size() || dir[anchorPath.size()] == '/' || anchorPath == "/");
    if (!below) {
      errno = ESTALE;
      return -1;
    }
  }
  Fd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) return -1;
  auto isAnchor = [&](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<uint64_t>(st.st_dev) == anchor->dev && static_cast<uint64_t>(st.st_ino) == anchor->ino;
  };
  if (anchor && anchorPath == "/" && !isAnchor(at.fd)) {
    errno = ESTALE;
    return -1;
  }
  size_t i = 1;
  while (i < dir.size()) {
    size_t end = dir.find('/', i);
    if (end == std::string::npos) end = dir.size();
    if (end > i) {
      const std::string name = dir.substr(i, end - i);
      const int next = ::openat(at.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return -1;
      ::close(at.fd);
      at.fd = next;
      if (anchor && end == anchorPath.size() && !isAnchor(at.fd)) {
        errno = ESTALE;
        return -1;
      }
    }
    i = end + 1;
  }
  const int out = at.fd;
  at.fd = -1;
  return out;
}

// The error of a folder open that failed: a folder on the way replaced is said in words.
Error folderOpenError(const std::string& path, const std::string& dir, int err, bool* changed) {
  if (err == ESTALE) {
    if (changed) *changed = true;
    return ErrorFolderReplaced;
  }
  if (err == ELOOP || err == ENOTDIR) {
    if (changed) *changed = true;
    return Error::New(path + " is in another folder now: a folder on its way was replaced");
  }
  return Error::Errno("open", dir, err);
}

Error openParent(const std::string& path, std::string_view op, Parent& out, bool* changed = nullptr,
                 const FolderAnchor* anchor = nullptr) {
  if (badName(path)) return badNameError(op, path);
  out.name = path::Base(path);
  if (out.name.empty() || out.name == "." || out.name == ".." || out.name == "/") return Error::Errno(op, path, EINVAL);
  out.dir.fd = openFolderNoLinks(path::Dir(path), anchor);
  if (out.dir.fd < 0) return folderOpenError(path, path::Dir(path), errno, changed);
  return {};
}

// Renames without replacing anything (EEXIST when the name is taken); on a file
// system without RENAME_NOREPLACE, a second name and then the first one goes.
int renameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to) {
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(fromDir, from, toDir, to, 0) != 0) return -1;
  (void)::unlinkat(fromDir, from, 0);
  return 0;
}

// Whether the name is still the recorded file; the error says what it is now.
Error checkSame(const Parent& at, const std::string& path, const FileIdentity& expected, bool* changed) {
  struct stat st {};
  if (::fstatat(at.dir.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT && changed) *changed = true;
    return Error::Errno("lstat", path, err);
  }
  if (IsSameFile(fromStat(st), expected)) return {};
  if (changed) *changed = true;
  const char* what = S_ISLNK(st.st_mode)  ? "a link now"
                     : !S_ISREG(st.st_mode) ? "not a regular file now"
                                            : "another file now, or changed since";
  return Error::New(path + " is " + what);
}

}  // namespace

Result<std::string> MakeFoldersBelow(const std::string& base, const std::string& below, const FolderAnchor* anchor) {
  if (badName(base)) return {{}, badNameError("open", base)};
  if (badName(below)) return {{}, badNameError("mkdir", below)};
  std::string at = base;
  Fd dir(openFolderNoLinks(at, anchor));
  if (dir.fd < 0) return {{}, folderOpenError(at, at, errno, nullptr)};
  for (const std::string& name : path::Elements(path::Flavor::Posix, below)) {
    at = path::JoinSlash(at, name);
    if (name == "..") return {{}, Error::Errno("mkdir", at, EINVAL)};
    if (::mkdirat(dir.fd, name.c_str(), 0777) != 0 && errno != EEXIST) return {{}, Error::Errno("mkdir", at, errno)};
    const int next = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return {{}, Error::New(at + " is a link, not a folder")};
      }
      if (err == ENOTDIR) return {{}, Error::New(at + " exists and is not a folder")};
      return {{}, Error::Errno("open", at, err)};
    }
    ::close(dir.fd);
    dir.fd = next;
  }
  return {at, {}};
}

void RemoveStaleTempsIn(const std::string& dir, const FolderAnchor* anchor) {
  if (badName(dir)) return;
  Fd folder(openFolderNoLinks(dir, anchor));
  if (folder.fd < 0) return;
  // The listing reads a second descriptor of the same open folder: closedir
  // closes what it was given.
  const int listing = ::dup(folder.fd);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (IsTempName(name) && isStaleTemp(name)) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) (void)::unlinkat(folder.fd, name.c_str(), 0);
}

namespace {

// A name beside `name` in the open folder that nothing holds: "NAME.SUFFIX-SECONDS[-N]".
// Not a temporary's name, so that nothing sweeps what is put there.
std::string freeNameIn(const Parent& at, const std::string& suffix) {
  // Short enough to leave room for the suffix within a name's 255 bytes.
  const std::string base = at.name.substr(0, 200) + "." + suffix + "-" + std::to_string(::time(nullptr));
  std::string name = base;
  struct stat st {};
  for (int n = 1; n < 1000 && ::fstatat(at.dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++n) {
    name = base + "-" + std::to_string(n);
  }
  return name;
}

// A file of the user's that a change displaced and could not put back: it
// goes beside its name as NAME.kept-SECONDS, never to where it would be
// deleted. The error says where it is.
Error keepBeside(int fromDir, const std::string& from, const Parent& at, const std::string& to) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string kept = freeNameIn(at, "kept");
    if (renameNoReplaceAt(fromDir, from.c_str(), at.dir.fd, kept.c_str()) == 0) {
      return Error::New(to + " changed meanwhile; the file found there is kept as " +
                        path::Join(path::Dir(to), kept));
    }
    if (errno != EEXIST) break;
  }
  return Error::Errno("keep the file found at", to, errno);
}

}  // namespace

Error RemoveIfSame(const std::string& path, const FileIdentity& expected, bool* changed) {
  Parent at;
  if (Error e = openParent(path, "remove", at, changed)) return e;
  if (Error e = checkSame(at, path, expected, changed)) return e;
  // Moved aside first and looked at there: a check and then an unlink by name
  // would delete a file saved under the name in between.
  std::string aside;
  for (int attempt = 0;; ++attempt) {
    aside = freeNameIn(at, "kerno-deleting");
    if (renameNoReplaceAt(at.dir.fd, at.name.c_str(), at.dir.fd, aside.c_str()) == 0) break;
    const int err = errno;
    if (err == EEXIST && attempt < 10) continue;  // the free name was taken meanwhile
    if (err == ENOENT && changed) *changed = true;
    return Error::Errno("remove", path, err);
  }
  struct stat st {};
  if (::fstatat(at.dir.fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IsSameFile(fromStat(st), expected)) {
    if (::unlinkat(at.dir.fd, aside.c_str(), 0) != 0) return Error::Errno("remove", path, errno);
    return {};
  }
  if (changed) *changed = true;
  if (renameNoReplaceAt(at.dir.fd, aside.c_str(), at.dir.fd, at.name.c_str()) != 0) {
    return keepBeside(at.dir.fd, aside, at, path);
  }
  return Error::New(path + " is another file now, or changed since");
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (badName(from) || badName(to)) return badNameError("rename", to);
  if (renameNoReplaceAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return Error::Errno("rename", to, errno);
  return {};
}

Error RenameAside(const std::string& path, const std::string& aside) {
  if (badName(aside)) return badNameError("rename", aside);
  if (path::Dir(path) != path::Dir(aside)) return Error::Errno("rename", aside, EXDEV);
  Parent at;
  if (Error e = openParent(path, "rename", at)) return e;
  const std::string asideName = path::Base(aside);
  if (renameNoReplaceAt(at.dir.fd, at.name.c_str(), at.dir.fd, asideName.c_str()) != 0) {
    return Error::Errno("rename", aside, errno);
  }
  return {};
}

namespace {

// `name` in the open folder `at` takes the file `from` (in `fromDir`) in place
// of the recorded file `expected`. The two swap in one step and what was
// displaced is looked at afterwards: a check before a plain rename would leave
// a moment in which a photo saved under the name meanwhile is written over.
// When the displaced file is not the recorded one they swap back, and `from`
// (holding kerno's file again) stays for the caller to delete. Where the
// file system cannot swap, the check comes first and a rename follows.
// *crossDevice: `from` is on another file system (nothing changed).
// `ours`: the identity of kerno's file at `from`. Whatever is at `from` when
// this fails is kerno's own file (the caller deletes it): a user's file that
// ends up there is moved beside the name instead.
Error replaceIn(int fromDir, const std::string& from, const FileIdentity& ours, const Parent& at,
                const std::string& to, const FileIdentity& expected, bool* changed, bool* crossDevice = nullptr) {
  auto failed = [&](int err) {
    if (err == EXDEV && crossDevice) *crossDevice = true;
    if (err == ENOENT && changed) *changed = true;
    return Error::Errno("rename", to, err);
  };
  if (::renameat2(fromDir, from.c_str(), at.dir.fd, at.name.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return failed(err);
    if (Error e = checkSame(at, to, expected, changed)) return e;
    if (::renameat(fromDir, from.c_str(), at.dir.fd, at.name.c_str()) != 0) return failed(errno);
    return {};
  }
  struct stat displaced {};
  if (::fstatat(fromDir, from.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0 &&
      IsSameFile(fromStat(displaced), expected)) {
    (void)::unlinkat(fromDir, from.c_str(), 0);  // the file that was compressed: its backup is kept
    return {};
  }
  if (changed) *changed = true;
  // Back again; the name may have changed once more meanwhile (moved away, or
  // another photo saved): what comes back to `from` is looked at as well.
  if (::renameat2(fromDir, from.c_str(), at.dir.fd, at.name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT && renameNoReplaceAt(fromDir, from.c_str(), at.dir.fd, at.name.c_str()) == 0) {
      return Error::New(to + " is another file now, or changed since");
    }
    return keepBeside(fromDir, from, at, to);
  }
  struct stat back {};
  if (::fstatat(fromDir, from.c_str(), &back, AT_SYMLINK_NOFOLLOW) != 0 || !IsSameFile(fromStat(back), ours)) {
    return keepBeside(fromDir, from, at, to);
  }
  return Error::New(to + " is another file now, or changed since");
}

// `name` in the open folder takes `tmp` (in the same folder); with `expected`
// only in place of that file, else nothing may be there (EEXIST).
Error renameIn(const Parent& at, const std::string& tmp, const FileIdentity& ours, const std::string& to,
               const FileIdentity* expected, bool* changed) {
  if (expected) return replaceIn(at.dir.fd, tmp, ours, at, to, *expected, changed);
  if (renameNoReplaceAt(at.dir.fd, tmp.c_str(), at.dir.fd, at.name.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST && changed) *changed = true;
    return Error::Errno("rename", to, err);
  }
  return {};
}

// The copy for MoveInto across file systems: a new file beside the name,
// never opened by name again, with the source's bytes, mode, owner and time.
Error copyInto(const std::string& from, const Parent& at, const std::string& to, const FileIdentity* expected,
               FileIdentity* placed, bool* changed) {
  int in = openRegular(from);
  if (in < 0) return Error::Errno("open", from, errno);
  Fd inGuard(in);
  struct stat src {};
  if (::fstat(in, &src) != 0) return Error::Errno("stat", from, errno);
  auto opened = openNewTemp(at.dir.fd, path::Dir(to), at.name, 0600);
  if (!opened.err.Ok()) return opened.err;
  const int out = opened.value.first;
  const std::string tmp = std::move(opened.value.second);
  Fd outGuard(out);
  auto drop = [&](Error e) {
    (void)::unlinkat(at.dir.fd, tmp.c_str(), 0);
    return e;
  };
  const auto buf = std::make_unique_for_overwrite<char[]>(kCopyBlock);
  for (;;) {
    ssize_t r = ::read(in, buf.get(), kCopyBlock);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return drop(Error::Errno("read", from, errno));
    if (r == 0) break;
    if (Error e = writeAll(out, buf.get(), static_cast<size_t>(r), to)) return drop(e);
  }
  if ((src.st_uid != ::geteuid() || src.st_gid != ::getegid()) && ::geteuid() == 0) {
    if (::fchown(out, src.st_uid, src.st_gid) != 0) return drop(Error::Errno("chown", to, errno));
  }
  if (::fchmod(out, src.st_mode & 07777) != 0) return drop(Error::Errno("chmod", to, errno));
  struct timespec ts[2];
  modTimeSpec(static_cast<int64_t>(src.st_mtim.tv_sec) * 1000000000LL + src.st_mtim.tv_nsec, ts);
  if (::futimens(out, ts) != 0) return drop(Error::Errno("chtimes", to, errno));
  if (::fsync(out) != 0) return drop(Error::Errno("sync", to, errno));
  struct stat made {};
  if (::fstat(out, &made) != 0) return drop(Error::Errno("stat", to, errno));
  if (expected) {
    if (Error e = checkSame(at, to, *expected, changed)) return drop(e);
  }
  if (Error e = renameIn(at, tmp, IdentityOf(fromStat(made)), to, expected, changed)) return drop(e);
  if (placed) *placed = IdentityOf(fromStat(made));
  (void)::unlink(from.c_str());
  return {};
}

}  // namespace

Error MoveInto(const std::string& from, const std::string& to, const FileIdentity* expected, FileIdentity* placed,
               bool* changed, const FolderAnchor* anchor) {
  if (badName(from)) return badNameError("rename", from);
  Parent at;
  if (Error e = openParent(to, "rename", at, changed, anchor)) return e;
  struct stat src {};
  if (::lstat(from.c_str(), &src) != 0) return Error::Errno("lstat", from, errno);
  if (expected) {
    // Checked first as well: a name that is plainly another file now is
    // left alone without a swap.
    if (Error e = checkSame(at, to, *expected, changed)) return e;
    bool crossDevice = false;
    Error e = replaceIn(AT_FDCWD, from, IdentityOf(fromStat(src)), at, to, *expected, changed, &crossDevice);
    if (e.Ok()) {
      if (placed) *placed = IdentityOf(fromStat(src));
      return {};
    }
    if (!crossDevice) return e;
    return copyInto(from, at, to, expected, placed, changed);
  }
  if (renameNoReplaceAt(AT_FDCWD, from.c_str(), at.dir.fd, at.name.c_str()) == 0) {
    if (placed) *placed = IdentityOf(fromStat(src));
    return {};
  }
  if (errno == EXDEV) return copyInto(from, at, to, expected, placed, changed);
  const int err = errno;
  if (err == EEXIST && changed) *changed = true;
  return Error::Errno("rename", to, err);
}

Error Rename(const std::string& from, const std::string& to) {
  if (badName(from) || badName(to)) return badNameError("rename", to);
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::Errno("rename", to, errno);
  return {};
}

Error RemoveFile(const std::string& p) {
  if (badName(p)) return badNameError("remove", p);
  if (std::remove(p.c_str()) != 0) return Error::Errno("remove", p, errno);
  return {};
}

Error SyncDir(const std::string& dir) { return syncDirImpl(dir); }

Error SyncFile(const std::string& p) {
  if (badName(p)) return badNameError("sync", p);
  int fd = openRegular(p, O_NOFOLLOW);
  if (fd < 0) return Error::Errno("open", p, errno);
  Fd guard(fd);
  if (::fsync(fd) != 0) return Error::Errno("sync", p, errno);
  return {};
}

Error SetAttributes(const std::string& p, uint32_t mode, uint32_t uid, uint32_t gid, int64_t mtimeNs) {
  if (badName(p)) return badNameError("chmod", p);
  // By the descriptor: a racing user who swaps a link in at `p` between two
  // calls by name would have the link's target changed.
  int fd = openRegular(p, O_NOFOLLOW);
  if (fd < 0) return Error::Errno("open", p, errno);
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::Errno("stat", p, errno);
  if ((st.st_uid != uid || st.st_gid != gid) && (::geteuid() == 0 || st.st_uid == uid)) {
    if (::fchown(fd, uid, gid) != 0) return Error::Errno("chown", p, errno);
  }
  if (::fchmod(fd, mode & 07777) != 0) return Error::Errno("chmod", p, errno);
  if (mtimeNs != 0) {
    struct timespec ts[2];
    modTimeSpec(mtimeNs, ts);
    if (::futimens(fd, ts) != 0) return Error::Errno("chtimes", p, errno);
  }
  return {};
}

std::string CacheNameOf(std::string_view key) { return Base64URL(key); }

Result<uint64_t> FileDigest(const std::string& p) {
  if (badName(p)) return {0, badNameError("open", p)};
  int fd = openRegular(p);
  if (fd < 0) return {0, Error::Errno("open", p, errno)};
  Fd guard(fd);
  uint64_t h = Digest("");
  const auto buf = std::make_unique_for_overwrite<char[]>(kCopyBlock);
  for (;;) {
    ssize_t r = ::read(fd, buf.get(), kCopyBlock);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {0, Error::Errno("read", p, errno)};
    }
    if (r == 0) break;
    h = DigestMore(h, std::string_view(buf.get(), static_cast<size_t>(r)));
  }
  return {h, {}};
}

std::string WorkingDir() {
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return {};
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return cwd;
}

Result<std::string> RealPath(const std::string& p) {
  if (badName(p)) return {{}, badNameError("realpath", p)};
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return {{}, Error::Errno("realpath", p, errno)};
  std::string out(r);
  std::free(r);
  return {out, {}};
}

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

// Writes `bytes` as the file `output` in one step: a full new file replaces
// the old one only once it is completely written.
Error ReplaceFileContents(const std::string& output, std::string_view bytes) {
  if (badName(output)) return badNameError("open", output);
  std::string dest = output;
  struct stat st {};
  bool exists = ::lstat(output.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    // Writing through a link must change the file it points to, not replace the link.
    char real[PATH_MAX];
    if (::realpath(output.c_str(), real) != nullptr) {
      dest = real;
      exists = ::stat(dest.c_str(), &st) == 0;
    } else {
      exists = false;
    }
  }
  TempFile tmp;
  if (auto err = tmp.Create(util::path::Dir(dest), util::path::Base(dest), 0666); !err.Ok()) return err;
  if (exists && S_ISREG(st.st_mode) && ::fchmod(tmp.fd(), st.st_mode & 07777) != 0) {
    return util::Error::Errno("chmod", dest, errno);
  }
  if (auto err = tmp.Write(bytes); !err.Ok()) return err;
  return tmp.CommitTo(dest);
}

uint32_t EffectiveUid() { return static_cast<uint32_t>(::geteuid()); }

int OpenReadOnly(const std::string& p, int& errnum) {
  if (badName(p)) {
    errnum = EINVAL;
    return -1;
  }
  int fd = openRegular(p);
  errnum = fd < 0 ? errno : 0;
  return fd;
}

int InfoOf(int fd, FileInfo& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  out = fromStat(st);
  return 0;
}

int64_t ReadAt(int fd, char* buf, size_t n, uint64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void CloseFile(int fd) {
  if (fd >= 0) ::close(fd);
}

std::FILE* OpenStream(const std::string& p) {
  if (badName(p)) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = openRegular(p);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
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
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
        errno = 0;
        continue;
      }
    }
    out.names.emplace_back(e->d_name);
  }
  if (errno != 0) {
    out.errnum = errno;
    out.err = Error::Errno("readdir", path, out.errnum);
    out.names.clear();
  }
  ::closedir(d);
  std::sort(out.names.begin(), out.names.end());
  return out;
}

}  // namespace util
