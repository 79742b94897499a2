// The API handlers.
#include "web/api.h"

#include <cstdio>
#include <mutex>

#include "platform/fs.h"
#include "util/log.h"
#include "platform/process.h"
#include "util/strings.h"
#include "web/assets.h"
#include "web/bind.h"
#include "web/json.h"
#include "web/list_answer.h"

namespace web {
namespace {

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

void Info(Context& c) { c.JSON(200, kAck); }

void Include(Context& c, task::TaskManager& registry) {
  PathList req;
  if (!bindOr400(c, req)) return;
  c.JSON(200, ImageListAnswer(registry.Include(req.Paths)));
}

void RegisterImages(Context& c, task::TaskManager& registry) {
  c.SharedJSON(200, SharedImageListAnswer(registry.Images()));
}

void Remove(Context& c, task::TaskManager& registry) {
  IDList req;
  if (!bindOr400(c, req)) return;
  registry.Remove(req.IDs);
  c.JSON(200, kSuccess);
}

void Compress(Context& c, task::TaskManager& registry) {
  IDsAndOption req;
  if (!bindOr400(c, req)) return;
  // The output folder is taken as the system reads it now ("OUT/link/.."
  // is where the link leads), once for the whole run: every image's result
  // name, the check whether it writes over the image, and the restore all
  // start from that one folder.
  task::ResolveOutputDir(*req.Option);
  registry.Compress(req.IDs, req.Option);
  c.JSON(200, kAck);
}

void Cancel(Context& c, task::TaskManager& registry) {
  IDList req;
  if (!bindOr400(c, req)) return;
  registry.Cancel(req.IDs);
  c.JSON(200, kAck);
}

void Restore(Context& c, task::TaskManager& registry) {
  IDList req;
  if (!bindOr400(c, req)) return;
  auto failed = registry.Restore(req.IDs, req.KeepChanged);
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

void Image(Context& c, task::TaskManager& registry) {
  const std::string id = c.Param("id");
  const std::string type = c.Param("type");
  util::log::Info("image: " + type + " " + id);
  if (util::HasControl(id) || util::HasControl(type)) {
    c.Status(400);
    c.Error("control character in image key or type");
    return;
  }
  task::ImagePtr image = registry.GetImage(id);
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
    auto thumb = image->ThumbnailImagePath(registry.paths());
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
