// The event channel on "/ws": the handshake, the per-connection handler, the
// client set and the broadcast of compression events.
#pragma once

#include "web/access.h"
#include "web/context.h"
#include "web/ws_broadcast.h"

namespace task {
class TaskManager;
}

namespace web {

// The handler of GET "/ws": checks the handshake (origins allowed by
// `access`). Accepted, it sets c.upgrade and the server hands the connection
// to the event channel (the request's log line is written when the connection
// has ended, with status 200); refused (400, 403, or 503 past the cap on open
// WebSockets), it sets the refusal's answer and c.handshakeRefused.
void WebSocketEndpoint(Context& c, const AccessPolicy& access);

// Sets the three progress callbacks of `manager` to the event channel's:
// COMPRESS_START {id}, COMPRESS_SUCCESS {compressed_size, id} (the size read
// under the image's lock) and COMPRESS_FAILED {error, id}, each broadcast to
// every client in `clients`, which must outlive `manager`'s compressions.
void InstallEventCallbacks(task::TaskManager& manager, ClientSet& clients);

}  // namespace web
