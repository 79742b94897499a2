// Format detection by content.
#include "img/detect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.h"
#include "util/fs.h"
#include "util/log.h"

namespace img {

std::string DetectFileFormat(const std::string& path) {
  int fd = util::ValidName(path) ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    int err = util::ValidName(path) ? errno : EINVAL;
    util::log::Warn("!!!DetectFileFormat " + util::Error::Errno("open", path, err).Message());
    return "";
  }
  char head[4];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof head) return "";
  return DetectBytesFormat(std::string_view(head, sizeof head));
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
