// The event channel on "/ws": the handshake, the per-connection handler, the
// client set and the broadcast of compression events.
#pragma once

#include "web/context.h"

namespace task {
class TaskManager;
}

namespace web {

// The handler of GET "/ws": checks the handshake. Accepted, it sets
// c.upgrade and the server hands the connection to the event channel (the
// request's log line is written when the connection has ended, with status
// 200); refused (400, 403, or 503 past the cap on open WebSockets), it sets the
// refusal's answer and c.handshakeRefused.
void WebSocketEndpoint(Context& c);

// Sets the three progress callbacks of `manager` to the event channel's:
// COMPRESS_START {id}, COMPRESS_SUCCESS {compressed_size, id} (the size read
// under the image's lock) and COMPRESS_FAILED {error, id}, each broadcast to
// every connected client.
void InstallEventCallbacks(task::TaskManager& manager);

// Creates the empty client set and installs the three progress callbacks into task::Manager.
void InitEventChannel();

}  // namespace web
