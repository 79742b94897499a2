// ImageQueue.
#include "task/queue.h"

namespace task {

void ImageQueue::Append(const std::shared_ptr<TaskImage>& image) {
  std::scoped_lock lock(mu_);
  if (indexOf(image) < 0) list.push_back(image);
}

std::shared_ptr<TaskImage> ImageQueue::Pop() {
  std::scoped_lock lock(mu_);
  if (list.empty()) return nullptr;
  auto first = list.front();
  list.erase(list.begin());
  return first;
}

void ImageQueue::Remove(const std::shared_ptr<TaskImage>& image) {
  std::scoped_lock lock(mu_);
  int i = indexOf(image);
  if (i >= 0) list.erase(list.begin() + i);
}

int ImageQueue::IndexOf(const std::shared_ptr<TaskImage>& image) {
  std::scoped_lock lock(mu_);
  return indexOf(image);
}

int ImageQueue::Length() {
  std::scoped_lock lock(mu_);
  return static_cast<int>(list.size());
}

int ImageQueue::indexOf(const std::shared_ptr<TaskImage>& image) const {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == image) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace task
