// TaskImage: creation, output paths and backups.
#include "task/image_model.h"

#include <cerrno>
#include <cstdio>


#include "cfg/cfg.h"
#include "task/backup_journal.h"
#include "task/errors.h"
#include "task/record_pool.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/path.h"
#include "util/strings.h"

namespace task {
namespace {

std::atomic<int64_t> _uuid{0};

// Longest file name most file systems take.
constexpr size_t kNameMax = 255;

bool isWebp(const std::string& format) { return format == "webp_lossy" || format == "webp_lossless"; }

// Same folder by file identity: catches relative spellings, "..", symbolic
// links and other letter case on case-insensitive file systems.
bool sameFolder(const std::string& a, const std::string& b) {
  auto sa = util::Stat(a);
  auto sb = util::Stat(b);
  return !sa.err && !sb.err && sa.value.isDir && sa.value.dev == sb.value.dev && sa.value.ino == sb.value.ino;
}

// A private cache folder: 0700, and its new entry flushed so that the folder
// survives a crash together with the backups written into it.
util::Error makePrivateDir(const std::string& dir) {
  if (util::Stat(dir).err.Ok()) return {};
  if (util::Error e = util::MkdirAll(dir, 0700)) return e;
  (void)util::SyncDir(util::path::Dir(dir));
  return {};
}

}  // namespace

std::condition_variable_any TaskImage::idle_;

std::shared_ptr<TaskImage> NewTaskImage(std::string path, int64_t size) {
  int64_t n = _uuid.fetch_add(1) + 1;
  return std::allocate_shared<TaskImage>(RecordAllocator<TaskImage>{}, std::to_string(n), std::move(path), size);
}

std::string CacheFileName(const std::string& path) {
  std::string name = util::Base64URL(path);
  // ".meta" and ".kept-..." are added to backup names, so leave room for them.
  if (name.size() + 32 <= kNameMax) return name;
  // "~" is outside the base64 alphabet: a digest name never equals a base64 one.
  char buf[64];
  std::snprintf(buf, sizeof buf, "~%016llx%016llx", static_cast<unsigned long long>(util::Digest(path)),
                static_cast<unsigned long long>(util::Digest(path, 0x9e3779b97f4a7c15ULL)));
  return buf;
}

util::Error PrepareCacheDir(const std::string& dir) {
  if (dir.empty()) return util::Error::New("no cache folder: set HOME or XDG_STATE_HOME, or give -cacheDir");
  if (util::Lstat(dir).err) {
    if (util::Error e = util::MkdirAll(dir, 0700)) return e;
  }
  for (const std::string& d : {dir, util::path::JoinSlash(dir, "backup"), util::path::JoinSlash(dir, "thumbnail")}) {
    auto st = util::Lstat(d);
    if (st.err) {
      if (d == dir) return st.err;
      continue;  // made on first use
    }
    const std::string what = "cache folder " + d;
    if (st.value.isSymlink) return util::Error::New(what + " is a symbolic link; give a real folder");
    if (!st.value.isDir) return util::Error::New(what + " is not a folder");
    if (st.value.uid != util::EffectiveUid()) {
      return util::Error::New(what + " belongs to another user");
    }
    if (st.value.mode & 022) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%04o", st.value.mode);
      return util::Error::New(what + " is writable by others (mode " + mode + "); make it private (chmod 700)");
    }
  }
  return {};
}

std::string BackupDir() { return util::path::JoinSlash(conf::CFG.CacheDir, "backup"); }
std::string ThumbnailDir() { return util::path::JoinSlash(conf::CFG.CacheDir, "thumbnail"); }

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
  if (IsCompressed && isReplacing()) return backupPath;
  return Path;
}

std::string TaskImage::CompressedImagePath() const { return IsCompressed ? OutputPath() : std::string(); }

util::Error TaskImage::backup() {
  const std::string dir = BackupDir();
  if (util::Error e = makePrivateDir(dir)) return e;
  const std::string file = util::path::JoinSlash(dir, CacheFileName(Path));
  if (util::Lstat(file).err.Ok()) {
    // Only our own identical copy (an earlier run stopped by an unknown format)
    // may go; any other file of that name may be someone's only original.
    if (backupPath != file || originalOnlyInBackup || IsCompressed) {
      return util::Error::New("backup " + file + " exists and is kept");
    }
    DeleteBackup(file);
    backupPath.clear();
  }
  auto st = util::Stat(Path);
  if (st.err) return st.err;
  auto tmp = util::CreateTempBeside(dir, CacheFileName(Path).substr(0, 32), 0600);
  if (tmp.err) return tmp.err;
  util::CopyOptions opts;
  opts.mtimeNs = st.value.mtimeNs;
  opts.createMode = 0600;
  // The backup is the only copy of the image while it is compressed in place:
  // it must be on disk, under its final name, before any program may write.
  util::Error e = util::CopyFile(Path, tmp.value, opts);
  if (e.Ok()) e = util::SyncFile(tmp.value);
  if (e.Ok()) e = util::LinkNoReplace(tmp.value, file);
  if (e.Ok()) e = util::SyncDir(dir);
  if (!e.Ok()) {
    (void)util::RemoveFile(tmp.value);
    return e;
  }
  backupPath = file;
  return {};
}

util::Error TaskImage::unbackup() {
  if (backupPath.empty()) return errorNoBackup;
  return putBack(isReplacingWithDifferentFormat());
}

util::Error TaskImage::putBack(bool webp) {
  // A WebP conversion deleted the image: it comes back as a new file, never
  // over one that appeared since. Otherwise the file the result replaced
  // (through a link, its target) is replaced again, in one rename.
  std::string target = Path;
  if (!webp) {
    if (auto real = util::RealPath(Path); real.err.Ok()) target = real.value;
  }
  const std::string dir = util::path::Dir(target);
  auto tmp = util::CreateTempBeside(dir, util::path::Base(target), 0600);
  if (tmp.err) return tmp.err;
  util::CopyOptions opts;
  opts.createMode = 0600;
  util::Error e = util::CopyFile(backupPath, tmp.value, opts);
  const FileStamp& original = stamps().original;
  if (e.Ok() && original.mode != 0) {
    e = util::SetAttributes(tmp.value, original.mode, original.uid, original.gid, original.mtimeNs);
  } else if (e.Ok()) {
    if (auto st = util::Stat(backupPath); st.err.Ok()) (void)util::SetModTime(tmp.value, st.value.mtimeNs);
  }
  if (e.Ok()) e = util::SyncFile(tmp.value);
  if (e.Ok()) e = webp ? util::LinkNoReplace(tmp.value, target) : util::Rename(tmp.value, target);
  if (e.Ok()) e = util::SyncDir(dir);
  if (!e.Ok()) {
    (void)util::RemoveFile(tmp.value);
    return e;
  }
  if (webp) {
    const std::string out = OutputPath();
    auto st = util::Lstat(out);
    const FileStamp& result = stamps().result;
    if (st.err.Ok() && st.value.dev == result.dev && st.value.ino == result.ino && st.value.size == result.size) {
      (void)util::RemoveFile(out);
    } else if (st.err.Ok()) {
      util::log::Warn("[task] restore leaves " + out + ": not the file kerno wrote");
    }
  }
  dropBackup();
  return {};
}

void TaskImage::dropBackup() {
  DeleteBackup(backupPath);
  backupPath.clear();
  originalOnlyInBackup = false;
}

void TaskImage::TakeBack(const std::string& backup, const std::string& format, int64_t compressedSize,
                         const FileStamp& original, const FileStamp& result) {
  std::scoped_lock lock(mu_);
  option = std::make_shared<Option>(Option{"", format});
  backupPath = backup;
  IsCompressed = true;
  CompressedSize = compressedSize;
  replacingDecision_ = 1;
  stamps().original = original;
  stamps().result = result;
  if (auto st = util::Lstat(OutputPath()); st.err.Ok()) {
    stamps().result.dev = st.value.dev;
    stamps().result.ino = st.value.ino;
  }
}

}  // namespace task
