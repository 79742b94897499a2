// TaskManager: registry operations, queueing, restoring and the dispatcher.
#include "task/task_manager.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "img/exec.h"
#include "task/backup_journal.h"
#include "task/errors.h"
#include "platform/fs.h"
#include "platform/fs_names.h"
#include "util/log.h"
#include "platform/process.h"
#include "util/path.h"

namespace task {

int DefaultParallelism() {
  unsigned n = std::thread::hardware_concurrency();
  return n > 1 ? static_cast<int>(n) - 1 : 1;
}

TaskManager::TaskManager(Paths paths, int parallel)
    : OnCompressStart([](const ImagePtr&) {}),
      OnCompressSuccess([](const ImagePtr&) {}),
      OnCompressFailed([](const ImagePtr&, const util::Error&) {}),
      paths_(std::move(paths)),
      parallelChan_(parallel) {}

TaskManager::~TaskManager() { Stop(); }

namespace {

// IDs are decimal numbers without leading zeros: by length, then by text, is
// their numeric order.
bool idBefore(std::string_view a, std::string_view b) { return a.size() != b.size() ? a.size() < b.size() : a < b; }

uint64_t fileKey(uint64_t dev, uint64_t ino) { return dev * 0x9e3779b97f4a7c15ULL ^ ino; }

}  // namespace

TaskManager::PathIter TaskManager::seekPath(PathIter from, PathIter end, std::string_view path) {
  const auto below = [path](const ImagePtr& image) { return std::string_view(image->Path) < path; };
  if (from == end || !below(*from)) return from;
  // Gallop: *lo is below; double the step until an image is not, then bisect.
  PathIter lo = from;
  size_t step = 1;
  while (step < static_cast<size_t>(end - lo) && below(lo[static_cast<ptrdiff_t>(step)])) {
    lo += static_cast<ptrdiff_t>(step);
    step *= 2;
  }
  PathIter hi = step < static_cast<size_t>(end - lo) ? lo + static_cast<ptrdiff_t>(step) : end;
  return std::partition_point(lo + 1, hi, below);
}

void TaskManager::register_(const std::vector<ImagePtr>& images) {
  if (images.empty()) return;
  const size_t before = path2image.size();
  // Room for exactly this many: the lists of one big include are not doubled.
  const auto grow = [](auto& list, size_t more) {
    const size_t want = list.size() + more;
    if (want > list.capacity()) list.reserve(std::max(want, list.capacity() + list.capacity() / 2));
  };
  grow(path2image, images.size());
  grow(id2image, images.size());
  for (const auto& image : images) {
    // IDs are drawn under mu_ as images are registered, so they nearly always go last.
    auto at = id2image.end();
    if (!id2image.empty() && !idBefore(id2image.back()->ID, image->ID)) {
      at = std::upper_bound(id2image.begin(), id2image.end(), image->ID,
                            [](const std::string& id, const TaskImage* i) { return idBefore(id, i->ID); });
    }
    id2image.insert(at, image.get());
    path2image.push_back(image);
  }
  const auto byPath = [](const ImagePtr& a, const ImagePtr& b) { return a->Path < b->Path; };
  auto mid = path2image.begin() + static_cast<ptrdiff_t>(before);
  if (before > 0 && byPath(*mid, *(mid - 1))) std::inplace_merge(path2image.begin(), mid, path2image.end(), byPath);
}

bool TaskManager::listedElsewhere(uint64_t dev, uint64_t ino, uint64_t realDigest) const {
  if (ino != 0) {
    const bool sameFile = file2image.Any(fileKey(dev, ino), [&](const TaskImage* listed) {
      if (listed->fileDev != dev || listed->fileIno != ino) return false;
      // Confirm: a compression in place gives an image a new file, and the old
      // number may since belong to another file.
      auto now = util::Stat(listed->Path);
      return now.err.Ok() && now.value.dev == dev && now.value.ino == ino;
    });
    if (sameFile) return true;
  }
  return realDigest != 0 &&
         real2image.Any(realDigest, [&](const TaskImage* listed) { return listed->realDigest == realDigest; });
}

void TaskManager::unregister(const ImagePtr& image) {
  if (image->fileIno != 0) file2image.Erase(fileKey(image->fileDev, image->fileIno), image.get());
  if (image->realDigest != 0) real2image.Erase(image->realDigest, image.get());
  waitingQueue_.Remove(image);
}

void TaskManager::dropFromLists(const std::unordered_set<const TaskImage*>& gone) {
  if (gone.empty()) return;
  const auto isGone = [&](const TaskImage* i) { return gone.count(i) != 0; };
  std::erase_if(path2image, [&](const ImagePtr& i) { return isGone(i.get()); });
  std::erase_if(id2image, isGone);
}

ImagePtr TaskManager::lookup(const std::string& key) const {
  auto id = std::lower_bound(id2image.begin(), id2image.end(), key,
                             [](const TaskImage* i, const std::string& k) { return idBefore(i->ID, k); });
  // The records are owned by path2image: find the ID's record there.
  const std::string& path = id != id2image.end() && (*id)->ID == key ? (*id)->Path : key;
  auto it = seekPath(path2image.begin(), path2image.end(), path);
  if (it != path2image.end() && (*it)->Path == path) return *it;
  return nullptr;
}

std::vector<ImagePtr> TaskManager::Include(const std::vector<std::string>& paths) {
  // The walk and the per-file facts need no lock: other requests go on
  // meanwhile. Whether a path is new is decided under the lock below, so two
  // includes of one folder still register each file once.
  std::vector<std::string> webps, temps;
  // Temporary files left by a run that was killed part way are litter.
  util::FoundImages found = util::FindImages(paths, &webps, &temps);
  std::set<std::string> backups;
  for (const auto& name : util::ListFileNames(paths_.BackupDir())) {
    if (util::IsTempName(name)) temps.push_back(util::path::JoinSlash(paths_.BackupDir(), name));
    else backups.insert(name);
  }
  // What programs of a killed run left in the private work folder.
  for (const auto& name : util::ListFileNames(paths_.WorkDir())) {
    if (util::IsTempName(name)) temps.push_back(util::path::JoinSlash(paths_.WorkDir(), name));
  }
  util::RemoveStaleTemps(temps);

  // The canonical path's digest: one realpath per folder, not per file. Files
  // come by folder, so the last folder's answer is nearly always the one asked for.
  PlaceDigester realDigest;

  struct Candidate {
    uint32_t file = 0;  // in found.files, whose facts are the target's for a link
    bool fromWebp = false;
    bool hasBackup = false;
    uint64_t realDigest = 0;
    uint32_t reconciled = 0;  // 1 + its index in `reconciling`, when it has a backup
  };
  // Backups are named after the canonical path, whatever spelling was given.
  CanonicalNamer canonical;
  auto hasBackup = [&](const std::string& p) { return !backups.empty() && backups.count(CacheFileName(canonical(p))) != 0; };
  std::vector<Candidate> candidates;
  candidates.reserve(found.files.size());
  for (size_t i = 0; i < found.files.size(); ++i) {
    auto& f = found.files[i];
    const std::string_view path = found.Path(f);
    // A link is listed by its own name but stands for its target's bytes.
    if (f.isSymlink) {
      auto target = util::Stat(std::string(path));
      if (target.err) continue;
      f.size = target.value.size;
      f.dev = target.value.dev;
      f.ino = target.value.ino;
      f.isRegular = target.value.isRegular;
    }
    // Only regular files: reading a pipe named like an image would never end.
    if (!f.isRegular) continue;
    Candidate c;
    c.file = static_cast<uint32_t>(i);
    c.realDigest = realDigest(path, f.isSymlink);
    c.hasBackup = hasBackup(std::string(path));
    candidates.push_back(c);
  }
  // A WebP conversion in place left only NAME.webp; its image comes back when
  // the cache holds its backup.
  bool unordered = false;
  for (const auto& w : webps) {
    std::string image = w.substr(0, w.size() - 5);
    const auto listed = std::lower_bound(found.files.begin(), found.files.end(), image,
                                         [&](const util::FoundImages::File& f, const std::string& p) {
                                           return found.Path(f) < p;
                                         });
    if (listed != found.files.end() && found.Path(*listed) == image) continue;
    if (!hasBackup(image) || util::Lstat(image).err.Ok()) continue;
    if (found.paths.size() + image.size() > UINT32_MAX) continue;
    util::FoundImages::File f;
    f.pathOffset = static_cast<uint32_t>(found.paths.size());
    f.pathLength = static_cast<uint32_t>(image.size());
    found.AddPath(image);
    Candidate c;
    c.file = static_cast<uint32_t>(found.files.size());
    c.fromWebp = true;
    c.hasBackup = true;
    c.realDigest = realDigest(image, false);
    found.files.push_back(f);
    candidates.push_back(c);
    unordered = true;
  }
  if (unordered) {
    std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
      return found.Path(found.files[a.file]) < found.Path(found.files[b.file]);
    });
  }

  // What the cache says about each new image that has a backup: decided from
  // the files (whole backups digested) with no lock held. Each backup's name
  // is reserved meanwhile, so that no other addition decides about the same
  // backup at once; a name another one holds is left to that one, which lists
  // the image. Whether the path is still new is asked again below.
  struct Pending {
    size_t candidate;
    std::string backupName;
    Reconciled rec;
  };
  std::vector<Pending> reconciling, mine;
  // The reserved names are given back on every way out: one left behind would
  // keep its image out of every later addition.
  struct Reservations {
    TaskManager* m;
    std::vector<Pending>* names;
    bool held = false;
    void Release() {  // expects mu_ held
      if (held) {
        for (const auto& p : *names) m->reconciling_.erase(p.backupName);
      }
      held = false;
    }
    ~Reservations() {
      if (!held) return;
      std::scoped_lock lock(m->mu_);
      Release();
    }
  } reserved{this, nullptr};
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].hasBackup) {
      reconciling.push_back({i, CacheFileName(canonical(std::string(found.Path(found.files[candidates[i].file])))), {}});
    }
  }
  if (!reconciling.empty()) {
    mine.reserve(reconciling.size());  // nothing allocated while names are being reserved
    {
      std::scoped_lock lock(mu_);
      reserved.names = &mine;
      reserved.held = true;
      PathIter listed = path2image.begin();
      for (auto& p : reconciling) {
        Candidate& c = candidates[p.candidate];
        const auto& f = found.files[c.file];
        const std::string_view path = found.Path(f);
        listed = seekPath(listed, path2image.end(), path);
        const bool known = (listed != path2image.end() && (*listed)->Path == path) ||
                           listedElsewhere(f.dev, f.ino, c.realDigest);
        if (known || !reconciling_.insert(p.backupName).second) {
          c.reconciled = UINT32_MAX;  // listed, or being listed by another addition
          continue;
        }
        mine.push_back(std::move(p));
      }
    }
    reconciling = std::move(mine);
    reserved.names = &reconciling;
    if (!reconciling.empty()) RunFileWorkHook("include");
    for (size_t i = 0; i < reconciling.size(); ++i) {
      auto& p = reconciling[i];
      p.rec = Reconcile(paths_, std::string(found.Path(found.files[candidates[p.candidate].file])));
      candidates[p.candidate].reconciled = static_cast<uint32_t>(i + 1);
    }
  }

  // The records are made with no lock held. The registry's lock is then
  // taken once per batch, to ask again whether each file is new, number it and
  // list it: a list read waits for one batch, not for the whole folder.
  // The folders given, as the walk spells their files: an image found in one
  // keeps its path below it for writing into a folder with the tree kept.
  // Of two given folders holding the same file, the outer one keeps more.
  std::vector<std::string> roots;
  for (const auto& p : paths) {
    if (auto st = util::Lstat(p); st.err.Ok() && st.value.isDir) roots.push_back(util::path::Clean(p));
  }
  std::sort(roots.begin(), roots.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  auto treeStartOf = [&](std::string_view path) -> uint32_t {
    for (const auto& r : roots) {
      if (path.size() <= r.size() || path.compare(0, r.size(), r) != 0) continue;
      if (util::path::IsSeparator(util::path::kNative, r.back())) return static_cast<uint32_t>(r.size());
      if (util::path::IsSeparator(util::path::kNative, path[r.size()])) return static_cast<uint32_t>(r.size() + 1);
    }
    return 0;
  };
  std::vector<ImagePtr> prepared;
  prepared.reserve(candidates.size());
  const Reconciled none;
  for (const auto& c : candidates) {
    if (c.reconciled == UINT32_MAX) continue;
    const auto& f = found.files[c.file];
    const Reconciled& rec = c.reconciled != 0 ? reconciling[c.reconciled - 1].rec : none;
    const bool takeBack = rec.kind == Reconciled::Kind::TakeBack;
    if (c.fromWebp && !takeBack) continue;
    auto image = NewUnnumberedTaskImage(std::string(found.Path(f)), takeBack ? rec.originalSize : f.size);
    image->fileDev = f.dev;
    image->fileIno = f.ino;
    image->realDigest = c.realDigest;
    image->treeStart = treeStartOf(image->Path);
    if (takeBack) {
      image->TakeBack(rec.backupPath, rec.record.format, rec.record.resultPath, rec.record.original,
                      rec.record.result);
    }
    prepared.push_back(std::move(image));
  }

  constexpr size_t kBatch = 1024;
  std::vector<ImagePtr> added;
  added.reserve(prepared.size());
  size_t from = 0;
  do {
    const size_t to = std::min(prepared.size(), from + kBatch);
    std::scoped_lock lock(mu_);
    if (from == 0) {
      // The identity tables grow once, for the files not listed by this path yet.
      size_t fresh = 0;
      PathIter at = path2image.begin();
      for (const auto& image : prepared) {
        at = seekPath(at, path2image.end(), image->Path);
        if (at == path2image.end() || (*at)->Path != image->Path) ++fresh;
      }
      file2image.Reserve(file2image.Size() + fresh);
      real2image.Reserve(real2image.Size() + fresh);
    }
    std::vector<ImagePtr> batch;
    batch.reserve(to - from);
    PathIter listed = path2image.begin();  // candidates ascend: so does the search
    for (size_t i = from; i < to; ++i) {
      ImagePtr& image = prepared[i];
      listed = seekPath(listed, path2image.end(), image->Path);
      if (listed != path2image.end() && (*listed)->Path == image->Path) continue;
      if (listedElsewhere(image->fileDev, image->fileIno, image->realDigest)) continue;
      image->ID = NextImageID();
      // Into the identity indexes at once, so that a second name of this file
      // further down the same walk is known; register_ adds the batch to the lists.
      if (image->fileIno != 0) file2image.Insert(fileKey(image->fileDev, image->fileIno), image.get());
      if (image->realDigest != 0) real2image.Insert(image->realDigest, image.get());
      batch.push_back(std::move(image));
    }
    register_(batch);
    added.insert(added.end(), batch.begin(), batch.end());
    from = to;
    // The backups' names stay reserved until their images are listed.
    if (from == prepared.size()) reserved.Release();
  } while (from < prepared.size());
  return added;
}

std::vector<ImagePtr> TaskManager::Images() {
  std::scoped_lock lock(mu_);
  return path2image;
}

ImagePtr TaskManager::GetImage(const std::string& key) {
  std::scoped_lock lock(mu_);
  return lookup(key);
}

void TaskManager::Remove(const std::vector<std::string>& keys) {
  // Looked up under the lock; the waits (a compression stopped, a restore
  // finishing) and the deletions happen outside it. Until they are done the
  // images stay listed, as if the removal had not begun yet; then they leave
  // the lists at once.
  std::vector<ImagePtr> images;
  {
    std::scoped_lock lock(mu_);
    std::unordered_set<const TaskImage*> named;
    for (const auto& key : keys) {
      ImagePtr image = lookup(key);
      // An image named twice in one call is removed once.
      if (image && named.insert(image.get()).second) {
        waitingQueue_.Remove(image);
        images.push_back(std::move(image));
      }
    }
  }
  if (images.empty()) return;
  RunFileWorkHook("remove");
  for (const auto& image : images) {
    // A running compression is stopped first; it leaves the image untouched.
    TaskImage::Leftovers left = image->Unlist();
    if (!left.keptBackup.empty()) {
      util::log::Warn("[task] remove keeps backup " + left.keptBackup + " of " + image->Path);
    }
    if (!left.backup.empty()) DeleteBackup(left.backup);  // a failed delete is ignored
    if (!left.thumbnail.empty()) (void)util::RemoveFile(left.thumbnail);
  }
  std::scoped_lock lock(mu_);
  std::unordered_set<const TaskImage*> gone;
  for (const auto& image : images) {
    // Another removal of the same image may have taken it out already.
    if (lookup(image->ID) != image) continue;
    unregister(image);
    gone.insert(image.get());
  }
  dropFromLists(gone);
}

void TaskManager::queueImage(const ImagePtr& image, const std::shared_ptr<const Option>& option) {
  {
    std::scoped_lock imageLock(*image);
    // A compressed image keeps the option its standing result was made with,
    // so that its paths and its restore follow that compression.
    if (!image->IsCompressed) image->option = option;
  }
  waitingQueue_.Append(image);
  dispatchWake_.notify_one();
}

void TaskManager::Compress(const std::vector<std::string>& keys, const std::shared_ptr<const Option>& option) {
  std::scoped_lock lock(mu_);
  if (keys.empty()) {
    for (const auto& image : path2image) queueImage(image, option);
    return;
  }
  for (const auto& key : keys) {
    if (ImagePtr image = lookup(key)) queueImage(image, option);
  }
}

std::vector<std::pair<ImagePtr, util::Error>> TaskManager::Restore(const std::vector<std::string>& keys,
                                                                    bool keepChanged) {
  // Looked up under the lock, restored outside it: copying an original back
  // and flushing it never holds up the list or another request.
  std::vector<ImagePtr> images;
  {
    std::scoped_lock lock(mu_);
    for (const auto& key : keys) {
      if (ImagePtr image = lookup(key)) images.push_back(std::move(image));
    }
  }
  std::vector<std::pair<ImagePtr, util::Error>> failed;
  for (const auto& image : images) {
    util::Error e = image->Restore(paths_, keepChanged);
    if (e && !e.Is(errorNotCompressed)) {
      util::log::Error("[task] restore !!! " + image->Path + " " + e.Message());
      failed.emplace_back(image, e);
    }
    waitingQueue_.Remove(image);
  }
  return failed;
}

void TaskManager::Cancel(const std::vector<std::string>& keys) {
  std::vector<ImagePtr> waiting, stopping;
  {
    // Under the registry's lock, which the dispatcher holds to hand an image
    // out: each image is found queued, handed out or running.
    std::scoped_lock lock(mu_);
    if (keys.empty()) {
      waiting = waitingQueue_.TakeAll();
      for (const auto& image : path2image) {
        if (image->StopCompression()) stopping.push_back(image);
      }
    } else {
      std::unordered_set<const TaskImage*> named;
      std::vector<ImagePtr> images;
      for (const auto& key : keys) {
        ImagePtr image = lookup(key);
        if (image && named.insert(image.get()).second) images.push_back(std::move(image));
      }
      waiting = waitingQueue_.Take(named);
      for (const auto& image : images) {
        if (image->StopCompression()) stopping.push_back(image);
      }
    }
  }
  if (!waiting.empty() || !stopping.empty()) {
    util::log::Info("[task] cancel: " + std::to_string(waiting.size()) + " waiting, " +
                    std::to_string(stopping.size()) + " running");
  }
  for (const auto& image : stopping) image->WaitStopped();
  // Clients count an image's run from its start to its outcome: one that never
  // started gets both, as one that could not be given a thread does. An image
  // queued again while it ran is reported by that run alone: a second start
  // would reach clients before (or between) that run's own outcome.
  std::unordered_set<const TaskImage*> running;
  for (const auto& image : stopping) running.insert(image.get());
  for (const auto& image : waiting) {
    if (running.count(image.get())) continue;
    OnCompressStart(image);
    OnCompressFailed(image, ErrorCompressFailed);
  }
}

void TaskManager::StartDispatcher() {
  std::call_once(dispatcherStarted_, [this] { dispatcher_ = std::thread([this] { ForeverDoCompress(); }); });
}

void TaskManager::Stop() {
  {
    std::scoped_lock lock(mu_);
    stopDispatcher_ = true;
  }
  dispatchWake_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
  // The workers use the manager to their last step: none may be left running.
  std::unique_lock lock(workersMu_);
  workersEnded_.wait(lock, [this] { return workerThreads_ == 0; });
}

void TaskManager::workerThreadEnded() {
  std::scoped_lock lock(workersMu_);
  --workerThreads_;
  workersEnded_.notify_all();
}

void TaskManager::Shutdown(std::chrono::milliseconds wait) {
  stopping_.store(true);
  img::StopAllTools();
  std::unique_lock lock(workersMu_);
  workersEnded_.wait_for(lock, wait, [this] { return workerThreads_ == 0; });
}

void TaskManager::ForeverDoCompress() {
  for (;;) {
    ImagePtr image;
    {
      // Taken and marked as handed out in one hold of the registry's lock, so
      // that a cancel never misses an image between the queue and its worker.
      // After Shutdown nothing more is taken.
      std::unique_lock lock(mu_);
      dispatchWake_.wait(lock, [this] {
        return stopDispatcher_ || (!stopping_.load() && waitingQueue_.Length() > 0);
      });
      if (stopDispatcher_) return;
      image = waitingQueue_.Pop();
      if (image) image->Dispatched();
    }
    if (!image) continue;
    // The worker starts before its token goes in, so N + 1 may run at once.
    if (startWorker(image)) parallelChan_.Put();
  }
}

namespace {
void setLastError(const ImagePtr& image, std::string reason) {
  std::scoped_lock lock(*image);
  image->LastError = std::move(reason);
}
}  // namespace

bool TaskManager::startWorker(const ImagePtr& image) {
  // No thread to be had (a process limit): wait and try again for a while,
  // then fail this one compression; the service itself goes on.
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      std::scoped_lock lock(workersMu_);
      ++workerThreads_;
    }
    try {
      std::thread([this, image] {
        util::LowerThreadPriority();  // copies and digests; its programs run lower still
        doCompress(image);
        workerThreadEnded();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      workerThreadEnded();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  image->DropDispatch();
  util::log::Error("[task] compress !!! " + image->Path + " no thread for the compression");
  setLastError(image, "no thread for the compression");
  OnCompressStart(image);
  OnCompressFailed(image, ErrorCompressFailed);
  return false;
}

void TaskManager::doCompress(const ImagePtr& image) {
  GateToken token(parallelChan_);
  // Compress(true) counts the hand-out as begun; every other way out gives it up.
  struct Handout {
    const ImagePtr& image;
    bool taken = false;
    ~Handout() {
      if (!taken) image->DropDispatch();
    }
  } handout{image};
  try {
    // Removed after it was taken from the queue: nothing to report.
    if (image->Removed()) return;
    util::log::Info("[task] compress ... " + image->Path);
    setLastError(image, {});
    OnCompressStart(image);
    handout.taken = true;
    util::Error err = image->Compress(paths_, true, &token);
    if (err) {
      util::log::Info("[task] compress !!! " + image->Path + " " + err.Message());
      // Not smaller is an outcome, and a stopped run the user's own doing: no
      // reason is kept for either, so a stopped image does not read as failed.
      if (!err.Is(ErrorCompressLarger) && !err.Is(img::ErrorToolCancelled)) setLastError(image, ReasonForUser(err));
      OnCompressFailed(image, err.Is(ErrorCompressLarger) ? ErrorCompressLarger : ErrorCompressFailed);
      return;
    }
    std::string result;
    int64_t size = 0;
    {
      std::scoped_lock imageLock(*image);
      result = image->CompressedImagePath();
      size = image->CompressedSize;
    }
    // The result's facts were read from the file itself as it took its name,
    // in the folder checked then; its name is not looked up again. A link put
    // at that name (or on its way) since must not lend it another file's size,
    // and its folder renamed since does not undo a compression that happened.
    if (auto st = util::Lstat(result); st.err) {
      util::log::Warn("[task] compress " + image->Path + " result no longer at " + result + ": " + st.err.Message());
    }
    util::log::Info("[task] compress >>> " + image->Path + " " + std::to_string(size));
    OnCompressSuccess(image);
  } catch (const std::exception& e) {
    // A worker never takes the service down; the client hears of a failure.
    util::log::Error(std::string("[task] compress !!! ") + image->Path + " " + e.what());
    setLastError(image, e.what());
    OnCompressFailed(image, ErrorCompressFailed);
  }
}

}  // namespace task
