// IdentityIndex: linear probing, at most three quarters full.
#include "task/identity_index.h"

#include "platform/process.h"

namespace task {

size_t IdentityIndex::home(uint64_t key) const {
  // Keys are inode numbers and digests: mix them so that neighbours spread.
  key ^= key >> 30;
  key *= 0xbf58476d1ce4e5b9ULL;
  key ^= key >> 27;
  key *= 0x94d049bb133111ebULL;
  key ^= key >> 31;
  return static_cast<size_t>(key) & mask();
}

void IdentityIndex::resize(size_t slots) {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.reserve(slots);
  util::MakePresent(static_cast<void*>(slots_.data()), slots * sizeof(Slot));
  slots_.assign(slots, Slot{});
  for (const Slot& s : old) {
    if (s.image == nullptr) continue;
    size_t i = home(s.key);
    while (slots_[i].image != nullptr) i = (i + 1) & mask();
    slots_[i] = s;
  }
}

void IdentityIndex::Reserve(size_t count) {
  size_t slots = slots_.empty() ? 16 : slots_.size();
  while (count * 4 > slots * 3) slots *= 2;
  if (slots > slots_.size()) resize(slots);
}

void IdentityIndex::Insert(uint64_t key, TaskImage* image) {
  if ((size_ + 1) * 4 > slots_.size() * 3) resize(slots_.empty() ? 16 : slots_.size() * 2);
  size_t i = home(key);
  while (slots_[i].image != nullptr) i = (i + 1) & mask();
  slots_[i] = Slot{key, image};
  ++size_;
}

void IdentityIndex::Erase(uint64_t key, TaskImage* image) {
  if (slots_.empty()) return;
  size_t i = home(key);
  for (;; i = (i + 1) & mask()) {
    if (slots_[i].image == nullptr) return;
    if (slots_[i].key == key && slots_[i].image == image) break;
  }
  // Close the gap: move back every later entry of the run that may live in it.
  for (size_t j = (i + 1) & mask(); slots_[j].image != nullptr; j = (j + 1) & mask()) {
    const size_t h = home(slots_[j].key);
    // Whether h lies cyclically in (i, j]: then the entry must stay after i.
    const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot{};
  --size_;
  // A list that shrank a great deal gives its room back.
  if (slots_.size() > 16 && size_ * 8 < slots_.size()) resize(slots_.size() / 2);
}

}  // namespace task
