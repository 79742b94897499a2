// Format detection by content.
#include "img/detect.h"

#include "util/error.h"
#include "platform/fs.h"
#include "util/log.h"

namespace img {

std::string DetectFileFormat(const std::string& path) {
  auto head = util::ReadFilePrefix(path, 4);
  if (head.err) {
    // A file that cannot be read after it opened is simply not an image.
    if (head.err.Message().rfind("open ", 0) == 0) util::log::Warn("!!!DetectFileFormat " + head.err.Message());
    return "";
  }
  if (head.value.size() < 4) return "";
  return DetectBytesFormat(head.value);
}

std::string DetectBytesFormat(std::string_view first4) {
  if (first4.size() < 4) return "";
  std::string_view b = first4.substr(0, 4);
  if (b == std::string_view("\x89PNG", 4)) return "png";
  if (b.substr(0, 2) == std::string_view("\xFF\xD8", 2)) return "jpg";
  if (b == "GIF8") return "gif";
  if (b.substr(0, 2) == "BM") return "bmp";
  return "";
}

}  // namespace img
