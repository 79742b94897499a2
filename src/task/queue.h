// ImageQueue: images waiting for compression, in order; each record at most once.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "task/image_model.h"

namespace task {

// Appending and taking the first image cost the same however long the queue
// is ("compress every image" queues them all under the registry's lock);
// Remove and IndexOf walk it, but only when the image is in it.
class ImageQueue {
 public:
  // Puts the image at the end unless it is queued already (then nothing changes).
  void Append(const std::shared_ptr<TaskImage>& image);
  // Takes the first image out; nullptr when empty.
  std::shared_ptr<TaskImage> Pop();
  // Takes the image out wherever it is; nothing when absent.
  void Remove(const std::shared_ptr<TaskImage>& image);
  // Takes out every image of `images` that is queued, in one pass over the
  // queue (a cancel may name thousands); returns them in queue order.
  std::vector<std::shared_ptr<TaskImage>> Take(const std::unordered_set<const TaskImage*>& images);
  // Takes out every image; returns them in queue order.
  std::vector<std::shared_ptr<TaskImage>> TakeAll();
  // Position from 0, or -1.
  int IndexOf(const std::shared_ptr<TaskImage>& image);
  int Length();

 private:
  int indexOf(const std::shared_ptr<TaskImage>& image) const;  // expects mu_ held

  std::mutex mu_;
  std::deque<std::shared_ptr<TaskImage>> list;   // guarded by mu_
  std::unordered_set<const TaskImage*> queued_;  // the records in list; guarded by mu_
};

}  // namespace task
