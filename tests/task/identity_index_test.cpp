#include "task/identity_index.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "task/image_model.h"

namespace task {
namespace {

// Whether the index holds exactly the model's pairs, asked key by key.
void expectSameAs(const IdentityIndex& index, const std::multimap<uint64_t, TaskImage*>& model,
                  const std::vector<std::shared_ptr<TaskImage>>& images, uint64_t keys) {
  ASSERT_EQ(index.Size(), model.size());
  for (uint64_t key = 0; key < keys; ++key) {
    for (const auto& image : images) {
      bool want = false;
      for (auto [it, end] = model.equal_range(key); it != end; ++it) want = want || it->second == image.get();
      const bool got = index.Any(key, [&](const TaskImage* i) { return i == image.get(); });
      ASSERT_EQ(got, want) << "key " << key << " image " << image->ID;
    }
  }
}

// Inserts and erases in a random order, with few keys so that runs of
// colliding slots form and the table grows and shrinks on the way: every
// moment it answers as a multimap would.
TEST(IdentityIndex, AnswersAsAMultimapThroughGrowthAndRemoval) {
  std::vector<std::shared_ptr<TaskImage>> images;
  for (int i = 0; i < 40; ++i) images.push_back(NewTaskImage("/i.png", 1));
  const uint64_t keys = 13;
  std::mt19937_64 rng(7);
  IdentityIndex index;
  std::multimap<uint64_t, TaskImage*> model;
  EXPECT_FALSE(index.Any(3, [](const TaskImage*) { return true; }));
  for (int step = 0; step < 3000; ++step) {
    const uint64_t key = rng() % keys;
    TaskImage* image = images[rng() % images.size()].get();
    // Mostly inserts first, mostly erases later: the table fills, then empties.
    const bool insert = (rng() % 100) < (step < 1500 ? 75u : 20u);
    if (insert) {
      index.Insert(key, image);
      model.emplace(key, image);
    } else {
      index.Erase(key, image);
      for (auto [it, end] = model.equal_range(key); it != end; ++it) {
        if (it->second == image) {
          model.erase(it);
          break;
        }
      }
    }
    if (step % 100 == 0) {
      expectSameAs(index, model, images, keys);
      if (HasFatalFailure()) return;
    }
  }
  expectSameAs(index, model, images, keys);
  // Emptied, it gave back most of its room.
  for (const auto& [key, image] : std::multimap<uint64_t, TaskImage*>(model)) index.Erase(key, image);
  EXPECT_EQ(index.Size(), 0u);
  EXPECT_LE(index.Capacity(), 16u);
}

}  // namespace
}  // namespace task
