// The route table.
#include "web/routes.h"

#include "web/api.h"
#include "web/app.h"
#include "web/ws.h"

namespace web {

Router MakeRouter() {
  Router r;
  r.Add("GET", "/ws", WebSocketEndpoint, Runs::Inline);
  r.Add("GET", "/info", Info, Runs::Inline);
  r.Add("POST", "/include", Include, Runs::Long);
  // Restore copies originals back and remove waits for stopped programs:
  // bulk work, beside the walks and the pictures.
  r.Add("POST", "/remove", Remove, Runs::Long);
  r.Add("POST", "/restore", Restore, Runs::Long);
  r.Add("POST", "/compress", Compress);
  r.Add("POST", "/cancel", Cancel);
  r.Add("GET", "/images", RegisterImages);
  r.Add("GET", "/image/:id/:type", Image, Runs::Long);
  // The web app and the folder listing it completes paths with.
  r.Add("GET", "/", AppIndex, Runs::Inline);
  r.Add("GET", "/app/:name", AppAsset, Runs::Inline);
  r.Add("GET", "/folders", Folders);
  r.Add("POST", "/folders", MakeFolder);
  return r;
}

}  // namespace web
