// File answers.
#include "web/file_answer.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/fs.h"
#include "platform/time.h"
#include "util/path.h"
#include "util/strings.h"

namespace web {
namespace {

// Builds the answer for a file on disk: status, headers, and an open descriptor with the offset
// and length to send. PrepareFileAnswer opens the file, checks what it opened, sets the
// validators, and then decides between 304, a range and the whole file, in that order. Failures
// become short text answers. FileAnswer owns the descriptor and closes it when destroyed, so an
// early return needs no cleanup.
std::string httpDate(time_t t) {
  struct tm tm {};
  util::UtcCalendar(t, tm);
  char buf[64];
  // %a and %b follow the C locale setting; HTTP needs the English names of the default "C" locale.
  // Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

FileAnswer textError(int status, const char* text) {
  FileAnswer a;
  a.status = status;
  a.body = std::string(text) + "\n";
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return a;
}

FileAnswer openError(int err) {
  // EINVAL: not a regular file (a named pipe, a device): nothing to serve.
  if (err == ENOENT || err == ENOTDIR || err == EISDIR || err == EINVAL) return textError(404, "404 page not found");
  if (err == EACCES || err == EPERM) return textError(403, "403 Forbidden");
  return textError(500, "500 Internal Server Error");
}

// Parses a single "bytes=" range against `size`. Returns 1 for a range, 0 to
// ignore the header (serve the whole file), -1 when unsatisfiable.
int parseRange(const std::string& h, uint64_t size, uint64_t& first, uint64_t& len) {
  if (h.rfind("bytes=", 0) != 0) return 0;
  std::string spec = h.substr(6);
  if (spec.find(',') != std::string::npos) return 0;  // several ranges: the whole file is a valid answer
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return 0;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto num = [](const std::string& s, uint64_t& v) {
    // The largest 19-digit number is below 2^64, so the sum cannot overflow; a longer number makes
    // the header ignored.
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t x = 0, y = 0;
  if (a.empty()) {  // suffix: the last y bytes
    if (!num(b, y)) return 0;
    if (y == 0 || size == 0) return -1;
    // Asking for more than there is gives the whole file: "bytes=-500" on 200 bytes becomes first
    // 0, len 200.
    if (y > size) y = size;
    first = size - y;
    len = y;
    return 1;
  }
  if (!num(a, x)) return 0;
  // This also catches an empty file, so size - 1 below cannot wrap around.
  if (x >= size) return -1;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!num(b, y) || y < x) return 0;
    if (y >= size) y = size - 1;
  }
  first = x;
  // Both ends are inclusive. For 1000 bytes, "bytes=900-4999" has y cut to 999 and gives len 100.
  len = y - x + 1;
  return 1;
}

}  // namespace

FileAnswer::FileAnswer(FileAnswer&& o) noexcept
    : status(o.status), headers(std::move(o.headers)), body(std::move(o.body)), fd(o.fd), offset(o.offset),
      length(o.length) {
  // Leaves the source without the descriptor; otherwise both destructors would close it.
  o.fd = -1;
}

FileAnswer::~FileAnswer() {
  util::CloseFile(fd);
}

std::string ContentTypeFor(const std::string& path, std::string_view b) {
  // Taking the last path part first keeps a dot in a folder name from passing for an extension. A
  // known extension wins over the leading bytes, which are looked at only when it decides nothing.
  std::string base = util::path::Base(path);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = util::ToLower(base.substr(dot));
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    if (ext == ".bmp") return "image/bmp";
    if (ext == ".svg") return "image/svg+xml";
  }
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped.
  if (b.size() >= 14 && b.substr(0, 4) == "RIFF" && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (b.size() >= 2 && b.substr(0, 2) == "BM") return "image/bmp";
  return "application/octet-stream";
}

FileAnswer PrepareFileAnswer(const std::string& path, const Context& ctx) {
  if (!util::ValidName(path)) return openError(ENOENT);
  int errnum = 0;
  int fd = util::OpenReadOnly(path, errnum);
  if (fd < 0) return openError(errnum);
  FileAnswer a;
  // Handed over at once, so that each return below closes the file.
  a.fd = fd;
  util::FileInfo st;
  // Asks the open descriptor, not the path, so the checks and the bytes sent concern the same file
  // even if the name is replaced meanwhile.
  if (int e = util::InfoOf(fd, st); e != 0) return openError(e);
  if (st.isDir) return textError(404, "404 page not found");
  if (ctx.fileMustBe.ino != 0 && (st.dev != ctx.fileMustBe.dev || st.ino != ctx.fileMustBe.ino)) {
    return textError(404, "404 page not found");
  }
  const uint64_t size = static_cast<uint64_t>(st.size);
  // Seconds and nanoseconds as stat gives them: the nanoseconds never negative.
  int64_t mtimeSec = st.mtimeNs / 1000000000LL, mtimeNsec = st.mtimeNs % 1000000000LL;
  // Division rounds toward zero: -1500000000 ns gives -1 s and -500000000 ns, corrected here to -2
  // s and 500000000 ns.
  if (mtimeNsec < 0) {
    mtimeSec -= 1;
    mtimeNsec += 1000000000LL;
  }

  char head[512];
  int64_t n = util::ReadAt(fd, head, sizeof head, 0);
  // A failed read leaves this view empty, and the type then rests on the extension alone.
  std::string_view first(head, n > 0 ? static_cast<size_t>(n) : 0);

  // The modification time survives compression, so the validator also carries
  // the file's identity and size: one URL can serve new bytes with an old date.
  char etag[96];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx-%lx\"", static_cast<unsigned long long>(st.ino),
                static_cast<unsigned long long>(st.size), static_cast<unsigned long long>(mtimeSec),
                static_cast<long>(mtimeNsec));
  a.headers.emplace_back("Accept-Ranges", "bytes");
  a.headers.emplace_back("Cache-Control", "no-cache");
  a.headers.emplace_back("ETag", etag);
  a.headers.emplace_back("Last-Modified", httpDate(static_cast<time_t>(mtimeSec)));

  auto inm = ctx.Header("If-None-Match");
  bool notModified = false;
  if (inm) {
    // The header may list several tags or prefix one with W/, hence a search; the quotes in etag
    // keep it from matching part of a longer tag.
    notModified = inm->find(etag) != std::string::npos || *inm == "*";
  } else if (auto ims = ctx.Header("If-Modified-Since")) {
    time_t t = util::ParseHttpDate(*ims);
    // HTTP dates carry whole seconds, so the nanoseconds stay out of the comparison. A negative t
    // counts as no match.
    notModified = t >= 0 && static_cast<time_t>(mtimeSec) <= t;
  }
  if (notModified) {
    a.status = 304;
    return a;
  }

  a.headers.emplace_back("Content-Type", ContentTypeFor(path, first));
  a.offset = 0;
  a.length = size;
  auto range = ctx.Header("Range");
  // If-Range may hold a tag or a date, so the range is dropped only when neither fits.
  if (auto ifRange = ctx.Header("If-Range"); range && ifRange && *ifRange != etag &&
                                             util::ParseHttpDate(*ifRange) != static_cast<time_t>(mtimeSec)) {
    range.reset();  // the client's copy is stale: send it all
  }
  if (range) {
    uint64_t off = 0, len = 0;
    int r = parseRange(*range, size, off, len);
    if (r < 0) {
      FileAnswer bad = textError(416, "416 Requested Range Not Satisfiable");
      bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return bad;
    }
    // With r == 0 the offset and length of the whole file, set above, stand.
    if (r > 0) {
      a.status = 206;
      a.offset = off;
      a.length = len;
      a.headers.emplace_back("Content-Range", "bytes " + std::to_string(off) + "-" + std::to_string(off + len - 1) +
                                                  "/" + std::to_string(size));
    }
  }
  return a;
}

}  // namespace web
