// The web app's routes.
#include "web/app.h"

#include <cerrno>

#include "cfg/cfg.h"
#include "platform/fs.h"
#include "util/log.h"
#include "util/path.h"
#include "util/strings.h"
#include "web/bind.h"
#include "web/json.h"

namespace web {
namespace {

void serveEmbedded(Context& c, const EmbeddedFile& f) {
  // The size is passed explicitly, so zero bytes inside an image do not cut it short.
  c.Data(200, AppContentType(f.name), std::string(reinterpret_cast<const char*>(f.data), f.size));
  c.SetHeader("Content-Security-Policy", kAppContentSecurityPolicy);
  // Browsers now hold to the declared type, so a script whose suffix AppContentType does not know
  // would be refused rather than run.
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

// The path of a folder request, checked and made absolute; empty after an answer.
std::string folderPathOr400(Context& c, std::string path, const char* route) {
  // The empty string tells the caller that an answer has been written and it must return at once.
  // It cannot be confused with success, because Clean gives at least ".".
  if (path.empty()) {
    jsonError(c, 400, "path is missing");
    c.Error(std::string(route) + ": no path given");
    return "";
  }
  if (util::HasControl(path)) {
    jsonError(c, 400, "path holds a control character");
    c.Error(std::string(route) + ": control character in path " + json::Quote(path));
    return "";
  }
  const std::string given = path;
  // Expansion comes before the absolute test, since "~/x" does not start at a root and would be
  // refused there.
  path = conf::ExpandHome(path);
  if (path.empty()) {
    jsonError(c, 400, "no home folder to expand ~ to");
    c.Error(std::string(route) + ": no home folder for " + json::Quote(given));
    return "";
  }
  if (!util::path::IsAbs(util::path::kNative, path)) {
    jsonError(c, 400, "path is not absolute");
    c.Error(std::string(route) + ": relative path " + json::Quote(given));
    return "";
  }
  return util::path::Clean(path);
}

}  // namespace

// The name is only compared with the table's entries, case included, and is not used as a path on
// disk. The pointer refers into that table, so the caller must not free it.
const EmbeddedFile* FindAppFile(std::string_view name) {
  for (std::size_t i = 0; i < kAppFileCount; ++i) {
    if (name == kAppFiles[i].name) return &kAppFiles[i];
  }
  return nullptr;
}

std::string AppContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    // The length test must come first: with a shorter name the subtraction would wrap round and
    // substr would throw.
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  // An unknown suffix gets the generic binary type, so a new kind of asset needs its own line
  // above.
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
  // The index page is answered by AppIndex alone; asked for as an asset it gets the same 404 as an
  // unknown name.
  const EmbeddedFile* f = name == "index.html" ? nullptr : FindAppFile(name);
  if (f == nullptr) {
    c.Data(404, "text/plain", "404 page not found");
    return;
  }
  serveEmbedded(c, *f);
}

void Folders(Context& c) {
  // A missing query parameter becomes the empty string, which folderPathOr400 answers with 400.
  const std::string path = folderPathOr400(c, c.Query("path").value_or(""), "folders");
  if (path.empty()) return;
  util::FolderList list = util::ListFolders(path);
  if (list.err) {
    // The system's message goes to the log, while the client gets one of the fixed texts chosen by
    // `errnum` below.
    c.Error(list.err.Message());
    // The path asked about comes back ("~" expanded), so that a caller can say which one it was.
    auto answer = [&](int status, const char* error) {
      c.JSON(status, std::string("{\"error\":") + json::Quote(error) + ",\"path\":" + json::Quote(path) + "}");
    };
    switch (list.errnum) {
      case ENOENT: answer(404, "folder not found"); return;
      case ENOTDIR: answer(400, "not a folder"); return;
      default: answer(400, "folder cannot be read"); return;
    }
  }
  // A folder without subfolders still answers 200, with an empty list.
  std::string body = "{\"folders\":[";
  for (std::size_t i = 0; i < list.names.size(); ++i) {
    if (i) body += ',';
    body += json::Quote(list.names[i]);
  }
  body += "],\"path\":" + json::Quote(path) + "}";
  c.JSON(200, std::move(body));
}

void MakeFolder(Context& c) {
  FolderPath req;
  if (util::Error e = Bind(c.body, req)) {
    jsonError(c, 400, e.Message());
    c.Error(e.Message());
    return;
  }
  const std::string given = folderPathOr400(c, req.Path, "make folder");
  if (given.empty()) return;
  // ".." after a link is where the link leads, not what the text says: a
  // folder made from a cleaned spelling would not be the one later written into.
  if (util::path::HasDotDot(util::path::kNative, req.Path)) {
    // The test above reads req.Path because `given` is already cleaned: "/a/link/../b" has become
    // "/a/b" there and would pass.
    jsonError(c, 400, "path holds \"..\"");
    c.Error("make folder: .. in " + json::Quote(req.Path));
    return;
  }
  std::string path = given;
  // Holds `path` by reference, so an answer given after the RealPath step reports the resolved
  // folder, not the spelling that was asked for.
  auto answer = [&](int status, bool created) {
    c.JSON(status, std::string("{\"created\":") + (created ? "true" : "false") + ",\"path\":" + json::Quote(path) + "}");
  };
  // An existing folder counts as success, with 200 and "created" false, so repeating the request
  // does no harm. Any failure of Stat, not only a missing entry, goes on to MkdirAll, whose error
  // then becomes the answer.
  if (auto st = util::Stat(path); st.err.Ok()) {
    if (st.value.isDir) {
      // If the path cannot be resolved, the cleaned one is reported and the request still
      // succeeds.
      if (auto real = util::RealPath(path); real.err.Ok()) path = real.value;
      return answer(200, false);
    }
    jsonError(c, 409, path + " exists and is not a folder");
    c.Error("make folder: " + path + " is not a folder");
    return;
  }
  // Unlike in Folders, the error text itself is sent to the client as well as to the log.
  if (util::Error e = util::MkdirAll(path, 0777)) {
    jsonError(c, 409, e.Message());
    c.Error("make folder: " + e.Message());
    return;
  }
  util::log::Info("[folders] made " + path);
  // Resolved only now that the folder exists, so that links among its parents show in the answer
  // as the place they lead to.
  if (auto real = util::RealPath(path); real.err.Ok()) path = real.value;
  answer(201, true);
}

}  // namespace web
