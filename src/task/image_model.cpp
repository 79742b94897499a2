// TaskImage: creation, output paths and backups.
#include "task/image_model.h"

#include <cerrno>
#include <cstdio>
#include <ctime>


#include "cfg/cfg.h"
#include "task/backup_journal.h"
#include "task/errors.h"
#include "task/record_pool.h"
#include "platform/fs.h"
#include "platform/fs_names.h"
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

}  // namespace

// A private cache folder: 0700, and its new entry flushed so that the folder
// survives a crash together with the backups written into it.
util::Error MakePrivateDir(const std::string& dir) {
  if (util::Stat(dir).err.Ok()) return {};
  if (util::Error e = util::MkdirAll(dir, 0700)) return e;
  (void)util::SyncDir(util::path::Dir(dir));
  return {};
}

std::condition_variable_any TaskImage::idle_;

namespace {
std::function<void(const char*)>& fileWorkHook() {
  static std::function<void(const char*)> hook;
  return hook;
}
}  // namespace

void SetFileWorkHookForTesting(std::function<void(const char*)> hook) { fileWorkHook() = std::move(hook); }

void RunFileWorkHook(const char* stage) {
  if (const auto& hook = fileWorkHook()) hook(stage);
}

std::string NextImageID() { return std::to_string(_uuid.fetch_add(1) + 1); }

std::shared_ptr<TaskImage> NewUnnumberedTaskImage(std::string path, int64_t size) {
  return std::allocate_shared<TaskImage>(RecordAllocator<TaskImage>{}, std::string(), std::move(path), size);
}

std::shared_ptr<TaskImage> NewTaskImage(std::string path, int64_t size) {
  auto image = NewUnnumberedTaskImage(std::move(path), size);
  image->ID = NextImageID();
  return image;
}

std::string CanonicalNamer::operator()(const std::string& path) {
  const std::string abs = util::Absolute(path);
  std::string dir = util::path::Dir(abs);
  if (!known_ || dir != dir_) {
    auto real = util::RealPath(dir);
    dir_ = std::move(dir);
    known_ = true;
    ok_ = real.err.Ok();
    resolved_ = std::move(real.value);
  }
  return ok_ ? util::path::Join(resolved_, util::path::Base(abs)) : abs;
}

std::string CanonicalName(const std::string& path) { return CanonicalNamer()(path); }

uint64_t PlaceDigester::operator()(std::string_view p, bool isLink) {
  if (isLink) {
    auto r = util::RealPath(std::string(p));
    return r.err ? 0 : util::Digest(r.value) | 1;  // 0 means "unknown"
  }
  size_t cut = p.size();
  while (cut > 0 && !util::path::IsSeparator(util::path::kNative, p[cut - 1])) --cut;
  const std::string_view rawDir = p.substr(0, cut);
  if (!known_ || rawDir != dir_) {
    dir_.assign(rawDir);
    known_ = true;
    dirDigest_ = 0;
    if (auto r = util::RealPath(util::path::Dir(p)); r.err.Ok()) {
      std::string prefix = r.value;
      if (prefix.empty() || !util::path::IsSeparator(util::path::kNative, prefix.back())) {
        prefix += util::path::Separator(util::path::kNative);
      }
      dirDigest_ = util::Digest(prefix);
    }
  }
  if (dirDigest_ == 0) return 0;
  // The part after the last separator is the file's name, except in odd
  // spellings (none, or one at the end) that Base sorts out.
  if (cut == 0 || cut == p.size()) return util::DigestMore(dirDigest_, util::path::Base(p)) | 1;
  return util::DigestMore(dirDigest_, p.substr(cut)) | 1;
}

bool IsAddedPlace(const std::string& path, const std::string& resolved, uint64_t digest) {
  if ((util::Digest(resolved) | 1) == digest) return true;
  // A file added by a name spelled in another case than on disk was digested
  // with that spelling; the folder's answer is asked again for it.
  if (util::path::kNative != util::path::Flavor::Windows) return false;
  auto st = util::Lstat(path);
  return st.err.Ok() && !st.value.isSymlink && PlaceDigester()(path, false) == digest;
}

std::string KeptName(const std::string& path) {
  const std::string base = path + ".kept-" + std::to_string(std::time(nullptr));
  std::string name = base;
  for (int n = 1; n < 1000 && util::Lstat(name).err.Ok(); ++n) name = base + "-" + std::to_string(n);
  return name;
}

util::Error ChangedError(const std::string& path, const util::Error& why) {
  return util::Error::New(util::path::Base(path) + " changed since it was compressed; the original is kept in the cache (" +
                          why.Message() + ")");
}

std::string CacheFileName(const std::string& path) {
  std::string name = util::CacheNameOf(path);
  // ".meta" and ".kept-..." are added to backup names, so leave room for them.
  if (name.size() + 32 <= kNameMax) return name;
  // "~" is outside the base64 and base32 alphabets: a digest name never equals
  // an encoded one. Its hex digits are in lower case, one name under any case.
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

std::string OutputPartFor(const Option& option, const std::string& path, uint32_t treeStart) {
  std::string part = option.KeepTree && treeStart > 0 && treeStart < path.size() ? path.substr(treeStart)
                                                                                   : util::path::Base(path);
  if (isWebp(option.Format)) part += ".webp";
  return part;
}

std::string OutputPathFor(const Option& option, const std::string& path, uint32_t treeStart) {
  if (option.OutputDir.empty()) return isWebp(option.Format) ? path + ".webp" : path;
  return util::path::JoinSlash(option.OutputDir, OutputPartFor(option, path, treeStart));
}

void ResolveOutputDir(Option& option) {
  if (option.OutputDir.empty()) return;
  std::string dir = conf::ExpandHome(option.OutputDir);
  if (dir.empty()) dir = option.OutputDir;  // no home folder: "~..." stays, and is no full path
  if (!util::path::IsAbs(util::path::kNative, dir)) {
    option.outProblem = "output folder " + option.OutputDir + " is not a full path";
    return;
  }
  option.OutputDir = dir;
  auto real = util::RealPath(dir);
  if (real.err) return;
  auto st = util::Lstat(real.value);
  if (st.err || !st.value.isDir) return;
  option.OutputDir = real.value;
  option.outResolved = true;
  option.outDev = st.value.dev;
  option.outIno = st.value.ino;
}

bool ReplacesImage(const Option& option, const std::string& path, uint32_t treeStart) {
  if (option.OutputDir.empty()) return true;
  const std::string dir = util::path::Dir(path);
  const std::string below = util::path::Dir(OutputPartFor(option, path, treeStart));
  if (option.outResolved) {
    // Judged against the folder found when the run was asked for, never
    // against what its name leads to now: a link swapped in while images
    // wait (to their own folder, say) must not turn the run into one over them.
    auto own = util::RealPath(dir);
    if (own.err) return false;
    if (below != ".") return util::path::Join(option.OutputDir, below) == own.value;
    auto st = util::Lstat(own.value);
    return st.err.Ok() && st.value.dev == option.outDev && st.value.ino == option.outIno &&
           own.value == option.OutputDir;
  }
  if (below == ".") {
    // Spellings that differ by "." and doubled separators name one folder;
    // one with ".." is asked of the folders themselves: "OUT/link/.." is
    // wherever the link leads, not OUT.
    if (!util::path::HasDotDot(util::path::kNative, option.OutputDir) && util::path::Clean(option.OutputDir) == dir) return true;
    return sameFolder(option.OutputDir, dir);
  }
  // Below the output folder nothing is followed: a link planted there that
  // leads to the image's own folder must not turn the run into one over the
  // image (the write then refuses the link).
  auto out = util::RealPath(option.OutputDir);
  auto own = util::RealPath(dir);
  return out.err.Ok() && own.err.Ok() && util::path::Join(out.value, below) == own.value;
}

std::string TaskImage::OutputPath() const { return OutputPathFor(*option, Path, treeStart); }

bool TaskImage::isReplacing() const {
  if (replacingDecision_ >= 0) return replacingDecision_ == 1;
  return ReplacesImage(*option, Path, treeStart);
}

bool TaskImage::isReplacingWithDifferentFormat() const { return isReplacing() && isWebp(option->Format); }

std::string TaskImage::OriginalImagePath() const {
  if (IsCompressed && isReplacing()) return backupPath;
  return Path;
}

std::string TaskImage::CompressedImagePath() const {
  if (!IsCompressed) return {};
  // Where the result was written, not its name resolved anew.
  if (stamps_ && !stamps_->resultPath.empty()) return stamps_->resultPath;
  return OutputPath();
}

std::pair<uint64_t, uint64_t> TaskImage::CompressedFileNumber() const {
  if (!IsCompressed || !stamps_) return {0, 0};
  return {stamps_->result.dev, stamps_->result.ino};
}

namespace {
// Whether the file at `path`, while it is `expected`, has the bytes of `copy`.
bool holdsSameBytes(const std::string& path, const util::FileIdentity& expected, const std::string& copy) {
  auto now = util::Stat(path);
  if (now.err || !util::IsSameFile(now.value, expected)) return false;
  auto a = util::ReadFile(path), b = util::ReadFile(copy);
  if (a.err || b.err || a.value != b.value) return false;
  now = util::Stat(path);
  return now.err.Ok() && util::IsSameFile(now.value, expected);
}
}  // namespace

util::Error TaskImage::backup(const Paths& paths, std::unique_lock<std::mutex>& lk, const util::FileIdentity* expect) {
  const std::string dir = paths.BackupDir();
  if (util::Error e = MakePrivateDir(dir)) return e;
  const std::string key = CacheFileName(CanonicalName(Path));
  const std::string file = util::path::JoinSlash(dir, key);
  if (util::Lstat(file).err.Ok()) {
    // Only our own identical copy (an earlier run stopped by an unknown format)
    // may go; any other file of that name may be someone's only original.
    lk.lock();
    const bool ours = backupPath == file && !originalOnlyInBackup && !IsCompressed;
    const bool keptOfThis = backupPath == file && originalOnlyInBackup && !IsCompressed;
    if (ours) backupPath.clear();
    lk.unlock();
    if (keptOfThis && expect && holdsSameBytes(Path, *expect, file)) {
      // Kept when this image changed during a compression, and the image is
      // back as it was: the copy is its backup again, and nothing is deleted.
      lk.lock();
      originalOnlyInBackup = false;
      lk.unlock();
      return {};
    }
    if (!ours) return util::Error::New("backup " + file + " exists and is kept");
    DeleteBackup(file);
  }
  auto st = util::Stat(Path);
  if (st.err) return st.err;
  auto tmp = util::CreateTempBeside(dir, key.substr(0, 32), 0600);
  if (tmp.err) return tmp.err;
  util::CopyOptions opts;
  opts.mtimeNs = st.value.mtimeNs;
  opts.createMode = 0600;
  const util::FileIdentity seen = util::IdentityOf(st.value);
  opts.expectSource = expect ? expect : &seen;
  // The backup is the only copy of the image while it is compressed in place:
  // it must be on disk, under its final name, before any program may write.
  util::Error e = util::CopyFile(Path, tmp.value, opts);
  if (e.Ok()) e = util::SyncFile(tmp.value);
  if (e.Ok()) e = util::LinkNoReplace(tmp.value, file);
  if (e.Ok()) {
    // Not known to be on disk: no program may write over the image yet, and
    // this copy must not block the next attempt as "a backup that exists".
    if (util::Error synced = util::SyncDir(dir)) {
      DeleteBackup(file);
      return synced;
    }
  }
  if (!e.Ok()) {
    (void)util::RemoveFile(tmp.value);
    return e;
  }
  lk.lock();
  backupPath = file;
  lk.unlock();
  return {};
}

util::Error TaskImage::unbackup(const Paths& paths, bool keepChanged) {
  if (backupPath.empty()) return errorNoBackup;
  if (util::Error e = putBack(paths, Path, backupPath, stamps(), isReplacingWithDifferentFormat(), keepChanged)) {
    return e;
  }
  dropBackup();
  return {};
}

util::Error TaskImage::putBack(const Paths& paths, const std::string& path, const std::string& backup,
                               const Stamps& st, bool webp, bool keepChanged) {
  const util::FileIdentity result{st.result.dev, st.result.ino, st.result.size, st.result.mtimeNs};
  // The original goes back where the result was written, a name recorded at
  // compression time and never resolved again: a link planted at Path since
  // leads nowhere. A WebP conversion deleted the image: it comes back beside
  // its ".webp" (in the folder recorded with it) as a new file, never over
  // one that appeared since.
  const std::string target =
      webp ? util::path::Join(util::path::Dir(st.resultPath), util::path::Base(path)) : st.resultPath;
  if (target.empty()) return util::Error::New("restore " + path + ": no record of where the result was written");
  const std::string dir = util::path::Dir(target);
  // The ".webp" goes only while it is the very file kerno wrote.
  auto dropWebp = [&] {
    bool changed = false;
    if (util::Error gone = util::RemoveIfSame(st.resultPath, result, &changed)) {
      util::log::Warn("[task] restore leaves " + st.resultPath + ": " +
                      (changed ? std::string("not the file kerno wrote") : gone.Message()));
    }
    DeleteOutputRecord(paths, st.resultPath);
  };
  if (webp) {
    // The conversion left the image where it was (a link is never deleted
    // for it): only the ".webp" has to go.
    if (auto now = util::Stat(path); now.err.Ok() && util::IsSameFile(now.value, IdentityOf(st.original))) {
      dropWebp();
      return {};
    }
  }

  // The original is made ready in the cache's private folder and only then
  // moved to its name: nothing is written by name in the user's folder, where
  // another user might swap a link in.
  const std::string work = paths.WorkDir();
  if (util::Error e = MakePrivateDir(work)) return e;
  auto tmp = util::CreateTempBeside(work, util::path::Base(target), 0600);
  if (tmp.err) return tmp.err;
  util::CopyOptions opts;
  opts.createMode = 0600;
  util::Error e = util::CopyFile(backup, tmp.value, opts);
  const FileStamp& original = st.original;
  if (e.Ok() && original.mode != 0) {
    e = util::SetAttributes(tmp.value, original.mode, original.uid, original.gid, original.mtimeNs);
  } else if (e.Ok()) {
    if (auto bst = util::Stat(backup); bst.err.Ok()) (void)util::SetModTime(tmp.value, bst.value.mtimeNs);
  }
  if (e.Ok()) e = util::SyncFile(tmp.value);
  if (e.Ok()) {
    // A WebP conversion deleted the image: nothing may stand at its name.
    // Otherwise the name must still hold the result kerno wrote.
    const util::FileIdentity* expected = webp ? nullptr : &result;
    bool changed = false;
    e = util::MoveInto(tmp.value, target, expected, nullptr, &changed);
    if (e && changed && keepChanged) {
      // The user wants the original back all the same: whatever holds the
      // name now is renamed aside first, never written over.
      const std::string kept = KeptName(target);
      util::Error aside = util::RenameAside(target, kept);
      if (aside.Ok()) util::log::Warn("[task] restore keeps " + target + " as " + kept);
      if (aside.Ok() || util::Lstat(target).err) e = util::MoveInto(tmp.value, target, nullptr, nullptr, &changed);
    } else if (e && changed) {
      e = ChangedError(target, e);
    }
  }
  if (!e.Ok()) {
    (void)util::RemoveFile(tmp.value);
    return e;
  }
  // The original has its name back; a folder that cannot be flushed now does
  // not undo that.
  if (util::Error synced = util::SyncDir(dir)) util::log::Warn("[task] restore " + path + " " + synced.Message());
  if (webp) dropWebp();
  return {};
}

void TaskImage::dropBackup() {
  DeleteBackup(backupPath);
  backupPath.clear();
  originalOnlyInBackup = false;
}

void TaskImage::TakeBack(const std::string& backup, const std::string& format, const std::string& resultPath,
                         const FileStamp& original, const FileStamp& result) {
  std::scoped_lock lock(mu_);
  option = std::make_shared<Option>(Option{"", format});
  backupPath = backup;
  IsCompressed = true;
  CompressedSize = result.size;
  replacingDecision_ = 1;
  stamps().original = original;
  stamps().result = result;
  stamps().resultPath = resultPath;
}

}  // namespace task
