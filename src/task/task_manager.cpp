// TaskManager: registry operations, queueing, restoring and the dispatcher.
#include "task/task_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "task/errors.h"
#include "util/fs.h"
#include "util/log.h"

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
}

void TaskManager::unregister(const ImagePtr& image) {
  auto it = path2image.find(image->Path);
  if (it == path2image.end()) return;
  id2image.erase(image->ID);
  path2image.erase(it);
  waitingQueue_.Remove(image);
}

ImagePtr TaskManager::lookup(const std::string& key) const {
  if (auto it = id2image.find(key); it != id2image.end()) return it->second;
  if (auto it = path2image.find(key); it != path2image.end()) return it->second;
  return nullptr;
}

std::vector<ImagePtr> TaskManager::Include(const std::vector<std::string>& paths) {
  std::scoped_lock lock(mu_);
  // Discovery reads the file system under the registry's lock on purpose: two
  // concurrent includes of the same folder must not both register a path.
  auto found = util::GrepImages(paths);
  std::vector<ImagePtr> added;
  for (const auto& [path, info] : found) {  // std::map iterates in byte order
    if (has(path)) continue;
    auto image = NewTaskImage(path, info.size);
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
    std::scoped_lock imageLock(*image);
    if (!image->backupPath.empty()) {
      if (image->originalOnlyInBackup) {
        // The file at Path may be a damaged result and this copy the only sound
        // original: leave it in the cache rather than lose the user's image.
        util::log::Warn("[task] remove keeps backup " + image->backupPath + " of " + image->Path);
      } else {
        (void)std::remove(image->backupPath.c_str());  // a failed delete is ignored
      }
      image->backupPath.clear();
    }
    if (!image->thumbnailPath.empty()) {
      (void)std::remove(image->thumbnailPath.c_str());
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

void TaskManager::Restore(const std::vector<std::string>& keys) {
  std::scoped_lock lock(mu_);
  for (const auto& key : keys) {
    ImagePtr image = lookup(key);
    if (!image) continue;
    (void)image->Restore();  // the caller learns nothing of single images
    waitingQueue_.Remove(image);
  }
}

void TaskManager::StartDispatcher() {
  std::call_once(dispatcherStarted_, [this] { std::thread([this] { ForeverDoCompress(); }).detach(); });
}

void TaskManager::ForeverDoCompress() {
  for (;;) {
    ImagePtr image = waitingQueue_.Pop();
    if (!image) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The worker starts before its token goes in, so N + 1 may run at once.
    std::thread([this, image] { doCompress(image); }).detach();
    parallelChan_.Put();
  }
}

void TaskManager::doCompress(const ImagePtr& image) {
  GateToken token(parallelChan_);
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
