// The route table.
#include "web/routes.h"

#include "web/api.h"
#include "web/ws.h"

namespace web {

Router MakeRouter() {
  Router r;
  r.Add("GET", "/ws", WebSocketEndpoint);
  r.Add("GET", "/info", Info);
  r.Add("POST", "/include", Include);
  r.Add("POST", "/remove", Remove);
  r.Add("POST", "/restore", Restore);
  r.Add("POST", "/compress", Compress);
  r.Add("GET", "/images", RegisterImages);
  r.Add("GET", "/image/:id/:type", Image);
  return r;
}

}  // namespace web
