// Compressing one image end to end, and undoing it. The recipe always writes
// into a new temporary file of ours beside the final name; the image (or the
// output name) is only replaced once that file is complete, checked and
// flushed, so a kill at any moment leaves the image whole.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "img/compress.h"
#include "img/detect.h"
#include "img/exec.h"
#include "task/backup_journal.h"
#include "task/errors.h"
#include "task/gate.h"
#include "task/image_model.h"
#include "platform/fs.h"
#include "util/log.h"
#include "util/path.h"

namespace task {
namespace {

bool isWebp(const std::string& format) { return format == "webp_lossy" || format == "webp_lossless"; }

// A program that exits cleanly but leaves a truncated, empty or foreign file
// must not pass for a compression: the user would keep a broken picture.
// Cheap structural checks: the signature, and the end each format must have.
bool resultLooksRight(const std::string& output, const std::string& want, int64_t size) {
  auto head = util::ReadFilePrefix(output, 12);
  if (head.err || head.value.size() < 4 || size < 12) return false;
  std::string tail;
  {
    FILE* f = util::OpenStream(output);
    if (f == nullptr) return false;
    char buf[12];
    if (std::fseek(f, -12, SEEK_END) == 0 && std::fread(buf, 1, 12, f) == 12) tail.assign(buf, 12);
    std::fclose(f);
  }
  if (tail.size() != 12) return false;
  const std::string& h = head.value;
  if (want == "webp") {
    if (h.size() < 12 || h.compare(0, 4, "RIFF") != 0 || h.compare(8, 4, "WEBP") != 0) return false;
    const auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(h[static_cast<size_t>(i)])); };
    const uint32_t riff = b(4) | (b(5) << 8) | (b(6) << 16) | (b(7) << 24);
    return static_cast<int64_t>(riff) == size - 8;
  }
  if (img::DetectBytesFormat(std::string_view(h).substr(0, 4)) != want) return false;
  if (want == "png") return tail == std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  if (want == "jpg") return tail.compare(10, 2, "\xff\xd9") == 0;
  if (want == "gif") return tail[11] == '\x3b';
  return false;
}

// The tools run in BinDir, so a relative image path would name a file there:
// hand them paths anchored at the service's own working directory.
std::string anchored(const std::string& p) { return util::Absolute(p); }

FileStamp stampOf(const util::FileInfo& fi) {
  return FileStamp{fi.dev, fi.ino, fi.size, fi.mtimeNs, fi.mode, fi.uid, fi.gid};
}

// The run's time limit: toolTimeout per started 10 MiB of input.
std::optional<std::chrono::steady_clock::time_point> deadlineFor(const Paths& paths, int64_t size) {
  if (paths.toolTimeout <= 0) return std::nullopt;
  const int64_t units = 1 + size / (10LL << 20);
  return std::chrono::steady_clock::now() + std::chrono::seconds(paths.toolTimeout * units);
}

const util::Error errorBadResult = util::Error::New("compressed result is not a complete image");
const util::Error errorImageChanged = util::Error::New("image changed while it was being compressed");

// The files that stand as results of compressions of this process, by
// identity: another image's result is never "ours" to replace.
std::mutex gStandingMu;
std::set<std::pair<uint64_t, uint64_t>> gStanding;  // guarded by gStandingMu

void setStanding(const FileStamp& result, bool standing) {
  std::scoped_lock lock(gStandingMu);
  if (standing) gStanding.insert({result.dev, result.ino});
  else gStanding.erase({result.dev, result.ino});
}

bool isStanding(const util::FileIdentity& id) {
  std::scoped_lock lock(gStandingMu);
  return gStanding.count({id.dev, id.ino}) != 0;
}

// A temporary file of ours, and whatever a program named after it for its own
// temporary (a killed recompressor leaves ".NAME.kerno-...tmp.tmpDIGITS").
void removeTempAndDerived(const std::string& tmp) {
  (void)util::RemoveFile(tmp);
  const std::string base = util::path::Base(tmp);
  for (const auto& name : util::ListFileNames(util::path::Dir(tmp))) {
    if (name.size() > base.size() && name.compare(0, base.size(), base) == 0) {
      (void)util::RemoveFile(util::path::Join(util::path::Dir(tmp), name));
    }
  }
}

// Temporary files that a killed run left in a folder it wrote into: swept the
// first time this process writes there (an output folder is never walked by
// /include, which sweeps the folders it walks).
void sweepFolderOnce(const std::string& dir, const util::FolderAnchor* anchor) {
  static std::mutex mu;
  static std::set<std::string> swept;  // guarded by mu
  {
    std::scoped_lock lock(mu);
    if (!swept.insert(dir).second) return;
  }
  util::RemoveStaleTempsIn(dir, anchor);
}

util::Error outputFolderReplaced(const Option& opt) {
  return util::Error::New("output folder " + opt.OutputDir + " was moved or replaced since the run was asked for");
}

}  // namespace

void TaskImage::waitIdle(std::unique_lock<std::mutex>& lk, bool stopCompression) {
  idle_.wait(lk, [&] {
    // Restoring and removing are how a user stops a compression: kill the
    // program; the image was never touched, and the run deletes its own files.
    if (stopCompression && busy_ == Busy::Compressing) cancel_.store(true);
    return busy_ == Busy::No;
  });
}

void TaskImage::setIdle(std::unique_lock<std::mutex>& lk) {
  (void)lk;  // held: busy_ is guarded by mu_
  busy_ = Busy::No;
  idle_.notify_all();
}

void TaskImage::CancelRunning() {
  std::unique_lock lk(mu_);
  waitIdle(lk, true);
}

bool TaskImage::Removed() {
  std::scoped_lock lock(mu_);
  return removed_;
}

TaskImage::Leftovers TaskImage::Unlist() {
  std::unique_lock lk(mu_);
  waitIdle(lk, true);
  Leftovers out;
  if (removed_) return out;
  removed_ = true;
  if (!backupPath.empty()) {
    // Putting the original back failed: this copy may be the only sound
    // original. Leave it in the cache rather than lose the user's image.
    (originalOnlyInBackup ? out.keptBackup : out.backup) = backupPath.str();
    backupPath.clear();
  }
  out.thumbnail = thumbnailPath.str();
  thumbnailPath.clear();
  return out;
}

bool TaskImage::takeDispatch() {
  if (dispatched_ == 0) return false;
  --dispatched_;
  if (stopDispatched_ == 0) return false;
  --stopDispatched_;
  idle_.notify_all();  // a cancel may be waiting for this one
  return true;
}

void TaskImage::Dispatched() {
  std::scoped_lock lock(mu_);
  ++dispatched_;
}

void TaskImage::DropDispatch() {
  std::scoped_lock lock(mu_);
  (void)takeDispatch();
}

bool TaskImage::StopCompression() {
  std::scoped_lock lock(mu_);
  stopDispatched_ = dispatched_;
  const bool running = busy_ == Busy::Compressing;
  if (running) cancel_.store(true);
  return running || dispatched_ != 0;
}

void TaskImage::WaitStopped() {
  std::unique_lock lk(mu_);
  // A run that began after the cancel starts with cancel_ cleared: it is not waited for.
  idle_.wait(lk, [&] { return stopDispatched_ == 0 && !(busy_ == Busy::Compressing && cancel_.load()); });
}

util::Error TaskImage::Compress(const Paths& paths, bool dispatched, GateToken* token) {
  std::unique_lock lk(mu_);
  // Queued again while running: the second run starts when the first has ended.
  waitIdle(lk);
  // Decided in the same hold of the lock that marks the image busy, so that a
  // cancel sees this run either handed out or running.
  if (dispatched && takeDispatch()) return img::ErrorToolCancelled;
  if (removed_) return errorRemoved;
  if (IsCompressed) return errorAlreadyCompressed;
  busy_ = Busy::Compressing;
  cancel_.store(false);
  // A queueing may give the image another option meanwhile: this run follows
  // the one it started with.
  const std::shared_ptr<const Option> opt = option;
  lk.unlock();
  RunFileWorkHook("compress");
  util::Error e = runCompression(paths, lk, opt, token);
  lk.lock();
  cancel_.store(false);
  setIdle(lk);
  return e;
}

// Entered and left with the lock released: while the image is busy nothing
// else changes its state, and readers that do not wait for the run look at
// nothing it changes before the end. The lock is taken to record a backup and
// to publish the result.
util::Error TaskImage::runCompression(const Paths& paths, std::unique_lock<std::mutex>& lk,
                                      const std::shared_ptr<const Option>& opt, GateToken* token) {
  // The file this run works on is the one at the place the name led to when
  // the image was added: a link planted at the name since (or a folder on its
  // way swapped) would have kerno rewrite a file the user never added. The
  // place is resolved before the name is checked, and the file is looked at
  // there without following a link; a link planted after the check then
  // leaves the run on the added file, or fails it at the identity checks.
  std::string resolved = Path;
  bool isCanonical = false;  // resolved
  const auto named = util::Lstat(Path);
  if (auto real = util::RealPath(Path); real.err.Ok()) {
    resolved = real.value;
    isCanonical = true;
    // The place checked is the one resolved, not the name resolved anew.
    if (realDigest != 0 && !IsAddedPlace(Path, resolved, realDigest)) return errorImageChanged;
  }
  auto st = util::Lstat(resolved);
  if (st.err) return st.err;
  if (!st.value.isRegular) return errorFormatNotSupported;
  const FileStamp orig = stampOf(st.value);
  const std::string format = img::DetectFileFormat(resolved);
  if (format != "png" && format != "jpg" && format != "gif") return errorFormatNotSupported;

  if (!opt->outProblem.empty()) return util::Error::New(opt->outProblem);
  if (opt->outResolved) {
    // The folder the run was asked for, still at its name (and not a link now).
    auto at = util::Lstat(opt->OutputDir);
    if (at.err || !at.value.isDir || at.value.dev != opt->outDev || at.value.ino != opt->outIno) {
      return outputFolderReplaced(*opt);
    }
  }
  // Every step that writes into the output folder reaches it anew and checks
  // it is still that folder: it may be swapped for another real folder while
  // the program runs.
  const util::FolderAnchor outAnchor{opt->OutputDir, opt->outDev, opt->outIno};
  const bool replacing = ReplacesImage(*opt, Path, treeStart);
  const bool webp = isWebp(opt->Format);
  if (!opt->Format.empty() && !webp) {
    // The image is untouched; its copy, when made, stays in the cache.
    if (replacing) (void)backup(paths, lk);
    return errorFormatNotSupported;
  }
  std::string madeBackup;
  if (replacing) {
    const util::FileIdentity seen = IdentityOf(orig);
    if (util::Error e = backup(paths, lk, &seen)) return e;
    lk.lock();
    madeBackup = backupPath.str();
    lk.unlock();
  }
  const std::string finalOut = OutputPathFor(*opt, Path, treeStart);
  // In place and in the same format the image itself (through a link, its
  // target) is replaced; otherwise a new name is created.
  // Every later step, the restore included, uses this canonical name and
  // never resolves the image's path again; nor is it resolved anew here: in
  // place, the name comes from the place that was checked.
  std::string target;
  const util::FolderAnchor* into = nullptr;  // set when the target lies in the resolved output folder
  if (replacing && !webp) {
    target = isCanonical ? resolved : CanonicalName(Path);
  } else if (replacing && isCanonical && named.err.Ok() && !named.value.isSymlink) {
    target = util::path::Join(util::path::Dir(resolved), util::path::Base(finalOut));
  } else if (const std::string part = OutputPartFor(*opt, Path, treeStart);
             util::path::Dir(part) != ".") {
    // The image's sub-folders under the output folder, made as needed; the
    // name is built from the folders made, so nothing resolves it anew.
    std::string base = opt->OutputDir;
    if (!opt->outResolved) {
      auto real = util::RealPath(base);
      if (real.err) return util::Error::New("output folder " + base + " does not exist");
      base = real.value;
    }
    if (opt->outResolved) into = &outAnchor;
    auto folder = util::MakeFoldersBelow(base, util::path::Dir(part), into);
    // Nothing made yet that would need undoing.
    if (folder.err) return folder.err.Is(util::ErrorFolderReplaced) ? outputFolderReplaced(*opt) : folder.err;
    target = util::path::Join(folder.value, util::path::Base(part));
  } else if (opt->outResolved) {
    // The canonical folder of the request, not resolved again: a link
    // swapped in at its name since fails the write.
    target = util::path::Join(opt->OutputDir, OutputPartFor(*opt, Path, treeStart));
    into = &outAnchor;
  } else {
    target = CanonicalName(finalOut);
  }
  if (!replacing) {
    // Said before any program runs, and in words: a folder that is not there
    // would otherwise fail only at the rename, and with a misleading reason.
    const std::string outDir = util::path::Dir(target);
    if (auto d = util::Stat(outDir); d.err) {
      const std::string why = d.err.Message();
      constexpr std::string_view kMissing = ": No such file or directory";
      const bool missing = why.size() >= kMissing.size() && why.compare(why.size() - kMissing.size(), kMissing.size(), kMissing) == 0;
      return util::Error::New("output folder " + outDir + (missing ? " does not exist" : " cannot be used: " + why));
    } else if (!d.value.isDir) {
      return util::Error::New("output folder " + outDir + " is not a folder");
    }
  }
  const std::string outFormat = webp ? "webp" : format;

  std::string tmp, input;
  bool ran = false;
  auto fail = [&](util::Error e) {
    if (!tmp.empty()) {
      if (ran) removeTempAndDerived(tmp);
      else (void)util::RemoveFile(tmp);
    }
    if (!input.empty()) (void)util::RemoveFile(input);
    if (!madeBackup.empty()) {
      // The copy goes only while the original is still at its name: when the
      // name holds something else now (deleted, replaced, a link planted),
      // this copy may be the only original left.
      // (Through a link as well: the name leads to the original.)
      if (auto now = util::Stat(Path); now.err.Ok() && util::IsSameFile(now.value, IdentityOf(orig))) {
        DeleteBackup(madeBackup);
        lk.lock();
        backupPath.clear();
        originalOnlyInBackup = false;
        lk.unlock();
      } else {
        lk.lock();
        originalOnlyInBackup = true;
        lk.unlock();
        util::log::Warn("[task] compress keeps backup " + madeBackup + " of " + Path + ": the image changed meanwhile");
      }
    }
    return e;
  };

  // The programs read and write only in the cache's private folder: they
  // open files by name, and in a folder that another user may write to a link
  // swapped in at that name would have them write to (or read from) the
  // link's target. In place they read the backup, a flushed copy of the very
  // file that was looked at; otherwise a private copy of it, made the same way.
  const std::string dir = util::path::Dir(target);
  sweepFolderOnce(dir, into);
  const std::string work = paths.WorkDir();
  if (util::Error e = MakePrivateDir(work)) return fail(e);
  if (!replacing) {
    auto copy = util::CreateTempBeside(work, util::path::Base(Path), 0600);
    if (copy.err) return fail(copy.err);
    input = copy.value;
    util::CopyOptions opts;
    opts.createMode = 0600;
    const util::FileIdentity seen = IdentityOf(orig);
    opts.expectSource = &seen;
    if (util::Error e = util::CopyFile(resolved, input, opts)) return fail(e);
  }
  auto made = util::CreateTempBeside(work, util::path::Base(target), 0600);
  if (made.err) return fail(made.err);
  tmp = made.value;

  util::Result<std::string> r;
  {
    const img::RunLimits limits{deadlineFor(paths, orig.size), &cancel_};
    ran = true;
    const std::string in = anchored(replacing ? madeBackup : input), out = anchored(tmp);
    if (opt->Format == "webp_lossless") r = img::CompressWebp(paths.binDir, in, out, true, limits);
    else if (opt->Format == "webp_lossy") r = img::CompressWebp(paths.binDir, in, out, false, limits);
    else if (format == "gif") r = img::Gifsicle(paths.binDir, in, out, limits);
    else if (format == "jpg") r = img::Cjpeg(paths.binDir, in, out, limits);
    else r = img::CompressPng(paths.binDir, in, out, limits);
  }
  // What remains is checking and committing files: mostly waits on the disk.
  if (token) token->Release();
  if (r.err) return fail(r.err);

  auto rst = util::Stat(tmp);
  if (rst.err) return fail(rst.err);
  if (!resultLooksRight(tmp, outFormat, rst.value.size)) return fail(errorBadResult);
  // Judged against the file as it is now, not as it was when it was listed.
  if (rst.value.size >= orig.size) return fail(ErrorCompressLarger);
  // Users keep folders sorted by date and their files private: the result
  // carries the image's time, mode and owner.
  if (util::Error e = util::SetAttributes(tmp, orig.mode, orig.uid, orig.gid, orig.mtimeNs)) return fail(e);
  if (util::Error e = util::SyncFile(tmp)) return fail(e);
  auto digest = util::FileDigest(tmp);
  if (digest.err) return fail(digest.err);
  rst = util::Stat(tmp);
  if (rst.err) return fail(rst.err);

  auto undo = [&](util::Error e) { return fail(e); };
  if (cancel_.load()) return undo(img::ErrorToolCancelled);
  if (auto now = util::Stat(Path); now.err || !util::IsSameFile(now.value, IdentityOf(orig))) {
    return undo(errorImageChanged);
  }
  const util::FileIdentity written = util::IdentityOf(rst.value);
  if (replacing) {
    // Recorded before the image is replaced, so that a restart finds the result
    // it describes and takes the image back as compressed.
    JournalRecord rec{webp ? opt->Format : std::string(), target, orig, stampOf(rst.value), digest.value};
    if (util::Error e = WriteJournal(madeBackup, rec)) return undo(e);
  }
  util::Error committed;
  util::FileIdentity placed = written;
  bool changed = false;
  if (replacing && !webp) {
    // The image is replaced only while its name still holds the file that was
    // compressed: a new photo saved under it, or a link planted there, stays.
    const util::FileIdentity seen = IdentityOf(orig);
    committed = util::MoveInto(tmp, target, &seen, &placed, &changed);
    if (committed && changed) committed = util::Error::New(errorImageChanged.Message() + ": " + committed.Message());
  } else {
    // A new name. One that exists is replaced only when kerno recorded writing
    // it for this very image (and it is not another image's standing result);
    // times and sizes prove nothing.
    const std::string source = CanonicalName(Path);
    util::FileIdentity earlier;
    std::string earlierSource;
    const bool ours = ReadOutputRecord(paths, target, &earlier, &earlierSource) && earlierSource == source &&
                      !isStanding(earlier);
    if (util::Error e = WriteOutputRecord(paths, target, written, source)) return undo(e);
    committed = util::MoveInto(tmp, target, nullptr, &placed, &changed, into);
    if (committed && changed && ours && !committed.Is(util::ErrorFolderReplaced)) {
      committed = util::MoveInto(tmp, target, &earlier, &placed, &changed, into);
    }
    if (committed) {
      if (ours) (void)WriteOutputRecord(paths, target, earlier, earlierSource);
      else DeleteOutputRecord(paths, target);
      committed = committed.Is(util::ErrorFolderReplaced)
                      ? outputFolderReplaced(*opt)
                      : util::Error::New("output " + target + " exists and is not this image's result: " +
                                         committed.Message());
    } else if (placed.dev != written.dev || placed.ino != written.ino) {
      // Copied across file systems: a new file, recorded as what it is.
      (void)WriteOutputRecord(paths, target, placed, source);
    }
  }
  if (!committed.Ok()) return undo(committed);
  tmp.clear();
  if (!input.empty()) (void)util::RemoveFile(input);
  // The result has its name: the compression has happened, and its record
  // describes it. A folder that cannot be flushed now is no reason to undo it
  // (that would drop the backup, the only copy of the original).
  if (util::Error e = util::SyncDir(dir)) util::log::Warn("[task] compress " + Path + " " + e.Message());

  FileStamp standing = stampOf(rst.value);
  standing.dev = placed.dev;
  standing.ino = placed.ino;
  if (!replacing) setStanding(standing, true);
  lk.lock();
  CompressedSize = rst.value.size;
  IsCompressed = true;
  // Fixed now, so that the restore follows this decision even if the folders'
  // identity changes meanwhile.
  replacingDecision_ = replacing ? 1 : 0;
  if (replacing) ++originalMoves_;
  option = opt;
  stamps().original = orig;
  stamps().result = standing;
  stamps().resultPath = target;
  lk.unlock();
  if (webp && replacing) {
    // The original lives on in the backup. Deleted only while it is the file
    // that was converted (a link at the image's name is left as it is).
    bool other = false;
    const std::string image = util::path::Join(util::path::Dir(target), util::path::Base(Path));
    // Any reason it stays is said (a read-only file on Windows, say): the
    // conversion stands, and the user finds both files.
    if (util::Error e = util::RemoveIfSame(image, IdentityOf(orig), &other)) {
      util::log::Warn("[task] compress leaves " + Path + ": " + e.Message());
    }
    (void)util::SyncDir(util::path::Dir(Path));
  }
  return {};
}

util::Error TaskImage::Restore(const Paths& paths, bool keepChanged) {
  std::unique_lock lk(mu_);
  waitIdle(lk, true);
  // Removed meanwhile, still compressed: its backup went with it, so the
  // caller must not be told that its original is back.
  if (removed_ && IsCompressed) return errorRemoved;
  if (removed_ || !IsCompressed) return errorNotCompressed;
  // Busy, the state below stays as read: a compression, a removal or another
  // restore of this image waits, and readers see it compressed until the
  // original is back.
  busy_ = Busy::Restoring;
  const bool replacing = isReplacing();
  const bool webp = replacing && isReplacingWithDifferentFormat();
  const std::string backup = backupPath.str();
  const Stamps st = stamps();
  lk.unlock();
  RunFileWorkHook("restore");

  util::Error e;
  if (replacing) {
    e = backup.empty() ? errorNoBackup : putBack(paths, Path, backup, st, webp, keepChanged);
  } else {
    // The copy written elsewhere goes, but only while it is the file kerno wrote.
    const std::string& out = st.resultPath;
    bool changed = false;
    util::Error gone = util::RemoveIfSame(out, IdentityOf(st.result), &changed);
    if (gone && changed) util::log::Warn("[task] restore leaves " + out + ": not the file kerno wrote");
    else if (gone) util::log::Warn("[task] restore leaves " + out + ": " + gone.Message());
    // A result that could not be deleted stays recorded, so that a later
    // compression of this image may still replace it.
    if (gone.Ok() || changed) DeleteOutputRecord(paths, out);
    setStanding(st.result, false);
  }

  lk.lock();
  if (e) {
    // The image keeps its result and its backup; the backup is never given up.
    originalOnlyInBackup = true;
    setIdle(lk);
    return e;
  }
  IsCompressed = false;
  CompressedSize = 0;
  replacingDecision_ = -1;
  if (replacing) {
    ++originalMoves_;
    backupPath.clear();
    originalOnlyInBackup = false;
    // The original is back at its name: its copy goes. Still busy meanwhile,
    // so that no new compression meets the old backup's name taken.
    lk.unlock();
    DeleteBackup(backup);
    lk.lock();
  }
  setIdle(lk);
  return {};
}

}  // namespace task
