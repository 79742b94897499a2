// The answer that lists images ({"files":[...]}), written for POST /include
// and GET /images, and the one kept for GET /images while nothing it shows
// has changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "task/task_manager.h"

namespace web {

// One image of a list answer; compressedSize only while compressed. The texts
// are views into the image record (its ID and Path never change).
struct ImageEntry {
  std::string_view id;
  std::string_view path;
  int64_t originalSize = 0;
  bool compressed = false;
  int64_t compressedSize = 0;
  std::string_view error = {};  // why its last compression failed; empty otherwise
  // Where its result is when that is not the image's own name (written into a
  // folder, or to WebP); empty otherwise.
  std::string_view output = {};
};

// {"files":[{"compressedSize":..,"error":..,"id":..,"originalSize":..,"output":..,"path":..},...]}
std::string EncodeImageList(const std::vector<ImageEntry>& entries);
// The same answer for the images, each read under its own lock (one at a
// time) and written straight into the answer: no copy of any path.
std::string ImageListAnswer(const std::vector<task::ImagePtr>& images);
// The same, shared with every reader while nothing it shows has changed.
std::shared_ptr<const std::string> SharedImageListAnswer(std::vector<task::ImagePtr> images);

}  // namespace web
