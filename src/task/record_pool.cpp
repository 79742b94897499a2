// BlockPool.
#include "task/record_pool.h"

#include "platform/process.h"

namespace task {
namespace {

// Take serves blocks given back first, then cuts from the newest region, and asks for another
// region only when its rest is too small.
constexpr size_t kRegion = 1 << 20;

size_t rounded(size_t size) {
  constexpr size_t a = alignof(std::max_align_t);
  size = size < sizeof(void*) ? sizeof(void*) : size;
  // With an alignment of 16, 40 becomes 48, so neighbouring blocks stay aligned.
  return (size + a - 1) / a * a;
}

}  // namespace

BlockPool::BlockPool(size_t blockSize) : blockSize_(rounded(blockSize)) {}

void* BlockPool::Take() {
  std::scoped_lock lock(mu_);
  if (free_ != nullptr) {
    Free* block = free_;
    free_ = block->next;
    return block;
  }
  if (static_cast<size_t>(end_ - next_) < blockSize_) {
    const size_t bytes = blockSize_ > kRegion ? blockSize_ : kRegion;
    char* region = static_cast<char*>(util::PresentPages(bytes));
    if (region == nullptr) throw std::bad_alloc();
    next_ = region;
    end_ = region + bytes;
  }
  void* block = next_;
  next_ += blockSize_;
  return block;
}

void BlockPool::Give(void* block) {
  std::scoped_lock lock(mu_);
  // The link lives inside the returned block, so giving back needs no allocation.
  free_ = new (block) Free{free_};
}

}  // namespace task
