// TaskManager: registry operations, queueing, restoring and the dispatcher.
#include "task/task_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <system_error>

#include "img/exec.h"
#include "task/backup_journal.h"
#include "task/errors.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/path.h"

namespace task {

TaskManager* Manager = nullptr;

int DefaultParallelism() {
  unsigned n = std::thread::hardware_concurrency();
  return n > 1 ? static_cast<int>(n) - 1 : 1;
}

void InitManager() {
  static TaskManager manager(DefaultParallelism());
  Manager = &manager;
  manager.StartDispatcher();
}

TaskManager::TaskManager(int parallel)
    : OnCompressStart([](const ImagePtr&) {}),
      OnCompressSuccess([](const ImagePtr&) {}),
      OnCompressFailed([](const ImagePtr&, const util::Error&) {}),
      parallelChan_(parallel) {}

bool TaskManager::has(const std::string& path) const { return path2image.count(path) != 0; }

void TaskManager::register_(const ImagePtr& image) {
  id2image[image->ID] = image;
  path2image[image->Path] = image;
  if (image->fileIno != 0) file2image[{image->fileDev, image->fileIno}] = image.get();
  if (image->realDigest != 0) real2image[image->realDigest] = image.get();
}

bool TaskManager::listedElsewhere(uint64_t dev, uint64_t ino, uint64_t realDigest) const {
  if (ino != 0) {
    if (auto it = file2image.find({dev, ino}); it != file2image.end()) {
      // Confirm: a compression in place gives an image a new file, and the old
      // number may since belong to another file.
      auto now = util::Stat(it->second->Path);
      if (now.err.Ok() && now.value.dev == dev && now.value.ino == ino) return true;
    }
  }
  return realDigest != 0 && real2image.count(realDigest) != 0;
}

void TaskManager::unregister(const ImagePtr& image) {
  auto it = path2image.find(image->Path);
  if (it == path2image.end()) return;
  id2image.erase(image->ID);
  path2image.erase(it);
  if (auto f = file2image.find({image->fileDev, image->fileIno}); f != file2image.end() && f->second == image.get()) {
    file2image.erase(f);
  }
  if (auto r = real2image.find(image->realDigest); r != real2image.end() && r->second == image.get()) {
    real2image.erase(r);
  }
  waitingQueue_.Remove(image);
}

ImagePtr TaskManager::lookup(const std::string& key) const {
  if (auto it = id2image.find(key); it != id2image.end()) return it->second;
  if (auto it = path2image.find(key); it != path2image.end()) return it->second;
  return nullptr;
}

std::vector<ImagePtr> TaskManager::Include(const std::vector<std::string>& paths) {
  // The walk and the per-file facts need no lock: other requests go on
  // meanwhile. Whether a path is new is decided under the lock below, so two
  // includes of one folder still register each file once.
  std::vector<std::string> webps, temps;
  // Temporary files left by a run that was killed part way are litter.
  auto found = util::GrepImages(paths, &webps, &temps);
  struct Candidate {
    util::FileInfo info;
    uint64_t realDigest = 0;
    bool fromWebp = false;
    bool hasBackup = false;
  };
  std::map<std::string, Candidate> candidates;
  std::set<std::string> backups;
  for (const auto& name : util::ListFileNames(BackupDir())) {
    if (util::IsTempName(name)) temps.push_back(util::path::JoinSlash(BackupDir(), name));
    else backups.insert(name);
  }
  util::RemoveStaleTemps(temps);
  std::map<std::string, std::string> realDirs;  // one realpath per folder, not per file
  auto realDigest = [&](const std::string& p, bool isLink) -> uint64_t {
    std::string real;
    if (isLink) {
      if (auto r = util::RealPath(p); r.err.Ok()) real = r.value;
    } else {
      const std::string dir = util::path::Dir(p);
      auto it = realDirs.find(dir);
      if (it == realDirs.end()) {
        auto r = util::RealPath(dir);
        it = realDirs.emplace(dir, r.err.Ok() ? r.value : std::string()).first;
      }
      if (!it->second.empty()) real = util::path::Join(it->second, util::path::Base(p));
    }
    return real.empty() ? 0 : util::Digest(real) | 1;  // 0 means "unknown"
  };
  for (auto& [path, listed] : found) {
    Candidate c;
    c.info = listed;
    // A link is listed by its own name but stands for its target's bytes.
    if (listed.isSymlink) {
      auto target = util::Stat(path);
      if (target.err) continue;
      c.info = target.value;
    }
    // Only regular files: reading a pipe named like an image would never end.
    if (!c.info.isRegular) continue;
    c.realDigest = realDigest(path, listed.isSymlink);
    c.hasBackup = !backups.empty() && backups.count(CacheFileName(path)) != 0;
    candidates.emplace(path, c);
  }
  // A WebP conversion in place left only NAME.webp; its image comes back when
  // the cache holds its backup.
  for (const auto& w : webps) {
    std::string image = w.substr(0, w.size() - 5);
    if (candidates.count(image) || !backups.count(CacheFileName(image)) || util::Lstat(image).err.Ok()) continue;
    Candidate c;
    c.fromWebp = true;
    c.hasBackup = true;
    c.realDigest = realDigest(image, false);
    candidates.emplace(image, c);
  }

  std::scoped_lock lock(mu_);
  std::vector<ImagePtr> added;
  for (const auto& [path, c] : candidates) {  // std::map iterates in byte order
    if (has(path)) continue;
    if (listedElsewhere(c.info.dev, c.info.ino, c.realDigest)) continue;
    Reconciled rec;
    if (c.hasBackup) rec = Reconcile(path);
    const bool takeBack = rec.kind == Reconciled::Kind::TakeBack;
    if (c.fromWebp && !takeBack) continue;
    auto image = NewTaskImage(path, takeBack ? rec.originalSize : c.info.size);
    image->fileDev = c.info.dev;
    image->fileIno = c.info.ino;
    image->realDigest = c.realDigest;
    if (takeBack) {
      image->TakeBack(rec.backupPath, rec.record.format, rec.record.result.size, rec.record.original,
                      rec.record.result);
    }
    register_(image);
    added.push_back(std::move(image));
  }
  return added;
}

std::vector<ImagePtr> TaskManager::Images() {
  std::scoped_lock lock(mu_);
  std::vector<ImagePtr> all;
  all.reserve(path2image.size());
  for (const auto& [path, image] : path2image) all.push_back(image);
  return all;
}

ImagePtr TaskManager::GetImage(const std::string& key) {
  std::scoped_lock lock(mu_);
  return lookup(key);
}

void TaskManager::Remove(const std::vector<std::string>& keys) {
  std::scoped_lock lock(mu_);
  for (const auto& key : keys) {
    ImagePtr image = lookup(key);
    if (!image) continue;
    unregister(image);
    // A running compression is stopped first; it leaves the image untouched.
    image->CancelRunning();
    std::scoped_lock imageLock(*image);
    if (!image->backupPath.empty()) {
      if (image->originalOnlyInBackup) {
        // Putting the original back failed: this copy may be the only sound
        // original. Leave it in the cache rather than lose the user's image.
        util::log::Warn("[task] remove keeps backup " + image->backupPath + " of " + image->Path);
      } else {
        DeleteBackup(image->backupPath);  // a failed delete is ignored
      }
      image->backupPath.clear();
    }
    if (!image->thumbnailPath.empty()) {
      (void)util::RemoveFile(image->thumbnailPath);
      image->thumbnailPath.clear();
    }
  }
}

void TaskManager::queueImage(const ImagePtr& image, const std::shared_ptr<const Option>& option) {
  {
    std::scoped_lock imageLock(*image);
    // A compressed image keeps the option its standing result was made with,
    // so that its paths and its restore follow that compression.
    if (!image->IsCompressed) image->option = option;
  }
  waitingQueue_.Append(image);
}

void TaskManager::Compress(const std::vector<std::string>& keys, const std::shared_ptr<const Option>& option) {
  std::scoped_lock lock(mu_);
  if (keys.empty()) {
    for (const auto& [id, image] : id2image) queueImage(image, option);
    return;
  }
  for (const auto& key : keys) {
    if (ImagePtr image = lookup(key)) queueImage(image, option);
  }
}

std::vector<std::pair<ImagePtr, util::Error>> TaskManager::Restore(const std::vector<std::string>& keys) {
  std::scoped_lock lock(mu_);
  std::vector<std::pair<ImagePtr, util::Error>> failed;
  for (const auto& key : keys) {
    ImagePtr image = lookup(key);
    if (!image) continue;
    util::Error e = image->Restore();
    if (e && !e.Is(errorNotCompressed)) {
      util::log::Error("[task] restore !!! " + image->Path + " " + e.Message());
      failed.emplace_back(image, e);
    }
    waitingQueue_.Remove(image);
  }
  return failed;
}

void TaskManager::StartDispatcher() {
  std::call_once(dispatcherStarted_, [this] { std::thread([this] { ForeverDoCompress(); }).detach(); });
}

void TaskManager::Shutdown(std::chrono::milliseconds wait) {
  stopping_.store(true);
  img::StopAllTools();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (activeWorkers_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TaskManager::ForeverDoCompress() {
  for (;;) {
    ImagePtr image = stopping_.load() ? nullptr : waitingQueue_.Pop();
    if (!image) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The worker starts before its token goes in, so N + 1 may run at once.
    if (startWorker(image)) parallelChan_.Put();
  }
}

bool TaskManager::startWorker(const ImagePtr& image) {
  // No thread to be had (a process limit): wait and try again for a while,
  // then fail this one compression; the service itself goes on.
  for (int attempt = 0; attempt < 50; ++attempt) {
    try {
      std::thread([this, image] { doCompress(image); }).detach();
      return true;
    } catch (const std::system_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  util::log::Error("[task] compress !!! " + image->Path + " no thread for the compression");
  OnCompressStart(image);
  OnCompressFailed(image, ErrorCompressFailed);
  return false;
}

void TaskManager::doCompress(const ImagePtr& image) {
  GateToken token(parallelChan_);
  struct Active {
    std::atomic<int>& n;
    explicit Active(std::atomic<int>& c) : n(c) { ++n; }
    ~Active() { --n; }
  } active(activeWorkers_);
  try {
    util::log::Info("[task] compress ... " + image->Path);
    OnCompressStart(image);
    util::Error err = image->Compress();
    if (err) {
      util::log::Info("[task] compress !!! " + image->Path + " " + err.Message());
      OnCompressFailed(image, err.Is(ErrorCompressLarger) ? ErrorCompressLarger : ErrorCompressFailed);
      return;
    }
    std::string result;
    {
      std::scoped_lock imageLock(*image);
      result = image->CompressedImagePath();
    }
    auto st = util::Stat(result);
    if (st.err) {
      util::log::Info("[task] compress !!! " + image->Path + " " + st.err.Message());
      OnCompressFailed(image, ErrorCompressFileFailed);
      return;
    }
    util::log::Info("[task] compress >>> " + image->Path + " " + std::to_string(st.value.size));
    OnCompressSuccess(image);
  } catch (const std::exception& e) {
    // A worker never takes the service down; the client hears of a failure.
    util::log::Error(std::string("[task] compress !!! ") + image->Path + " " + e.what());
    OnCompressFailed(image, ErrorCompressFailed);
  }
}

}  // namespace task
