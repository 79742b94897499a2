// Compression recipes.
#include "img/compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "img/detect.h"
#include "img/exec.h"
#include "img/png_meta.h"
#include "util/fs.h"
#include "util/path.h"

namespace img {
namespace {

bool contains(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

// Forgiven messages forgive chatter, never failure: only a program that exited
// with 0 may have its standard-error text pass. The text includes file paths,
// so a folder named "bytes" must not turn a failed encoder into a success.
util::Result<std::string> forgiveChatter(ToolRun run, std::initializer_list<std::string_view> needles) {
  if (!run.error.Ok() && run.exitCode == 0) {
    for (auto n : needles) {
      if (contains(run.error.Message(), n)) {
        run.error = {};
        return {std::move(run.err), {}};
      }
    }
  }
  return AsResult(std::move(run));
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
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string p = util::path::Join(dir, "." + base + ".kerno-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(++counter) + "-" + std::to_string(rng() % 1000000) +
                                                ".tmp");
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(p);
        return {};
      }
      if (errno != EEXIST) return util::Error::Errno("open", p, errno);
    }
    return util::Error::Errno("open", util::path::Join(dir, "." + base), EEXIST);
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

// Writes `bytes` as the file `output` in one step: a full new file replaces
// the old one only once it is completely written.
util::Error replaceFile(const std::string& output, std::string_view bytes) {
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

}  // namespace

util::Result<std::string> Pngquant(const std::string& input, const std::string& output) {
  return Execute("pngquant-mod", {input, "--output=" + output, "--quality=10-98", "-f"});
}

util::Result<std::string> Advpng(const std::string& path) { return Execute("advpng", {"-z", "-3", path}); }

util::Result<std::string> Advdef(const std::string& path) { return Execute("advdef", {"-z", "-3", path}); }

util::Result<std::string> CompressPng(const std::string& input, const std::string& output) {
  // Read before the quantiser runs: in place it overwrites the very file whose
  // chunks decide the recompressor.
  auto original = util::ReadFile(input);
  if (!original.err.Ok()) return {std::string(), original.err};
  ToolRun quantised = RunTool("pngquant-mod", {input, "--output=" + output, "--quality=10-98", "-f"});
  // 99: the quality could not be met and nothing was written; the lossless
  // pass then works on the image as it is.
  if (quantised.exitCode == 99 && contains(quantised.error.Message(), "status 99")) {
    if (output != input) {
      if (auto err = util::WriteFile(output, original.value, 0600); !err.Ok()) return {std::string(), err};
    }
  } else if (!quantised.error.Ok()) {
    return AsResult(std::move(quantised));
  }
  if (PNGExistColorProfile(original.value)) return Advdef(output);
  return Advpng(output);
}

util::Result<std::string> Cjpeg(const std::string& input, const std::string& output) {
  auto res = Execute("cjpeg-mod", {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", input});
  if (!res.err.Ok()) return res;
  if (auto err = replaceFile(output, res.value); !err.Ok()) return {std::move(res.value), err};
  return res;
}

util::Result<std::string> Gifsicle(const std::string& input, const std::string& output) {
  return forgiveChatter(RunTool("gifsicle", {"-O5", "--lossy=30", "-o", output, input}),
                        {"too many colors", "huge GIF, conserving memory"});
}

util::Result<std::string> CompressWebp(const std::string& input, const std::string& output, bool lossless) {
  const std::string format = DetectFileFormat(input);
  std::string program;
  std::vector<std::string> args;
  if (format == "gif") {
    program = "gif2webp";
    if (!lossless) args.push_back("-lossy");
  } else if (format == "jpg" || format == "png") {
    program = "cwebp";
    if (lossless) args.push_back("-lossless");
  } else {
    return {std::string(), util::Error::New("unsupported format for webp compressions")};
  }
  args.insert(args.end(), {"-o", output, "--", input});
  // The encoders report the written size ("... bytes") on standard error.
  return forgiveChatter(RunTool(program, args), {"bytes"});
}

}  // namespace img
