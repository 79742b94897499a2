// The image list answer: its encoder and the answer kept for GET /images.
#include "web/list_answer.h"

#include <charconv>
#include <mutex>
#include <utility>

#include "platform/process.h"
#include "web/json.h"

namespace web {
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

// {"files":[...]} of `n` entries whose sizes add up to `size`, into `s`
// (whose storage is kept when large enough).
template <class EntryAt>
void encodeList(std::string& s, size_t n, size_t size, EntryAt&& entryAt) {
  s.clear();
  const size_t want = size + n + std::string_view(R"({"files":[]})").size();
  if (s.capacity() < want) {
    s = {};
    s.reserve(want);
    util::MakePresent(s.data(), s.capacity());
  }
  s += "{\"files\":[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    appendEntry(s, entryAt(i));
  }
  s += "]}";
}

}  // namespace

std::string EncodeImageList(const std::vector<ImageEntry>& entries) {
  size_t size = 0;
  for (const auto& e : entries) size += entrySize(e);
  std::string s;
  encodeList(s, entries.size(), size, [&](size_t i) { return entries[i]; });
  return s;
}

namespace {

// What the list shows of the images that changes, read under each image's
// lock (their ID, Path and OriginalSize never change). Kept small: the list
// of 100,000 images is read whole for each reader.
struct Listed {
  struct Sizes {
    bool compressed = false;
    int64_t compressedSize = 0;
    bool operator==(const Sizes&) const = default;
  };
  // Of the few images that failed or were written elsewhere.
  struct Texts {
    size_t index = 0;
    std::string error;
    std::string output;
    bool operator==(const Texts&) const = default;
  };
  std::vector<Sizes> sizes;  // one per image
  std::vector<Texts> texts;  // by index
  bool operator==(const Listed&) const = default;
};

// Into `listed`, whose storage is kept: the list is read over and over, and
// fresh memory for 10,000 entries costs more than reading them.
void readListed(const std::vector<task::ImagePtr>& images, Listed& listed) {
  listed.sizes.resize(images.size());
  listed.texts.clear();
  for (size_t i = 0; i < images.size(); ++i) {
    const auto& img = images[i];
    std::scoped_lock lock(*img);
    listed.sizes[i] = {img->IsCompressed, img->IsCompressed ? img->CompressedSize : 0};
    const bool elsewhere =
        img->IsCompressed && img->option && !(img->isReplacing() && !img->isReplacingWithDifferentFormat());
    if (!img->LastError.empty() || elsewhere) {
      listed.texts.push_back({i, img->LastError.str(), elsewhere ? img->CompressedImagePath() : std::string()});
    }
  }
}

void encodeImages(std::string& out, const std::vector<task::ImagePtr>& images, const Listed& listed) {
  // Entries in order, the texts found by a cursor of the reader's own.
  auto reader = [&] {
    return [&, nextText = size_t{0}](size_t i) mutable {
      const auto& img = *images[i];
      const Listed::Sizes& s = listed.sizes[i];
      ImageEntry e{img.ID, img.Path, img.OriginalSize, s.compressed, s.compressedSize};
      if (nextText < listed.texts.size() && listed.texts[nextText].index == i) {
        e.error = listed.texts[nextText].error;
        e.output = listed.texts[nextText].output;
        ++nextText;
      }
      return e;
    };
  };
  size_t size = 0;
  auto sizeOf = reader();
  for (size_t i = 0; i < images.size(); ++i) size += entrySize(sizeOf(i));
  encodeList(out, images.size(), size, reader());
}

// The last answer of GET /images, kept while nothing it shows has changed:
// front ends read the list over and over, and a list of 10,000 images costs
// milliseconds of a core to write, which every reader at once would pay.
class ListCache {
 public:
  std::shared_ptr<const std::string> Answer(std::vector<task::ImagePtr> images) {
    // Held while a list is written, so that readers asking together wait for
    // one list rather than each writing the same.
    std::scoped_lock lock(mu_);
    readListed(images, read_);
    if (body_ && images == images_ && read_ == listed_) return body_;
    // The last list's storage is written over when no answer still sends it:
    // fresh memory for a megabyte costs more than writing it.
    if (!body_ || body_.use_count() > 1) body_ = std::make_shared<std::string>();
    encodeImages(*body_, images, read_);
    images_.swap(images);
    std::swap(listed_, read_);
    return body_;
  }

 private:
  std::mutex mu_;
  std::vector<task::ImagePtr> images_;
  Listed listed_;
  Listed read_;  // the images as they are now, compared with listed_
  // Only copied under mu_: when this is its only holder, no answer sends it.
  std::shared_ptr<std::string> body_;
};

ListCache gListCache;

}  // namespace

std::string ImageListAnswer(const std::vector<task::ImagePtr>& images) {
  Listed listed;
  readListed(images, listed);
  std::string s;
  encodeImages(s, images, listed);
  return s;
}

std::shared_ptr<const std::string> SharedImageListAnswer(std::vector<task::ImagePtr> images) {
  return gListCache.Answer(std::move(images));
}

}  // namespace web
