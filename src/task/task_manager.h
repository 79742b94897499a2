// TaskManager: the registry of images, its waiting queue, the gate and the
// compression dispatcher.
//
// Lock order: the registry's lock first; under it at most one further lock at
// a time — one image's lock or the queue's lock, never both. Nothing takes the
// registry's lock while holding an image's or the queue's lock. Progress
// callbacks run with none of these held. The dispatcher's wait for work (a
// condition variable on the registry's lock) releases that lock; the count of
// worker threads has a lock of its own, taken with no other held.
//
// No file work and no wait under the registry's lock: an operation looks its
// images up under it, acts with it released (copies, flushes, renames,
// deletions, digests, stopping a program), and publishes the outcome under
// it again. Images being worked on are marked busy on their own record.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "task/gate.h"
#include "task/identity_index.h"
#include "task/image_model.h"
#include "task/paths.h"
#include "task/queue.h"
#include "platform/fs.h"

namespace task {

using ImagePtr = std::shared_ptr<TaskImage>;

class TaskManager {
 public:
  // `paths`: the tool folder, the cache and the programs' time limit, for
  // every image of this registry. `parallel` is the gate's capacity N (at least 1).
  TaskManager(Paths paths, int parallel);
  // Stops it first (see Stop).
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Registers the images found under `paths` that are not in the list yet and
  // returns exactly those, ascending by path (IDs drawn in that order). A file
  // already listed under another spelling (relative, "//", a linked folder, a
  // hard link) is not added again. An image whose backup from an earlier run
  // matches it is taken back as compressed (see Reconcile), as is a WebP
  // conversion in place found by its ".webp" file.
  std::vector<ImagePtr> Include(const std::vector<std::string>& paths);
  // Every registered image, ascending by path.
  std::vector<ImagePtr> Images();
  // The image with that ID, else with that path, else nullptr.
  ImagePtr GetImage(const std::string& key);
  // Unregisters the named images (and withdraws them from the queue), deleting
  // their backups and thumbnails; image files and results are never deleted.
  // A running compression is stopped and a running restore finished first;
  // the images stay listed until their files are dealt with.
  void Remove(const std::vector<std::string>& keys);

  // Gives each named (or, for an empty list, every) image the option unless it
  // is compressed, and appends it to the waiting queue.
  void Compress(const std::vector<std::string>& keys, const std::shared_ptr<const Option>& option);
  // Restores each named image and withdraws it from the queue. A running
  // compression of that image is stopped first. Returns the images whose
  // restore failed, with why (each also logged); they keep their backups.
  // `keepChanged`: see TaskImage::Restore.
  std::vector<std::pair<ImagePtr, util::Error>> Restore(const std::vector<std::string>& keys,
                                                        bool keepChanged = false);

  // Takes each named (or, for an empty list, every) image off the waiting
  // queue and stops its running compression; image files are untouched, as
  // when a restore stops one. Each image taken off the queue is reported as a
  // compression that failed (OnCompressStart, then OnCompressFailed with
  // ErrorCompressFailed), as a stopped run reports itself. Returns once the
  // stopped runs have cleaned up; one already putting its result in place
  // finishes.
  void Cancel(const std::vector<std::string>& keys);

  // For an orderly stop: no new compression starts, every running program is
  // killed, and the call waits (at most `wait`) until the workers have cleaned
  // up; their images are untouched, since nothing is replaced before the end.
  void Shutdown(std::chrono::milliseconds wait);

  // Starts the dispatcher on its own thread (once). It runs until Stop.
  void StartDispatcher();
  // The dispatcher loop: wait for a queued image, pop it, start a worker, then
  // put a token into the gate; returns once Stop asks it to.
  void ForeverDoCompress();
  // Ends the dispatcher and waits for it, then for every worker it started to
  // finish its compression (running programs are not killed; images still
  // queued stay queued). Afterwards nothing runs on the manager and it may be
  // destroyed. Takes the registry's lock briefly; call from one thread, not
  // from a progress callback.
  void Stop();

  const Paths& paths() const { return paths_; }
  ImageQueue& waitingQueue() { return waitingQueue_; }
  Gate& parallelChan() { return parallelChan_; }

  // Progress callbacks; set once at start-up before requests arrive.
  std::function<void(const ImagePtr&)> OnCompressStart;
  std::function<void(const ImagePtr&)> OnCompressSuccess;
  std::function<void(const ImagePtr&, const util::Error&)> OnCompressFailed;

  // The worker: compresses one image and reports through the callbacks; gives
  // its gate token back on every way out.
  void doCompress(const ImagePtr& image);

 private:
  using PathIter = std::vector<ImagePtr>::const_iterator;
  // The first image at or after `from` whose Path is not below `path`;
  // searches forward from `from`, so a run of ascending paths costs little.
  static PathIter seekPath(PathIter from, PathIter end, std::string_view path);
  // Adds the new images (ascending by Path, not registered yet) to the two
  // lists; Include has put them into the identity indexes as it made them.
  void register_(const std::vector<ImagePtr>& images);  // expects mu_ held
  // Takes the image out of the identity indexes and the queue; the two lists
  // are compacted by the caller (dropFromLists), once for a whole removal.
  void unregister(const ImagePtr& image);  // expects mu_ held
  void dropFromLists(const std::unordered_set<const TaskImage*>& gone);  // expects mu_ held
  // Whether the file (identity, canonical path digest) is listed under another spelling.
  bool listedElsewhere(uint64_t dev, uint64_t ino, uint64_t realDigest) const;  // expects mu_ held
  bool startWorker(const ImagePtr& image);  // false: no thread, the image has failed
  ImagePtr lookup(const std::string& key) const;       // expects mu_ held
  void queueImage(const ImagePtr& image, const std::shared_ptr<const Option>& option);  // expects mu_ held

  const Paths paths_;
  std::mutex mu_;
  ImageQueue waitingQueue_;
  // Flat sorted lists rather than maps of strings: a list of 100,000 images
  // keeps each path once (in its record) and costs a pointer or two an image here.
  // Every registered image ascending by Path (byte order); holds the records. Guarded by mu_.
  std::vector<ImagePtr> path2image;
  // The same images ascending by ID taken as a number. Guarded by mu_.
  std::vector<TaskImage*> id2image;
  // One file, one image: the file identity and the digest of the canonical
  // path each image had when it was added. Guarded by mu_.
  IdentityIndex file2image;  // key: fileKey(fileDev, fileIno)
  IdentityIndex real2image;  // key: realDigest
  // Backup names (CacheFileName) that an addition is reconciling with no lock
  // held; no other addition decides about them meanwhile. Guarded by mu_.
  std::unordered_set<std::string> reconciling_;
  Gate parallelChan_;
  std::once_flag dispatcherStarted_;
  std::thread dispatcher_;
  // Wakes the dispatcher: an image queued, or Stop. Waited on with mu_.
  std::condition_variable dispatchWake_;
  bool stopDispatcher_ = false;  // guarded by mu_
  std::atomic<bool> stopping_{false};
  // Worker threads started and not yet ended, the whole thread counted (the
  // ones above count doCompress only): Stop waits for them to reach 0.
  std::mutex workersMu_;
  std::condition_variable workersEnded_;
  int workerThreads_ = 0;  // guarded by workersMu_
  void workerThreadEnded();
};

// N for the gate: the logical processors available at start, less one, at least 1.
int DefaultParallelism();

}  // namespace task
