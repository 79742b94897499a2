// IdentityIndex: registered images by a 64-bit key (a file's device and inode,
// a digest of its canonical path), for the registry's one-file-one-image check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace task {

class TaskImage;

// An open-addressing table of (key, image) pairs: 16 bytes a slot and no
// allocation per image, where a node-based map costs several times that for
// a list of a hundred thousand images. A key may be held by several images.
// Not locked: the registry guards it with its own lock.
class IdentityIndex {
 public:
  void Insert(uint64_t key, TaskImage* image);
  // Makes room for `count` pairs in all, so that adding many grows the table once.
  void Reserve(size_t count);
  // Takes out that pair; nothing when it is not there.
  void Erase(uint64_t key, TaskImage* image);
  // Whether `pred(image)` holds for one of the images under `key` (asked in
  // no particular order, until one answers true).
  template <class Pred>
  bool Any(uint64_t key, Pred&& pred) const {
    if (slots_.empty()) return false;
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.image == nullptr) return false;
      if (s.key == key && pred(s.image)) return true;
    }
  }
  size_t Size() const { return size_; }
  size_t Capacity() const { return slots_.size(); }

 private:
  struct Slot {
    uint64_t key = 0;
    TaskImage* image = nullptr;  // nullptr: the slot is free
  };
  size_t mask() const { return slots_.size() - 1; }
  size_t home(uint64_t key) const;
  void resize(size_t slots);

  std::vector<Slot> slots_;  // a power of two in size, or empty
  size_t size_ = 0;
};

}  // namespace task
