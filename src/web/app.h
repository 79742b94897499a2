// The web app: its files, compiled into the binary, the routes that serve
// them, and the folder listing that completes folder names as they are typed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "web/context.h"

namespace web {

// One file of the app, as built into the binary from src/web/app/.
struct EmbeddedFile {
  const char* name;  // file name, no folder ("index.html")
  const unsigned char* data;
  std::size_t size;
};
extern const EmbeddedFile kAppFiles[];
extern const std::size_t kAppFileCount;

// The app's file of that name, or nullptr.
const EmbeddedFile* FindAppFile(std::string_view name);
// "text/html; charset=utf-8", "text/javascript; charset=utf-8", ... by extension.
std::string AppContentType(std::string_view name);

// The policy every app answer carries: only the service's own scripts, styles,
// images and connections; no framing, no plug-ins, no form posts elsewhere.
inline constexpr const char* kAppContentSecurityPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'";

// GET "/": the app's page.
void AppIndex(Context& c);
// GET "/app/:name": the app's scripts, style sheet and icon; 404 "404 page not found" for other names.
void AppAsset(Context& c);
// GET "/folders?path=ABS": {"folders":[names of the subfolders, in byte order]}. A
// missing, relative or control-character path gives 400, a missing folder 404,
// a file or an unreadable folder 400, each as {"error":"..."} with the
// reason under the request's log line.
void Folders(Context& c);
// POST "/folders" {"path": ABS or "~/..."}: makes the folder and any missing
// folder above it (mode from the umask). 201 {"created":true,"path":P} when
// made, 200 {"created":false,...} when it was a folder already; 400 for a
// bad body or a path that is missing, relative or holds a control character,
// 409 when it cannot be made (a file on the way, no permission), each as
// {"error":"..."}.
void MakeFolder(Context& c);

}  // namespace web
