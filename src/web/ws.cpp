// The event channel: the "/ws" endpoint and the compression callbacks.
#include "web/ws.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <mutex>
#include <string>

#include "task/task_manager.h"
#include "web/ws_broadcast.h"
#include "web/native.h"
#include "web/ws_handshake.h"
#include "web/ws_session.h"

namespace web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

void writeRefusal(NativeConnection& conn, const HandshakeCheck& check) {
  http::response<http::empty_body> res{static_cast<http::status>(check.status), conn.request.version()};
  for (const auto& [k, v] : check.headers) res.set(k, v);
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ignored;  // the connection is closed next either way
  http::write(conn.socket, res, ignored);
}

void onCompressStart(const task::ImagePtr& image) { Broadcast("COMPRESS_START", {{"id", image->ID}}); }

void onCompressSuccess(const task::ImagePtr& image) {
  int64_t size = 0;
  {
    std::scoped_lock lock(*image);
    size = image->CompressedSize;
  }
  Broadcast("COMPRESS_SUCCESS", {{"compressed_size", size}, {"id", image->ID}});
}

void onCompressFailed(const task::ImagePtr& image, const util::Error& err) {
  std::string text = err.Message();
  Broadcast("COMPRESS_FAILED", {{"error", text}, {"id", image->ID}});
}

}  // namespace

void WebSocketEndpoint(Context& c) {
  if (c.native == nullptr) {
    c.Status(400);  // no connection to take over
    return;
  }
  NativeConnection& conn = *c.native;
  // Whatever the handshake answers is written here; the request's own line keeps status 200.
  c.takenOver = true;
  HandshakeCheck check = CheckHandshake(c, conn.request.version());
  if (check.status != 0) {
    writeRefusal(conn, check);
    return;
  }
  // From here on the session lives as long as its peer answers pings: the
  // HTTP read and idle limits would cut it off mid-run.
  if (conn.tookOver) conn.tookOver();
  SessionOptions options;
  options.remoteAddr = c.remoteAddr;
  options.subprotocol = check.subprotocol;
  options.key = c.Header("Sec-WebSocket-Key").value_or("");
  WebSocketAPI(conn, options);
}

void InstallEventCallbacks(task::TaskManager& manager) {
  manager.OnCompressStart = onCompressStart;
  manager.OnCompressSuccess = onCompressSuccess;
  manager.OnCompressFailed = onCompressFailed;
}

void InitEventChannel() {
  (void)Clients();
  InstallEventCallbacks(*task::Manager);
}

}  // namespace web
