// Tells an image's format by its first four bytes, never by its name.
#pragma once

#include <string>
#include <string_view>

namespace img {

// The format name of the file's first four bytes: "png", "jpg", "gif", "bmp",
// or "" when none matches. A file that cannot be opened gives "" and one
// warning "!!!DetectFileFormat <open error>"; a file shorter than four bytes
// (or whose read fails) gives "" silently. Never reports an error.
std::string DetectFileFormat(const std::string& path);

// The format name of `first4` (the first four bytes of a file): "png" for
// 89 'P' 'N' 'G', "jpg" for FF D8, "gif" for "GIF8", "bmp" for "BM", tested in
// that order; "" otherwise or when fewer than four bytes are given. Bytes past
// the fourth are never looked at.
std::string DetectBytesFormat(std::string_view first4);

}  // namespace img
