// The event channel on "/ws": the handshake, the per-connection handler, the
// client set and the broadcast of compression events.
#pragma once

#include "web/context.h"

namespace web {

// The handler of GET "/ws": checks the handshake and, once accepted, serves the
// connection until it ends.
void WebSocketEndpoint(Context& c);

// Creates the empty client set and installs the three progress callbacks into task::Manager.
void InitEventChannel();

}  // namespace web
