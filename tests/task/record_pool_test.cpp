#include "task/record_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "task/image_model.h"

namespace task {
namespace {

// Blocks are distinct, aligned and writable across many regions, and blocks
// given back are handed out again before new memory is taken.
TEST(BlockPool, DistinctAlignedBlocksReusedAfterGiveBack) {
  BlockPool pool(200);
  std::vector<void*> blocks;
  for (int i = 0; i < 20000; ++i) {  // some 4 MB: several regions
    void* b = pool.Take();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u);
    std::memset(b, i & 0xff, 200);
    blocks.push_back(b);
  }
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(static_cast<unsigned char*>(blocks[i])[199], i & 0xff);  // no block overlaps the next
  }
  std::set<void*> given(blocks.begin(), blocks.begin() + 100);
  for (void* b : given) pool.Give(b);
  std::set<void*> again;
  for (int i = 0; i < 100; ++i) again.insert(pool.Take());
  EXPECT_EQ(again, given);
}

// Records made through the pool live and die as any shared record does.
TEST(BlockPool, RecordsLiveAsLongAsAHolder) {
  std::weak_ptr<TaskImage> weak;
  {
    auto image = NewTaskImage("/p/a.png", 5);
    weak = image;
    auto copy = image;
    image.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(copy->Path, "/p/a.png");
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace task
