// What both sides of the file seam share: which names are images, and the
// digest of names and contents. Include from platform/fs_*.cpp only.
#pragma once

#include <cstdint>
#include <string_view>

namespace util {

// Whether the last element of `path` ends in .png, .jpg, .jpeg or .gif (any case).
bool HasImageExtension(std::string_view path);
// Whether `path` is an image's name with ".webp" added (a.png.webp), any case.
bool IsImageWebp(std::string_view path);

// Continues a Digest with more bytes: Digest(a + b, s) == DigestMore(Digest(a, s), b).
uint64_t DigestMore(uint64_t digest, std::string_view bytes);

}  // namespace util
