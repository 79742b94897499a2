// One WebSocket connection of the event channel, served asynchronously on the
// channel's own I/O threads after its handshake has been checked. Include from
// web/*.cpp only; the Beast side stays in the .cpp.
#pragma once

#include <cstddef>
#include <string>

#include "web/ws_broadcast.h"

namespace web {

struct NativeConnection;

// Messages larger than this end the connection with kFrameTooLargeText.
inline constexpr size_t kReadMessageMax = 32u * 1024 * 1024;
// A client whose unsent messages add up to more than this is disconnected.
inline constexpr size_t kSendQueueLimit = 64u * 1024 * 1024;
inline constexpr const char* kFrameTooLargeText = "websocket: frame payload size exceeds limit";
inline constexpr const char* kSendQueueFullText = "websocket: send queue limit exceeded";

struct SessionOptions {
  std::string remoteAddr;   // "ip:port", for the log lines
  std::string subprotocol;  // echoed in the 101 answer when not empty
  std::string key;          // Sec-WebSocket-Key of the checked request
  size_t sendQueueLimit = kSendQueueLimit;
  ClientSet* clients = nullptr;  // the set to join; Clients() when null
};

// Takes the connection's socket over (the caller's socket is left moved from;
// it must have been opened on ConnectionExecutor() from web/native.h, else the
// connection is left alone and an error logged), answers the already-checked handshake with 101 and serves the
// connection until it ends: "[ws] +++ ADDR", joining the set, the "." answer,
// "[ws] !!! ERROR" and, on every way out, leaving the set and "[ws] xxx ADDR".
// Bytes already read past the request are kept as the first WebSocket bytes.
// Blocks the calling thread until the connection has ended and is closed.
void WebSocketAPI(NativeConnection& conn, const SessionOptions& options);

}  // namespace web
