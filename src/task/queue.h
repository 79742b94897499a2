// ImageQueue: images waiting for compression, in order; each record at most once.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "task/image_model.h"

namespace task {

class ImageQueue {
 public:
  // Puts the image at the end unless it is queued already (then nothing changes).
  void Append(const std::shared_ptr<TaskImage>& image);
  // Takes the first image out; nullptr when empty.
  std::shared_ptr<TaskImage> Pop();
  // Takes the image out wherever it is; nothing when absent.
  void Remove(const std::shared_ptr<TaskImage>& image);
  // Position from 0, or -1.
  int IndexOf(const std::shared_ptr<TaskImage>& image);
  int Length();

 private:
  int indexOf(const std::shared_ptr<TaskImage>& image) const;  // expects mu_ held

  std::mutex mu_;
  std::vector<std::shared_ptr<TaskImage>> list;  // guarded by mu_
};

}  // namespace task
