// File answers: content type by extension or content, Last-Modified and a
// content-bound ETag with conditional requests (304), byte ranges (206/416),
// and the plain-text 404/403/500 answers.
#pragma once

#include <cstdint>
#include <string>

#include "web/context.h"

namespace web {

struct FileAnswer {
  int status = 200;
  Headers headers;
  std::string body;     // error texts; empty for 200/206/304
  int fd = -1;          // open file to send from (owned; closed on destruction)
  uint64_t offset = 0;  // first byte to send
  uint64_t length = 0;  // bytes to send from fd
  FileAnswer() = default;
  FileAnswer(FileAnswer&& o) noexcept;
  FileAnswer& operator=(FileAnswer&&) = delete;
  FileAnswer(const FileAnswer&) = delete;
  ~FileAnswer();
};

// Decides the answer for sending `path` to the request `ctx`.
FileAnswer PrepareFileAnswer(const std::string& path, const Context& ctx);

// Content type from the extension, else from the first bytes.
std::string ContentTypeFor(const std::string& path, std::string_view firstBytes);

}  // namespace web
