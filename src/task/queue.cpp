// ImageQueue.
#include "task/queue.h"

#include <algorithm>
#include <iterator>

namespace task {

// Keeps the deque, which holds the order and a share in each record, in step with a set of raw
// pointers that answers whether a record is queued. Both change under one lock, so no caller sees
// them disagree. The pointers stay valid because the deque's own share keeps each queued record
// alive.
void ImageQueue::Append(const std::shared_ptr<TaskImage>& image) {
  std::scoped_lock lock(mu_);
  if (queued_.insert(image.get()).second) list.push_back(image);
}

std::shared_ptr<TaskImage> ImageQueue::Pop() {
  std::scoped_lock lock(mu_);
  if (list.empty()) return nullptr;
  auto first = std::move(list.front());
  list.pop_front();
  // The move left the deque's slot null, so the key has to come from `first`.
  queued_.erase(first.get());
  return first;
}

void ImageQueue::Remove(const std::shared_ptr<TaskImage>& image) {
  std::scoped_lock lock(mu_);
  if (queued_.erase(image.get()) == 0) return;
  // The set held the pointer, so the search finds it; erasing end() would be undefined.
  list.erase(std::find(list.begin(), list.end(), image));
}

std::vector<std::shared_ptr<TaskImage>> ImageQueue::Take(const std::unordered_set<const TaskImage*>& images) {
  std::vector<std::shared_ptr<TaskImage>> taken;
  std::scoped_lock lock(mu_);
  std::erase_if(list, [&](const std::shared_ptr<TaskImage>& image) {
    if (images.count(image.get()) == 0) return false;
    queued_.erase(image.get());
    taken.push_back(image);
    return true;
  });
  return taken;
}

std::vector<std::shared_ptr<TaskImage>> ImageQueue::TakeAll() {
  std::scoped_lock lock(mu_);
  std::vector<std::shared_ptr<TaskImage>> taken(std::make_move_iterator(list.begin()),
                                                std::make_move_iterator(list.end()));
  // Moving out left null pointers in the deque, which still count as elements until cleared.
  list.clear();
  queued_.clear();
  return taken;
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
  if (queued_.count(image.get()) == 0) return -1;
  return static_cast<int>(std::find(list.begin(), list.end(), image) - list.begin());
}

}  // namespace task
