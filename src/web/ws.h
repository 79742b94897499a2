// The event channel on "/ws": the handshake, the per-connection handler, the
// client set and the broadcast of compression events.
#pragma once

#include "web/context.h"

namespace task {
class TaskManager;
}

namespace web {

// The handler of GET "/ws": checks the handshake (refusals answered 400 or 403
// on the connection itself) and, once accepted, serves the WebSocket
// connection until it ends. Always takes the connection over, so the request's
// log line is written when the connection has ended and shows status 200.
void WebSocketEndpoint(Context& c);

// Sets the three progress callbacks of `manager` to the event channel's:
// COMPRESS_START {id}, COMPRESS_SUCCESS {compressed_size, id} (the size read
// under the image's lock) and COMPRESS_FAILED {error, id}, each broadcast to
// every connected client.
void InstallEventCallbacks(task::TaskManager& manager);

// Creates the empty client set and installs the three progress callbacks into task::Manager.
void InitEventChannel();

}  // namespace web
