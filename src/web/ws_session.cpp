// The event channel's WebSocket sessions: one strand per connection on a small
// shared io_context, a read loop and an outgoing queue with one write at a time.
#include "web/ws_session.h"


#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <atomic>
#include <functional>
#include <utility>
#include <memory>

#include "util/log.h"
#include "web/native.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// How long the closing handshake may take before the connection is dropped.
constexpr auto kCloseTimeout = std::chrono::seconds(10);
// A read buffer grown by a large message is given back above this size.
constexpr size_t kReadBufferKeep = 64 * 1024;

std::atomic<size_t> gOpenSessions{0};
// Bytes of unfinished incoming messages held by all sessions together; a
// session whose message would take the total past the limit is closed as if
// its message were too large.
std::atomic<size_t> gHeldBytes{0};
constexpr size_t kHeldLimit = 128u * 1024 * 1024;
constexpr size_t kReadPiece = 64 * 1024;

class Session final : public Client, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const SessionOptions& o, std::function<void()> onEnd)
      : ws_(std::move(socket)),
        remote_(o.remoteAddr),
        subprotocol_(o.subprotocol),
        limit_(o.sendQueueLimit),
        idleTimeout_(o.idleTimeout),
        clients_(*o.clients),
        onEnd_(std::move(onEnd)) {
    ++gOpenSessions;
  }
  ~Session() override {
    --gOpenSessions;
    gHeldBytes -= held_;
  }

  // Answers the handshake held in `handshake` (request and any bytes after it)
  // and starts serving; everything else runs on the session's strand.
  void Start(std::string handshake) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), hs = std::move(handshake)]() mutable {
      self->accept(std::move(hs));
    });
  }

  void Send(std::shared_ptr<const std::string> message) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(message)]() mutable {
      self->enqueue(std::move(m));
    });
  }

 private:
  void accept(std::string handshake) {
    ws_.set_option(websocket::stream_base::decorator([proto = subprotocol_](websocket::response_type& res) {
      res.set(http::field::connection, "Upgrade");
      if (!proto.empty()) res.set(http::field::sec_websocket_protocol, proto);
    }));
    // A quiet peer is pinged after half a minute and closed when nothing at
    // all came back by the minute: a front end may stay silent for hours and
    // still get every event, while a vanished one does not hold its place.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseTimeout;
    t.idle_timeout = idleTimeout_;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(kReadMessageMax);
    ws_.auto_fragment(false);  // each event goes out as one frame
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) closeReceived_ = true;
    });
    handshake_ = std::move(handshake);
    ws_.async_accept(asio::buffer(handshake_),
                     [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  void onAccept(beast::error_code ec) {
    if (ec) {
      // The handshake never completed: the connection was never open, so nothing is logged.
      closeSocket();
      finish();
      return;
    }
    util::log::Info("[ws] +++ " + remote_);
    open_ = true;
    clients_.Add(shared_from_this());
    doRead();
  }

  // A message is read piece by piece, so that what every session holds of
  // its unfinished message counts against one cap: a few thousand clients
  // each holding most of a 32 MiB message would exhaust the memory.
  void doRead() {
    ws_.async_read_some(readBuf_, kReadPiece,
                        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  bool hold(size_t bytes) {
    if (bytes > held_) {
      const size_t more = bytes - held_;
      if (gHeldBytes.fetch_add(more) + more > kHeldLimit) {
        gHeldBytes -= more;
        return false;
      }
      held_ = bytes;
    }
    return true;
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      end(errorText(ec));
      return;
    }
    if (!hold(readBuf_.size())) {
      end(kFrameTooLargeText);
      return;
    }
    if (!ws_.is_message_done()) {
      doRead();
      return;
    }
    // Text and binary messages alike: only a lone full stop is answered.
    auto data = readBuf_.cdata();
    if (data.size() == 1 && *static_cast<const char*>(data.data()) == '.') enqueue(dotAnswer());
    readBuf_.consume(readBuf_.size());
    if (readBuf_.capacity() > kReadBufferKeep) readBuf_.shrink_to_fit();
    gHeldBytes -= held_;
    held_ = 0;
    doRead();
  }

  static std::shared_ptr<const std::string> dotAnswer() {
    static const auto dot = std::make_shared<const std::string>(".");
    return dot;
  }

  void enqueue(std::shared_ptr<const std::string> m) {
    if (!open_ || ended_ || writeFailed_ || !failReason_.empty()) return;
    if (queuedBytes_ + m->size() > limit_) {
      // The client reads slower than events arrive: drop it rather than grow without end.
      failReason_ = kSendQueueFullText;
      closeSocket();  // the pending read fails and ends the connection
      return;
    }
    queuedBytes_ += m->size();
    waiting_.push_back(std::move(m));
    if (!inFlight_) doWrite();
  }

  void doWrite() {
    inFlight_ = std::move(waiting_.front());
    waiting_.pop_front();
    ws_.text(true);
    ws_.async_write(asio::buffer(*inFlight_),
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    queuedBytes_ -= inFlight_->size();
    inFlight_.reset();  // its bytes had to live until now
    if (ec) {
      // The stream is broken; the read loop notices and ends the connection.
      writeFailed_ = true;
    }
    if (ended_ || writeFailed_) {
      waiting_.clear();
      queuedBytes_ = 0;
      return;
    }
    if (!waiting_.empty()) doWrite();
  }

  std::string errorText(const beast::error_code& ec) const {
    if (!failReason_.empty()) return failReason_;
    // A close frame (answered with a close frame) and an unmasked client frame
    // (answered with close 1002) both end the stream as an ordinary end of file.
    if (closeReceived_ || ec == websocket::error::closed || ec == websocket::error::bad_unmasked_frame) return "EOF";
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) return kFrameTooLargeText;
    if (ec == asio::error::eof) return "unexpected EOF";
    return ec.message();
  }

  // The one way out of an open connection.
  void end(const std::string& text) {
    ended_ = true;
    util::log::Error("[ws] !!! " + text);
    clients_.Remove(shared_from_this());
    util::log::Info("[ws] xxx " + remote_);
    waiting_.clear();
    closeSocket();
    finish();
  }

  void finish() {
    if (onEnd_) std::exchange(onEnd_, nullptr)();
  }

  void closeSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  websocket::stream<tcp::socket> ws_;
  const std::string remote_;
  const std::string subprotocol_;
  const size_t limit_;
  const std::chrono::seconds idleTimeout_;
  ClientSet& clients_;
  std::function<void()> onEnd_;  // called once, on the strand

  // Used on the strand only.
  std::string handshake_;
  beast::flat_buffer readBuf_;
  size_t held_ = 0;  // of gHeldBytes
  std::shared_ptr<const std::string> inFlight_;  // the message being written
  std::deque<std::shared_ptr<const std::string>> waiting_;
  size_t queuedBytes_ = 0;  // in flight and waiting
  bool open_ = false;
  bool ended_ = false;
  bool writeFailed_ = false;
  bool closeReceived_ = false;
  std::string failReason_;
};

}  // namespace

size_t OpenWebSockets() { return gOpenSessions.load(); }

void StartWebSocket(tcp::socket socket, std::string pending, const SessionOptions& options,
                    std::function<void()> onEnd) {
  if (&asio::query(socket.get_executor(), asio::execution::context) != &IoContext()) {
    util::log::Error("[ws] !!! connection not opened on the server's I/O threads");
    beast::error_code ignored;
    socket.close(ignored);
    if (onEnd) onEnd();
    return;
  }
  // The request was checked already; the stream gets just what it needs of it
  // to answer, followed by any bytes the client sent after the request.
  std::string handshake =
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
      options.key + "\r\n\r\n" + pending;
  std::make_shared<Session>(std::move(socket), options, std::move(onEnd))->Start(std::move(handshake));
}

}  // namespace web
