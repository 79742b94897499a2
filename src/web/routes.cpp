// The route table.
#include "web/routes.h"

#include "web/api.h"
#include "web/app.h"
#include "web/ws.h"

namespace web {

Router MakeRouter(const Services& services) {
  // Handlers keep pointers to what they act on: `services` itself may be gone.
  task::TaskManager* registry = &services.registry;
  auto onRegistry = [registry](void (*handler)(Context&, task::TaskManager&)) {
    return [registry, handler](Context& c) { handler(c, *registry); };
  };
  const AccessPolicy* access = &services.access;
  Router r;
  r.Add("GET", "/ws", [access](Context& c) { WebSocketEndpoint(c, *access); }, Runs::Inline);
  r.Add("GET", "/info", Info, Runs::Inline);
  r.Add("POST", "/include", onRegistry(Include), Runs::Long);
  // Restore copies originals back and remove waits for stopped programs:
  // bulk work, beside the walks and the pictures.
  r.Add("POST", "/remove", onRegistry(Remove), Runs::Long);
  r.Add("POST", "/restore", onRegistry(Restore), Runs::Long);
  r.Add("POST", "/compress", onRegistry(Compress));
  r.Add("POST", "/cancel", onRegistry(Cancel));
  r.Add("GET", "/images", onRegistry(RegisterImages));
  r.Add("GET", "/image/:id/:type", onRegistry(Image), Runs::Long);
  // The web app and the folder listing it completes paths with.
  r.Add("GET", "/", AppIndex, Runs::Inline);
  r.Add("GET", "/app/:name", AppAsset, Runs::Inline);
  r.Add("GET", "/folders", Folders);
  r.Add("POST", "/folders", MakeFolder);
  return r;
}

}  // namespace web
