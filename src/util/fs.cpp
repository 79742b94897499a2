// File helpers.
#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/path.h"
#include "util/strings.h"

namespace util {
namespace {

FileInfo fromStat(const struct stat& st) {
  FileInfo fi;
  fi.size = static_cast<int64_t>(st.st_size);
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isSymlink = S_ISLNK(st.st_mode);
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

// Reads at most `limit` bytes of the file.
Result<std::string> readUpTo(const std::string& p, size_t limit) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::Errno("open", p, errno)};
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

Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open", dir, errno);
  Fd guard(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return Error::Errno("sync", dir, errno);
  return {};
}

bool hasImageExtension(std::string_view path) {
  std::string base = path::Base(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = ToLower(std::string_view(base).substr(dot));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

// Returns false when the walk of the given path has to stop.
bool walk(const std::string& p, const FileInfo& info, std::map<std::string, FileInfo>& out) {
  if (!info.isDir) {
    if (hasImageExtension(p)) out[p] = info;
    return true;
  }
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  errno = 0;
  bool failed = false;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  if (errno != 0) failed = true;
  ::closedir(d);
  if (failed) return false;
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string child = path::Join(p, name);
    auto st = Lstat(child);
    if (st.err) return false;
    if (!walk(child, st.value, out)) return false;
  }
  return true;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, Error::Errno("stat", path, errno)};
  return {fromStat(st), {}};
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {{}, Error::Errno("lstat", path, errno)};
  return {fromStat(st), {}};
}

Error MkdirAll(const std::string& p, mode_t mode) {
  if (p.empty()) return Error::Errno("mkdir", p, ENOENT);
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
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::Errno("open", source, errno);
  Fd inGuard(in);

  std::string dir = path::Dir(destination);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error e = MkdirAll(dir, 0777)) return e;
  }

  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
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
  if (opts.mtimeNs != 0) {
    struct timespec ts[2];
    modTimeSpec(opts.mtimeNs, ts);
    (void)::futimens(out, ts);  // the time is a courtesy, never a reason to fail
  }
  if (opts.durable) {
    if (::fsync(out) != 0) return Error::Errno("sync", destination, errno);
    if (Error e = syncDir(dir)) return e;
  }
  return {};
}

Error SetModTime(const std::string& p, int64_t mtimeNs) {
  struct timespec ts[2];
  modTimeSpec(mtimeNs, ts);
  if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) return Error::Errno("chtimes", p, errno);
  return {};
}

Result<std::string> ReadFile(const std::string& p) { return readUpTo(p, SIZE_MAX); }

Result<std::string> ReadFilePrefix(const std::string& p, size_t n) { return readUpTo(p, n); }

Error WriteFile(const std::string& p, std::string_view bytes, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Errno("open", p, errno);
  Fd guard(fd);
  return writeAll(fd, bytes.data(), bytes.size(), p);
}

std::map<std::string, FileInfo> GrepImages(const std::vector<std::string>& paths) {
  std::map<std::string, FileInfo> out;
  for (const auto& p : paths) {
    auto st = Lstat(p);
    if (st.err) continue;
    (void)walk(p, st.value, out);  // an error ends only this given path's walk
  }
  return out;
}

FolderList ListFolders(const std::string& path) {
  FolderList out;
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
