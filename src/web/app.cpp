// The web app's routes.
#include "web/app.h"

#include <cerrno>

#include "util/fs.h"
#include "util/path.h"
#include "util/strings.h"
#include "web/json.h"

namespace web {
namespace {

void serveEmbedded(Context& c, const EmbeddedFile& f) {
  c.Data(200, AppContentType(f.name), std::string(reinterpret_cast<const char*>(f.data), f.size));
  c.SetHeader("Content-Security-Policy", kAppContentSecurityPolicy);
  c.SetHeader("X-Content-Type-Options", "nosniff");
  // Browsers that predate frame-ancestors still refuse to frame the app.
  c.SetHeader("X-Frame-Options", "DENY");
  c.SetHeader("Referrer-Policy", "no-referrer");
  // A new binary brings a new app: revalidate instead of running yesterday's scripts.
  c.SetHeader("Cache-Control", "no-cache");
}

void jsonError(Context& c, int status, const std::string& message) {
  c.JSON(status, "{\"error\":" + json::Quote(message) + "}");
}

}  // namespace

const EmbeddedFile* FindAppFile(std::string_view name) {
  for (std::size_t i = 0; i < kAppFileCount; ++i) {
    if (name == kAppFiles[i].name) return &kAppFiles[i];
  }
  return nullptr;
}

std::string AppContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

void AppIndex(Context& c) {
  const EmbeddedFile* f = FindAppFile("index.html");
  if (f == nullptr) {
    c.Data(404, "text/plain", "404 page not found");
    return;
  }
  serveEmbedded(c, *f);
}

void AppAsset(Context& c) {
  std::string name = c.Param("name");
  const EmbeddedFile* f = name == "index.html" ? nullptr : FindAppFile(name);
  if (f == nullptr) {
    c.Data(404, "text/plain", "404 page not found");
    return;
  }
  serveEmbedded(c, *f);
}

void Folders(Context& c) {
  std::string path = c.Query("path").value_or("");
  if (path.empty()) {
    jsonError(c, 400, "path is missing");
    c.Error("folders: no path given");
    return;
  }
  if (util::HasControl(path)) {
    jsonError(c, 400, "path holds a control character");
    c.Error("folders: control character in path " + json::Quote(path));
    return;
  }
  if (!util::path::IsAbs(util::path::kNative, path)) {
    jsonError(c, 400, "path is not absolute");
    c.Error("folders: relative path " + json::Quote(path));
    return;
  }
  util::FolderList list = util::ListFolders(path);
  if (list.err) {
    c.Error(list.err.Message());
    switch (list.errnum) {
      case ENOENT: jsonError(c, 404, "folder not found"); return;
      case ENOTDIR: jsonError(c, 400, "not a folder"); return;
      default: jsonError(c, 400, "folder cannot be read"); return;
    }
  }
  std::string body = "{\"folders\":[";
  for (std::size_t i = 0; i < list.names.size(); ++i) {
    if (i) body += ',';
    body += json::Quote(list.names[i]);
  }
  body += "]}";
  c.JSON(200, std::move(body));
}

}  // namespace web
