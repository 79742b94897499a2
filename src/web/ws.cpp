// The event channel (handshake and events arrive with the WebSocket work).
#include "web/ws.h"

namespace web {

void WebSocketEndpoint(Context& c) { c.Status(400); }

void InitEventChannel() {}

}  // namespace web
