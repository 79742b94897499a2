// TaskImage: creation, output paths and backups.
#include "task/image_model.h"

#include <cstdio>

#include "cfg/cfg.h"
#include "task/errors.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/strings.h"

namespace task {
namespace {

std::atomic<int64_t> _uuid{0};

bool isWebp(const std::string& format) { return format == "webp_lossy" || format == "webp_lossless"; }

// Same folder by file identity: catches relative spellings, "..", symbolic
// links and other letter case on case-insensitive file systems.
bool sameFolder(const std::string& a, const std::string& b) {
  auto sa = util::Stat(a);
  auto sb = util::Stat(b);
  return !sa.err && !sb.err && sa.value.isDir && sa.value.dev == sb.value.dev && sa.value.ino == sb.value.ino;
}

}  // namespace

std::shared_ptr<TaskImage> NewTaskImage(std::string path, int64_t size) {
  int64_t n = _uuid.fetch_add(1) + 1;
  return std::make_shared<TaskImage>(std::to_string(n), std::move(path), size);
}

std::string CacheFileName(const std::string& path) { return util::Base64URL(path); }

std::string TaskImage::OutputPath() const {
  std::string base = Path;
  if (!option->OutputDir.empty()) base = util::path::JoinSlash(option->OutputDir, util::path::Base(Path));
  if (isWebp(option->Format)) base += ".webp";
  return base;
}

bool TaskImage::isReplacing() const {
  if (replacingDecision_ >= 0) return replacingDecision_ == 1;
  if (option->OutputDir.empty()) return true;
  std::string dir = util::path::Dir(Path);
  if (util::path::Clean(option->OutputDir) == dir) return true;
  return sameFolder(option->OutputDir, dir);
}

bool TaskImage::isReplacingWithDifferentFormat() const { return isReplacing() && isWebp(option->Format); }

std::string TaskImage::OriginalImagePath() const {
  if (originalOnlyInBackup && !backupPath.empty()) return backupPath;
  if (IsCompressed && isReplacing()) return backupPath;
  return Path;
}

std::string TaskImage::CompressedImagePath() const { return IsCompressed ? OutputPath() : std::string(); }

util::Error TaskImage::backup() {
  std::string dir = util::path::JoinSlash(conf::CFG.CacheDir, "backup");
  if (util::Error e = util::MkdirAll(dir, 0777)) return e;
  std::string file = util::path::JoinSlash(dir, CacheFileName(Path));
  util::CopyOptions opts;
  // The backup is the only copy of the image while it is compressed in place:
  // it must be on disk before any program may write over the image.
  opts.durable = true;
  if (auto st = util::Stat(Path); !st.err) opts.mtimeNs = st.value.mtimeNs;
  if (util::Error e = util::CopyFile(Path, file, opts)) return e;
  backupPath = file;
  return {};
}

util::Error TaskImage::unbackup() {
  if (backupPath.empty()) return errorNoBackup;
  util::CopyOptions opts;
  // The backup is deleted right after, so the image must be on disk first.
  opts.durable = true;
  if (auto st = util::Stat(backupPath); !st.err) opts.mtimeNs = st.value.mtimeNs;
  if (util::Error e = util::CopyFile(backupPath, Path, opts)) return e;
  util::Error delErr;
  if (std::remove(backupPath.c_str()) != 0) delErr = util::Error::Errno("remove", backupPath, errno);
  backupPath.clear();
  originalOnlyInBackup = false;
  if (isReplacingWithDifferentFormat()) (void)std::remove(OutputPath().c_str());  // a failure is ignored
  return delErr;
}

}  // namespace task
