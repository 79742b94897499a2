// Fixed-size blocks for the image records of a long list, taken from regions
// whose pages are made present at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace task {

// Blocks of one size, handed out and taken back under a lock. A list of
// 100,000 images allocates that many records in one request: from the
// general heap each fresh page costs a fault (and each block a header),
// here a region of pages costs one system call. Regions are never given back;
// blocks freed are handed out again.
class BlockPool {
 public:
  explicit BlockPool(size_t blockSize);
  void* Take();
  void Give(void* block);

 private:
  struct Free {
    Free* next;
  };
  const size_t blockSize_;
  std::mutex mu_;
  Free* free_ = nullptr;   // guarded by mu_
  char* next_ = nullptr;   // guarded by mu_: the unused rest of the newest region
  char* end_ = nullptr;    // guarded by mu_
};

// The pool of blocks of `Size` bytes; it lives as long as the process (records
// may be freed by threads still running at exit).
template <size_t Size>
BlockPool& PoolOf() {
  static BlockPool* pool = new BlockPool(Size);
  return *pool;
}

// An allocator for std::allocate_shared: the record and its control block
// come from a BlockPool. Address-sanitizer builds use the general heap, which
// it watches.
template <class T>
struct RecordAllocator {
  using value_type = T;
  RecordAllocator() = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) {}  // NOLINT: rebinding must be implicit

  T* allocate(size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<T*>(::operator new(n * sizeof(T)));
#else
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(PoolOf<sizeof(T)>().Take());
#endif
  }
  void deallocate(T* p, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    (void)n;
    ::operator delete(p);
#else
    if (n != 1) return ::operator delete(p);
    PoolOf<sizeof(T)>().Give(p);
#endif
  }
  template <class U>
  bool operator==(const RecordAllocator<U>&) const {
    return true;
  }
};

}  // namespace task
