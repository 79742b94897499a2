// The event channel: the "/ws" endpoint and the compression callbacks.
#include "web/ws.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "task/task_manager.h"
#include "web/ws_broadcast.h"
#include "web/ws_handshake.h"
#include "web/ws_session.h"

namespace web {

void WebSocketEndpoint(Context& c, const AccessPolicy& access) {
  HandshakeCheck check = CheckHandshake(c, c.version, access);
  // The cap is looked at only when every other check has passed, so a malformed request keeps its
  // own 400 or 403 even when 4096 sessions exist. A well-formed one then gets 503 and is told to
  // retry after one second.
  if (check.status == 0 && OpenWebSockets() >= kMaxWebSockets) {
    check.status = 503;
    check.headers = {{"Retry-After", "1"}};
  }
  if (check.status != 0) {
    c.Status(check.status);
    for (auto& [k, v] : check.headers) c.SetHeader(k, v);
    c.handshakeRefused = true;
    return;
  }
  // CheckHandshake has already refused a missing or blank key, so the empty fallback is not
  // reached here.
  c.upgrade = Context::Upgrade{check.subprotocol, c.Header("Sec-WebSocket-Key").value_or("")};
}

void InstallEventCallbacks(task::TaskManager& manager, ClientSet& clients) {
  manager.OnCompressStart = [&clients](const task::ImagePtr& image) {
    clients.Broadcast("COMPRESS_START", {{"id", image->ID}});
  };
  manager.OnCompressSuccess = [&clients](const task::ImagePtr& image) {
    // Copied out under the lock so that the image is free again before Broadcast logs and queues
    // the event.
    int64_t size = 0;
    {
      std::scoped_lock lock(*image);
      size = image->CompressedSize;
    }
    clients.Broadcast("COMPRESS_SUCCESS", {{"compressed_size", size}, {"id", image->ID}});
  };
  manager.OnCompressFailed = [&clients](const task::ImagePtr& image, const util::Error& err) {
    std::string text = err.Message();
    clients.Broadcast("COMPRESS_FAILED", {{"error", text}, {"id", image->ID}});
  };
}

}  // namespace web
