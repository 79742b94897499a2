// The API handlers.
#include "web/api.h"

#include <charconv>
#include <cstdio>
#include <mutex>

#include "util/fs.h"
#include "util/log.h"
#include "util/process.h"
#include "util/strings.h"
#include "web/assets.h"
#include "web/bind.h"
#include "web/json.h"

namespace web {
namespace {

task::TaskManager* gRegistryOverride = nullptr;

const char* kAck = "{\"ack\":true}";
const char* kSuccess = "{\"success\":true}";

// Binds the body or answers 400 with an empty body and the reader's message in the log.
template <class Record>
bool bindOr400(Context& c, Record& r) {
  if (util::Error e = Bind(c.body, r)) {
    c.Status(400);
    c.Error(e.Message());
    return false;
  }
  return true;
}

}  // namespace

task::TaskManager& Registry() { return gRegistryOverride ? *gRegistryOverride : *task::Manager; }
void SetRegistryForTest(task::TaskManager* m) { gRegistryOverride = m; }

namespace {

size_t digits(int64_t n) {
  size_t d = n < 0 ? 2 : 1;
  for (uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n); u >= 10; u /= 10) ++d;
  return d;
}

// The bytes appendEntry writes, but for escapes in the texts.
size_t entrySize(const ImageEntry& e) {
  size_t n = std::string_view(R"({"id":"","originalSize":,"path":""})").size() + e.id.size() + e.path.size() +
             digits(e.originalSize);
  if (e.compressed) n += std::string_view(R"("compressedSize":,)").size() + digits(e.compressedSize);
  if (!e.error.empty()) n += std::string_view(R"("error":"",)").size() + e.error.size();
  if (!e.output.empty()) n += std::string_view(R"(,"output":"")").size() + e.output.size();
  return n;
}

void appendNumber(std::string& s, int64_t n) {
  char num[24];
  // to_chars: a list of 100,000 images writes 200,000 numbers.
  const auto r = std::to_chars(num, num + sizeof num, n);
  s.append(num, static_cast<size_t>(r.ptr - num));
}

void appendEntry(std::string& s, const ImageEntry& e) {
  s += '{';
  if (e.compressed) {
    s += "\"compressedSize\":";
    appendNumber(s, e.compressedSize);
    s += ',';
  }
  if (!e.error.empty()) {
    s += "\"error\":";
    json::AppendQuoted(s, e.error);
    s += ',';
  }
  s += "\"id\":";
  json::AppendQuoted(s, e.id);
  s += ",\"originalSize\":";
  appendNumber(s, e.originalSize);
  if (!e.output.empty()) {
    s += ",\"output\":";
    json::AppendQuoted(s, e.output);
  }
  s += ",\"path\":";
  json::AppendQuoted(s, e.path);
  s += '}';
}

// {"files":[...]} of `n` entries whose sizes add up to `size`.
template <class EntryAt>
std::string encodeList(size_t n, size_t size, EntryAt&& entryAt) {
  std::string s;
  s.reserve(size + n + std::string_view(R"({"files":[]})").size());
  util::MakePresent(s.data(), s.capacity());
  s += "{\"files\":[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    appendEntry(s, entryAt(i));
  }
  s += "]}";
  return s;
}

}  // namespace

std::string EncodeImageList(const std::vector<ImageEntry>& entries) {
  size_t size = 0;
  for (const auto& e : entries) size += entrySize(e);
  return encodeList(entries.size(), size, [&](size_t i) { return entries[i]; });
}

std::string ImageListAnswer(const std::vector<task::ImagePtr>& images) {
  // Each record is read once, under its lock; then the answer is written into
  // a buffer of its final size (the list of 100,000 images is some 10 MB).
  constexpr int64_t kNotCompressed = -1;
  std::vector<int64_t> compressedSizes;
  compressedSizes.reserve(images.size());
  std::vector<std::pair<size_t, std::string>> errors;  // of the few that failed, by index
  std::vector<std::pair<size_t, std::string>> outputs;  // of those written elsewhere, by index
  size_t size = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const auto& img = images[i];
    ImageEntry e{img->ID, img->Path, img->OriginalSize};
    {
      std::scoped_lock lock(*img);
      e.compressed = img->IsCompressed;
      e.compressedSize = img->CompressedSize;
      if (!img->LastError.empty()) errors.emplace_back(i, img->LastError.str());
      if (img->IsCompressed && img->option && !(img->isReplacing() && !img->isReplacingWithDifferentFormat())) {
        outputs.emplace_back(i, img->CompressedImagePath());
      }
    }
    if (!errors.empty() && errors.back().first == i) e.error = errors.back().second;
    if (!outputs.empty() && outputs.back().first == i) e.output = outputs.back().second;
    compressedSizes.push_back(e.compressed ? e.compressedSize : kNotCompressed);
    size += entrySize(e);
  }
  size_t nextError = 0, nextOutput = 0;
  return encodeList(images.size(), size, [&](size_t i) {
    const auto& img = images[i];
    const int64_t compressed = compressedSizes[i];
    ImageEntry e{img->ID, img->Path, img->OriginalSize, compressed != kNotCompressed, compressed};
    if (nextError < errors.size() && errors[nextError].first == i) e.error = errors[nextError++].second;
    if (nextOutput < outputs.size() && outputs[nextOutput].first == i) e.output = outputs[nextOutput++].second;
    return e;
  });
}

void Info(Context& c) { c.JSON(200, kAck); }

void Include(Context& c) {
  PathList req;
  if (!bindOr400(c, req)) return;
  c.JSON(200, ImageListAnswer(Registry().Include(req.Paths)));
}

void RegisterImages(Context& c) { c.JSON(200, ImageListAnswer(Registry().Images())); }

void Remove(Context& c) {
  IDList req;
  if (!bindOr400(c, req)) return;
  Registry().Remove(req.IDs);
  c.JSON(200, kSuccess);
}

void Compress(Context& c) {
  IDsAndOption req;
  if (!bindOr400(c, req)) return;
  // The output folder is taken as the system reads it now ("OUT/link/.."
  // is where the link leads), once for the whole run: every image's result
  // name, the check whether it writes over the image, and the restore all
  // start from that one folder.
  task::ResolveOutputDir(*req.Option);
  Registry().Compress(req.IDs, req.Option);
  c.JSON(200, kAck);
}

void Cancel(Context& c) {
  IDList req;
  if (!bindOr400(c, req)) return;
  Registry().Cancel(req.IDs);
  c.JSON(200, kAck);
}

void Restore(Context& c) {
  IDList req;
  if (!bindOr400(c, req)) return;
  auto failed = Registry().Restore(req.IDs, req.KeepChanged);
  if (failed.empty()) {
    c.JSON(200, kSuccess);
    return;
  }
  // The client must learn which images are still compressed: their originals
  // stay in the cache, and the log says why.
  std::string body = "{\"failed\":[";
  for (size_t i = 0; i < failed.size(); ++i) {
    if (i) body += ',';
    body += json::Quote(failed[i].first->ID);
    c.Error("restore " + failed[i].first->ID + " " + failed[i].first->Path + ": " + failed[i].second.Message());
  }
  body += "],\"success\":false}";
  c.JSON(200, body);
}

void Image(Context& c) {
  const std::string id = c.Param("id");
  const std::string type = c.Param("type");
  util::log::Info("image: " + type + " " + id);
  if (util::HasControl(id) || util::HasControl(type)) {
    c.Status(400);
    c.Error("control character in image key or type");
    return;
  }
  task::ImagePtr image = Registry().GetImage(id);
  if (!image) {
    c.Status(404);
    c.Error("image not found");
    return;
  }
  if (type == "original") {
    std::string p;
    {
      std::scoped_lock lock(*image);
      p = image->OriginalImagePath();
    }
    c.File(p);
  } else if (type == "thumbnail") {
    auto thumb = image->ThumbnailImagePath();
    if (!thumb.err) {
      c.File(thumb.value);
      return;
    }
    std::string source;
    {
      std::scoped_lock lock(*image);
      source = image->OriginalImagePath();
    }
    util::log::Warn("thumbnail " + source + " " + thumb.err.Message());
    c.Data(200, "image/png", std::string(FSMustByte(false, "/no-thumbnail.png")));
  } else if (type == "compressed") {
    std::string p;
    std::pair<uint64_t, uint64_t> number;
    {
      std::scoped_lock lock(*image);
      p = image->CompressedImagePath();
      number = image->CompressedFileNumber();
    }
    if (p.empty()) {
      c.Status(404);
      c.Error("image not compressed");
      return;
    }
    // Only the file kerno wrote: whoever may write in an output folder could
    // put a link to any file of the user's at the result's name.
    c.fileMustBe = {number.first, number.second};
    c.File(p);
  } else {
    c.Status(404);
    c.Error("unknown image type");
  }
}

}  // namespace web
