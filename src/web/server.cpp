// The HTTP server on Beast's asynchronous API: every connection is a session
// on a strand of the shared I/O threads; handlers that touch the disk or may
// wait run on the worker pool and post their answer back, so no connection
// holds a thread while it waits for its peer or its handler.
#include "web/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/fs.h"
#include "util/log.h"
#include "platform/process.h"
#include "util/strings.h"
#include "web/access.h"
#include "web/context.h"
#include "web/cors.h"
#include "web/file_answer.h"
#include "web/native.h"
#include "web/peer_check.h"
#include "platform/sockets.h"
#include "platform/time.h"
#include "web/services.h"
#include "web/ws_broadcast.h"
#include "web/ws_session.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBodyLimit = 64ull * 1024 * 1024;
constexpr uint32_t kHeaderLimit = 1024 * 1024;
// Request bodies held at once across every connection. A request whose body
// would take the total past this is answered 503 before its body is read: a
// few local programs cannot make the service hold gigabytes.
constexpr uint64_t kBufferedBodyLimit = 256ull * 1024 * 1024;
// Read while waiting for a request to begin: most requests' header arrives in
// one such read, and thousands of idle connections cost little.
constexpr size_t kFirstRead = 1024;
constexpr size_t kReadSize = 16 * 1024;
// Bytes of a body the parser has not taken yet (a chunk's size line, a
// trailer) are never this many.
constexpr size_t kUnparsedLimit = 64 * 1024;
// A buffer grown by a large request is given back above this size.
constexpr size_t kBufferKeep = 16 * 1024;
// A file answer up to this size is read whole and goes out with its header in
// one write; larger ones are sent in chunks of this size.
constexpr uint64_t kWholeFile = 256 * 1024;
// After an answer that ends a connection whose request was not read to its
// end, the rest is read and dropped for a moment before closing, so that
// closing with unread bytes does not reset the connection under the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1024 * 1024;

const char k503[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";

// Request bodies held now, in bytes (reserved before they are read).
std::atomic<uint64_t> gBufferedBodies{0};

bool reserveBody(uint64_t n) {
  uint64_t now = gBufferedBodies.load();
  do {
    if (n > kBufferedBodyLimit || now > kBufferedBodyLimit - n) return false;
  } while (!gBufferedBodies.compare_exchange_weak(now, now + n));
  return true;
}

std::string clientIP(const std::string& remote) {
  size_t colon = remote.rfind(':');
  std::string ip = colon == std::string::npos ? remote : remote.substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  return ip;
}

std::string remoteOf(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// On a loopback listener only the service's own user may call it: another
// user's connection (or one whose owner cannot be found) is answered 403
// before a byte of it is read, and closed.
bool refuseOtherUsers(tcp::socket& sock, const std::string& remote) {
  peer::PeerUser user = peer::FindPeerUser(sock);
  if (user.allowed()) return false;
  static const char k403[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  sockets::SendNoWait(sock.native_handle(), k403, sizeof k403 - 1);
  const bool other = user.kind == peer::PeerUser::Kind::Other;
  const std::string line = "[HTTP] 403 connection from " + remote + " refused: " +
                           (other ? "its socket belongs to " + user.who
                                  : "the owner of its socket is unknown: " + user.who) +
                           "; only " + peer::OurUser() + ", kerno's own user, may call it";
  // A connection closed before it sent anything (a port probe, a browser's
  // unused spare) loses nothing by the refusal and is not worth a warning.
  beast::error_code ec;
  if (!other && sock.available(ec) == 0) util::log::Debug(line);
  else util::log::Warn(line);
  return true;
}

// The checks made on a request's header alone: who may call, the preflight,
// the route. True when ctx holds the answer, which then needs no body.
bool answerFromHeader(const Router& router, const AccessPolicy& access, Context& ctx, Match& m) {
  if (auto why = RefusalReason(ctx.Header("Origin"), ctx.Header("Host"), access)) {
    ctx.Status(403);
    ctx.Error(*why);
    return true;
  }
  if (auto why = CrossSiteReadRefusal(BrowserFactsOf(ctx), access)) {
    ctx.Status(403);
    ctx.Error(*why);
    return true;
  }
  if (AnswerPreflight(ctx, access)) return true;
  m = router.Find(ctx.method, ctx.path);
  if (m.kind == Match::Kind::BadEscape) {
    ctx.Status(400);
    ctx.Error("invalid URL escape in " + ctx.path);
    return true;
  }
  if (m.kind == Match::Kind::NotFound) {
    ctx.Data(404, "text/plain", "404 page not found");
    return true;
  }
  if (m.kind == Match::Kind::Redirect) {
    std::string location = m.location;
    if (auto q = ctx.target.find('?'); q != std::string::npos) location += ctx.target.substr(q);
    ctx.Status(m.status);
    ctx.SetHeader("Location", location);
    return true;
  }
  ctx.params = std::move(m.params);
  return false;
}

// The recovery stage: a handler that throws fails its request with 500, the
// service goes on.
void runHandler(Context& ctx, const Match& m) {
  try {
    (*m.handler)(ctx);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Recovery] panic recovered:\n%s %s\n%s\n", ctx.method.c_str(), ctx.target.c_str(), e.what());
    std::fflush(stderr);
    ctx.responseHeaders.clear();
    ctx.filePath.reset();
    ctx.upgrade.reset();
    ctx.handshakeRefused = false;
    ctx.Status(500);
  }
}

// A request body kept in a string that grows as the bytes arrive (Beast's
// string body reserves the whole declared length at the first byte).
struct GrowingStringBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

class Session;

// The open HTTP connections and, among them, the idle ones (waiting for a
// request to begin) in the order they became idle. Past the cap the
// longest-idle one makes room for a new connection; a new connection is
// refused only when every one is in the middle of a request.
class ConnectionTable {
 public:
  struct Entry {  // a session's place, guarded by the table's lock
    bool counted = false;
    bool idle = false;
    std::list<std::weak_ptr<Session>>::iterator pos;
  };

  void SetCap(size_t cap) { cap_ = cap; }

  // Counts a new connection in; false when it must be refused.
  bool Admit(Entry& e) {
    std::shared_ptr<Session> shed;
    {
      std::scoped_lock lock(mu_);
      if (open_ >= cap_) {
        shed = takeLongestIdle();
        if (!shed) return false;
        --open_;
      }
      ++open_;
      e.counted = true;
    }
    if (shed) shedLater(shed);
    return true;
  }

  // Closes the longest-idle connection, if any (out of descriptors).
  bool ShedOne() {
    std::shared_ptr<Session> shed;
    {
      std::scoped_lock lock(mu_);
      shed = takeLongestIdle();
      if (shed) --open_;
    }
    if (shed) shedLater(shed);
    return shed != nullptr;
  }

  // False when the connection was closed to make room meanwhile.
  bool MarkIdle(Entry& e, std::weak_ptr<Session> s) {
    std::scoped_lock lock(mu_);
    if (!e.counted) return false;
    if (!e.idle) e.pos = idle_.insert(idle_.end(), std::move(s));
    e.idle = true;
    return true;
  }

  // The connection's request began; false when it was closed to make room.
  bool LeaveIdle(Entry& e) {
    std::scoped_lock lock(mu_);
    unlink(e);
    return e.counted;
  }

  // The connection no longer counts (closed, or now a WebSocket).
  void Release(Entry& e) {
    std::scoped_lock lock(mu_);
    unlink(e);
    if (e.counted) --open_;
    e.counted = false;
  }

 private:
  void unlink(Entry& e) {
    if (e.idle) idle_.erase(e.pos);
    e.idle = false;
  }
  std::shared_ptr<Session> takeLongestIdle();
  static void shedLater(const std::shared_ptr<Session>& s);

  std::mutex mu_;
  size_t cap_ = 512;
  size_t open_ = 0;                         // guarded by mu_
  std::list<std::weak_ptr<Session>> idle_;  // guarded by mu_; front: idle the longest
};

ConnectionTable gTable;

struct Served {
  const Router* router;
  // The caller's policy, completed with loopbackPortIsOurs once it is known
  // whether owners of connections can be found; read-only while serving.
  AccessPolicy access;
  ClientSet* clients;  // where connections that become WebSockets go
  ServerOptions options;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Served& served, bool ownUserOnly)
      : stream_(std::move(socket)), served_(served), ownUserOnly_(ownUserOnly) {}

  ~Session() {
    gTable.Release(entry_);
    releaseBody();
  }

  ConnectionTable::Entry& entry() { return entry_; }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->start(); });
  }

  // Every connection is busy: a short answer that never blocks; the socket is
  // closed when the session goes.
  void RefuseBusy() { sockets::SendNoWait(stream_.socket().native_handle(), k503, sizeof k503 - 1); }

  // Closes the connection to make room for another (it was idle).
  void Shed() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

 private:
  template <class F>
  auto bound(F f) {
    return beast::bind_front_handler(f, shared_from_this());
  }

  void start() {
    beast::error_code ec;
    // Header and body of an answer leave at once, not after the peer's delayed ACK.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    remote_ = remoteOf(stream_.socket());
    if (ownUserOnly_ && refuseOtherUsers(stream_.socket(), remote_)) {
      close();
      return;
    }
    waitForRequest();
  }

  // Idle between requests: a keep-alive connection may wait this long, and is
  // the first to go when room is needed.
  void waitForRequest() {
    if (buffer_.size() > 0) {  // the next request came with the last one
      readRequest();
      return;
    }
    if (!gTable.MarkIdle(entry_, weak_from_this())) {
      close();
      return;
    }
    stream_.expires_after(served_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead), bound(&Session::onFirstBytes));
  }

  void onFirstBytes(beast::error_code ec, size_t n) {
    const bool kept = gTable.LeaveIdle(entry_);
    if (ec || !kept) {
      close();
      return;
    }
    buffer_.commit(n);
    readRequest();
  }

  // Once a request begins, header and body must arrive in time. The request
  // is parsed here rather than by Beast's read: the parser throws on a field
  // past 64 KiB (a 431, not an exception in an I/O thread), the bytes it has
  // not taken yet (a chunk line, a trailer) are bounded, and the body is
  // counted against the cap on bodies held as it arrives.
  void readRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    deadline_ = Clock::now() + served_.options.readTimeout;
    parse();
  }

  void parse() {
    beast::error_code ec;
    const bool inHeader = !parser_->is_header_done();
    try {
      while (buffer_.size() > 0 && !parser_->is_done()) {
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec || (inHeader && parser_->is_header_done())) break;
      }
    } catch (const std::length_error&) {
      ec = inHeader ? http::error::header_limit : http::error::bad_chunk;
    }
    if (ec) {
      refuseUnreadable(ec);
      return;
    }
    if (inHeader && parser_->is_header_done()) {
      onHeader();
      return;
    }
    if (!inHeader) {
      if (!chargeBody()) return;
      if (parser_->is_done()) {
        ctx_->body = std::move(parser_->get().body());
        start_ = Clock::now();
        handle();
        return;
      }
    }
    // More bytes are needed; what waits unparsed stays small.
    if (buffer_.size() >= (inHeader ? kHeaderLimit : kUnparsedLimit)) {
      refuseUnreadable(inHeader ? http::error::header_limit : http::error::bad_chunk);
      return;
    }
    stream_.expires_at(deadline_);
    stream_.async_read_some(buffer_.prepare(kReadSize), bound(&Session::onBytes));
  }

  void onBytes(beast::error_code ec, size_t n) {
    if (ec) {
      close();  // the peer went away or took too long: nobody to answer
      return;
    }
    buffer_.commit(n);
    parse();
  }

  // Counts the body received so far against the cap on bodies held at once;
  // past it the request is answered 503 and the connection ends.
  bool chargeBody() {
    const size_t have = parser_->get().body().size();
    if (have <= reserved_) return true;
    if (reserveBody(have - reserved_)) {
      reserved_ = have;
      return true;
    }
    ctx_->Status(503);
    ctx_->SetHeader("Retry-After", "1");
    ctx_->Error("request bodies held at once would pass " + std::to_string(kBufferedBodyLimit >> 20) + " MiB");
    keepAlive_ = false;
    respond();
    return false;
  }

  // A request that cannot be read: 413, 431 or 400 as Beast's parser tells,
  // then the connection ends. No log line: there is no request to name.
  void refuseUnreadable(beast::error_code ec) {
    int status = 400;
    if (ec == http::error::body_limit) status = 413;
    else if (ec == http::error::header_limit) status = 431;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->keep_alive(false);
    res->prepare_payload();
    stream_.expires_after(served_.options.idleTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) { self->lingerClose(); });
  }

  void onHeader() {
    auto& req = parser_->get();
    ctx_ = std::make_shared<Context>();
    Context& c = *ctx_;
    c.method = std::string(req.method_string());
    c.target = std::string(req.target());
    c.remoteAddr = remote_;
    c.version = req.version();
    for (const auto& f : req) c.requestHeaders.emplace_back(std::string(f.name_string()), std::string(f.value()));
    std::string_view rawPath = c.target;
    if (auto q = rawPath.find('?'); q != std::string_view::npos) rawPath = rawPath.substr(0, q);
    c.path = std::string(rawPath);
    keepAlive_ = req.keep_alive();
    start_ = Clock::now();

    // Refusals and answers that need no body are given before any of it is read.
    if (answerFromHeader(*served_.router, served_.access, c, match_)) {
      if (!parser_->is_done()) keepAlive_ = false;
      respond();
      return;
    }
    if (parser_->is_done()) {
      handle();
      return;
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      stream_.expires_at(deadline_);
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
        if (ec) self->close();
        else self->parse();
      });
      return;
    }
    parse();
  }

  // Runs the handler: on this I/O thread when it only computes a small
  // answer, else on the worker pool, which posts the answer back.
  void handle() {
    stream_.expires_never();
    if (match_.runs == Runs::Inline) {
      runHandler(*ctx_, match_);
      if (!ctx_->filePath) {
        afterHandler();
        return;
      }
    }
    asio::post(match_.runs == Runs::Long ? LongWorkers() : Workers(), [self = shared_from_this()] {
      // The long pool's threads do bulk file work all their lives.
      if (self->match_.runs == Runs::Long) util::LowerThreadPriority();
      try {
        if (self->match_.runs != Runs::Inline) runHandler(*self->ctx_, self->match_);
        self->prepareFile();
      } catch (const std::exception& e) {
        self->fileFailed_ = true;
        util::log::Error(std::string("[HTTP] ") + e.what());
      } catch (...) {
        // Nothing may leave a pool thread: that would end the process.
        self->fileFailed_ = true;
      }
      asio::post(self->stream_.get_executor(), [self] { self->afterHandler(); });
    });
  }

  // On a worker: opens the file an answer sends and, when it is small, reads
  // it whole so that it leaves with its header in one write.
  void prepareFile() {
    Context& c = *ctx_;
    if (!c.filePath) return;
    file_ = std::make_unique<FileAnswer>(PrepareFileAnswer(*c.filePath, c));
    AddCorsHeaders(c, file_->headers, served_.access);
    c.status = file_->status;
    if (file_->fd < 0 || file_->length <= kWholeFile) {
      c.responseHeaders = std::move(file_->headers);
      c.responseBody = std::move(file_->body);
      if (file_->fd >= 0 && file_->status != 304) {
        c.responseBody.resize(static_cast<size_t>(file_->length));
        if (!readFully(c.responseBody.data(), file_->length, file_->offset)) fileFailed_ = true;
      }
      file_.reset();
    }
  }

  bool readFully(char* to, uint64_t n, uint64_t off) {
    while (n > 0) {
      int64_t r = util::ReadAt(file_->fd, to, static_cast<size_t>(n), off);
      if (r <= 0) return false;  // the file shrank under us: the promised length cannot be met
      to += r;
      off += static_cast<uint64_t>(r);
      n -= static_cast<uint64_t>(r);
    }
    return true;
  }

  void afterHandler() {
    if (fileFailed_) {
      close();
      return;
    }
    if (ctx_->upgrade) {
      handOver();
      return;
    }
    respond();
  }

  // The connection becomes a WebSocket: out of the HTTP count and its time
  // limits; its log line is written when it ends.
  void handOver() {
    gTable.Release(entry_);
    releaseBody();
    SessionOptions o;
    o.remoteAddr = remote_;
    o.subprotocol = ctx_->upgrade->subprotocol;
    o.key = ctx_->upgrade->key;
    o.clients = served_.clients;
    std::string pending = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    StartWebSocket(stream_.release_socket(), std::move(pending), o, [ctx = ctx_, start = start_] {
      util::log::WriteRaw(RequestLogLines(*ctx, std::chrono::duration<double>(Clock::now() - start).count()));
    });
  }

  void respond() {
    Context& c = *ctx_;
    if (c.handshakeRefused) keepAlive_ = false;
    // Answers may be large files for a slow reader, but never take longer than this.
    writeDeadline_ = Clock::now() + served_.options.idleTimeout;
    stream_.expires_at(writeDeadline_);
    if (file_) {
      writeFileHead();
      return;
    }
    res_ = std::make_unique<http::response<http::span_body<const char>>>(static_cast<http::status>(c.status),
                                                                         c.version);
    try {
      if (!c.handshakeRefused && !c.filePath) AddCorsHeaders(c, c.responseHeaders, served_.access);
      for (const auto& [k, v] : c.responseHeaders) res_->set(k, v);
    } catch (const std::length_error&) {
      // A header value past what Beast stores (a redirect to a 64 KiB path).
      res_ = std::make_unique<http::response<http::span_body<const char>>>(http::status::uri_too_long, c.version);
      c.status = 414;
      c.responseBody.clear();
      c.sharedBody.reset();
      keepAlive_ = false;
    }
    body_ = c.sharedBody ? std::move(c.sharedBody) : std::make_shared<const std::string>(std::move(c.responseBody));
    res_->body() = {body_->data(), body_->size()};
    res_->keep_alive(keepAlive_);
    // A 304 has no body and says nothing of its length.
    if (c.status != 304) res_->prepare_payload();
    http::async_write(stream_, *res_, bound(&Session::onWritten));
  }

  void writeFileHead() {
    head_ = std::make_unique<http::response<http::empty_body>>(static_cast<http::status>(file_->status),
                                                                ctx_->version);
    for (const auto& [k, v] : file_->headers) head_->set(k, v);
    head_->keep_alive(keepAlive_);
    head_->content_length(file_->length);
    headWriter_ = std::make_unique<http::response_serializer<http::empty_body>>(*head_);
    left_ = file_->length;
    offset_ = file_->offset;
    http::async_write_header(stream_, *headWriter_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) self->onWritten(ec, 0);
      else self->nextChunk();
    });
  }

  void nextChunk() {
    if (left_ == 0) {
      onWritten({}, 0);
      return;
    }
    asio::post(Workers(), [self = shared_from_this()] {
      size_t want = static_cast<size_t>(std::min<uint64_t>(self->left_, kWholeFile));
      self->chunk_.resize(want);
      bool ok = self->readFully(self->chunk_.data(), want, self->offset_);
      asio::post(self->stream_.get_executor(), [self, ok] {
        if (!ok) {
          self->close();
          return;
        }
        self->stream_.expires_at(self->writeDeadline_);
        asio::async_write(self->stream_, asio::buffer(self->chunk_), [self](beast::error_code ec, size_t n) {
          if (ec) {
            self->onWritten(ec, 0);
            return;
          }
          self->left_ -= n;
          self->offset_ += n;
          self->nextChunk();
        });
      });
    });
  }

  void onWritten(beast::error_code ec, size_t) {
    Context& c = *ctx_;
    const int status = c.status;
    if (c.handshakeRefused) c.status = 200;
    util::log::WriteRaw(RequestLogLines(c, std::chrono::duration<double>(Clock::now() - start_).count()));
    c.status = status;
    const bool bodyUnread = parser_ && !parser_->is_done();
    if (ec || !keepAlive_) {
      if (!ec && bodyUnread) lingerClose();
      else close();
      return;
    }
    endRequest();
    waitForRequest();
  }

  void endRequest() {
    ctx_.reset();
    res_.reset();
    body_.reset();
    head_.reset();
    headWriter_.reset();
    file_.reset();
    chunk_ = {};
    parser_.reset();
    match_ = Match{};
    releaseBody();
    if (buffer_.size() == 0 && buffer_.capacity() > kBufferKeep) buffer_.shrink_to_fit();
  }

  void releaseBody() {
    gBufferedBodies -= reserved_;
    reserved_ = 0;
  }

  // Ends the connection after an answer sent while the request's body was
  // still coming: the rest is read and dropped for a moment first.
  void lingerClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    endRequest();
    gTable.Release(entry_);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(kReadSize), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) self->close();
      else self->drain();
    });
  }

  void close() {
    gTable.Release(entry_);
    endRequest();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  const Served& served_;
  const bool ownUserOnly_;
  ConnectionTable::Entry entry_;  // guarded by gTable's lock
  std::string remote_;
  beast::flat_buffer buffer_;
  // The request being served.
  std::optional<http::request_parser<GrowingStringBody>> parser_;
  std::shared_ptr<Context> ctx_;
  Match match_;
  Clock::time_point deadline_, start_, writeDeadline_;
  bool keepAlive_ = false;
  uint64_t reserved_ = 0;  // bytes of gBufferedBodies this request's body holds
  // The answer, its body a view of body_ (a list answer runs to megabytes and
  // may be shared with other readers: never copied).
  std::unique_ptr<http::response<http::span_body<const char>>> res_;
  std::shared_ptr<const std::string> body_;
  // A file answer sent in chunks.
  std::unique_ptr<FileAnswer> file_;
  bool fileFailed_ = false;
  std::unique_ptr<http::response<http::empty_body>> head_;
  std::unique_ptr<http::response_serializer<http::empty_body>> headWriter_;
  std::string chunk_;
  uint64_t left_ = 0, offset_ = 0;
  size_t drained_ = 0;
};

std::shared_ptr<Session> ConnectionTable::takeLongestIdle() {
  // An entry whose session is going away is left for its destructor to unlink.
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (std::shared_ptr<Session> s = it->lock()) {
      s->entry().idle = false;
      s->entry().counted = false;
      idle_.erase(it);
      return s;
    }
  }
  return nullptr;
}

void ConnectionTable::shedLater(const std::shared_ptr<Session>& s) { s->Shed(); }

// One listening address: accepts connections and starts their sessions.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::unique_ptr<tcp::acceptor> acceptor, const Served& served, bool ownUserOnly)
      : acceptor_(std::move(acceptor)), served_(served), ownUserOnly_(ownUserOnly), retry_(IoContext()) {}

  void Accept() {
    acceptor_->async_accept(asio::make_strand(IoContext()), beast::bind_front_handler(&Listener::onAccept,
                                                                                       shared_from_this()));
  }

 private:
  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of descriptors: make room by closing the longest-idle connection, then try again.
        gTable.ShedOne();
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([self = shared_from_this()](beast::error_code) { self->Accept(); });
        return;
      }
      Accept();
      return;
    }
    auto session = std::make_shared<Session>(std::move(socket), served_, ownUserOnly_);
    if (gTable.Admit(session->entry())) {
      session->Start();
    } else {
      session->RefuseBusy();
    }
    Accept();
  }

  std::unique_ptr<tcp::acceptor> acceptor_;
  const Served& served_;
  const bool ownUserOnly_;
  asio::steady_timer retry_;
};

}  // namespace

void Dispatch(const Router& router, const AccessPolicy& access, Context& ctx) {
  Match m;
  if (!answerFromHeader(router, access, ctx, m)) runHandler(ctx, m);
}

std::string DebugRouteLines(const Router& router) {
  std::string out;
  for (const auto& [method, pattern] : router.Routes()) {
    char line[64];
    std::snprintf(line, sizeof line, "[HTTP-debug] %-6s ", method.c_str());
    out += line;
    out += pattern;
    out += '\n';
  }
  return out;
}

std::string RequestLogLines(const Context& ctx, double secs) {
  time_t now = std::time(nullptr);
  struct tm tm {};
  util::LocalCalendar(now, tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  char latency[32];
  if (secs < 1e-3) std::snprintf(latency, sizeof latency, "%.3fµs", secs * 1e6);
  else if (secs < 1) std::snprintf(latency, sizeof latency, "%.3fms", secs * 1e3);
  else std::snprintf(latency, sizeof latency, "%.3fs", secs);
  char line[1024];
  std::snprintf(line, sizeof line, "[HTTP] %s | %3d | %13s | %15s | %-7s \"", when, ctx.status, latency,
                clientIP(ctx.remoteAddr).c_str(), ctx.method.c_str());
  std::string out = line;
  out += util::EscapeControl(ctx.target);
  out += "\"\n";
  for (size_t i = 0; i < ctx.errors.size(); ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "Error #%02zu: ", i + 1);
    out += head;
    out += util::EscapeControl(ctx.errors[i]);
    out += '\n';
  }
  return out;
}

util::Error Serve(const Router& router, const Services& services, const ServerOptions& options) {
  if (options.port < 0 || options.port > 65535) {
    return util::Error::New("listen tcp: address " + std::to_string(options.port) + ": invalid port");
  }
  asio::io_context& ioc = IoContext();
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  uint16_t port = static_cast<uint16_t>(options.port);
  for (const auto& host : options.hosts) {
    beast::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return util::Error::New("listen tcp: lookup " + host + ": " + ec.message());
    tcp::endpoint ep(addr, port);
    auto acc = std::make_unique<tcp::acceptor>(ioc);
    acc->open(ep.protocol(), ec);
    if (!ec && addr.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec && !sockets::SetListenAddressOption(acc->native_handle())) {
      ec = beast::error_code(errno, beast::system_category());
    }
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      // IPv6 loopback is optional: machines without it still serve on 127.0.0.1.
      bool optional = host == "::1" && options.hosts.size() > 1 &&
                      (ec == boost::system::errc::address_not_available ||
                       ec == asio::error::address_family_not_supported);
      if (optional) continue;
      std::string shown = addr.is_v6() ? "[" + host + "]" : host;
      return util::Error::New("listen tcp " + shown + ":" + std::to_string(port) + ": bind: " + ec.message());
    }
    if (port == 0) port = acc->local_endpoint().port();
    acceptors.push_back(std::move(acc));
  }
  // Whose connection it is can be asked only of a loopback one; on any other
  // address every caller is let in, as README warns.
  std::vector<bool> ownUserOnly;
  std::optional<bool> ownersKnown;
  for (const auto& acc : acceptors) {
    beast::error_code ec;
    auto addr = acc->local_endpoint(ec).address();
    bool loopback = !ec && addr.is_loopback();
    if (loopback && !ownersKnown) {
      // Only a platform that cannot name owners at all lets everyone in. A
      // self-test that fails for any other reason (another user can make it
      // fail, e.g. by holding every free port for a moment) leaves the check on.
      bool connected = false;
      util::Error why = peer::CanNameOwners(addr.to_string(), &connected);
      for (int attempt = 0; why && !connected && peer::PlatformLimitation().empty() && attempt < 20; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        why = peer::CanNameOwners(addr.to_string(), &connected);
      }
      ownersKnown = why.Ok() || (!connected && peer::PlatformLimitation().empty());
      if (!ownersKnown.value()) {
        util::log::Warn("[HTTP] the owner of a connection cannot be found here (" + why.Message() +
                        "): every user of this machine may call kerno");
      } else if (why) {
        util::log::Warn("[HTTP] the start-up self-test could not connect (" + why.Message() +
                        "); connections whose owner cannot be found are refused");
      }
    }
    ownUserOnly.push_back(loopback && ownersKnown.value_or(false));
  }
  // Connections cost a descriptor each: the cap stays below what the process may open.
  const size_t files = util::RaiseOpenFileLimit();
  const size_t room = files > 1024 ? files - 512 : files / 2;
  gTable.SetCap(std::min(static_cast<size_t>(options.maxConnections), room));
  if (room < static_cast<size_t>(options.maxConnections)) {
    util::log::Debug("[HTTP] at most " + std::to_string(room) + " connections: this process may open " +
                     std::to_string(files) + " files");
  }
  // Lives as long as the process, as the listeners that refer to it.
  auto* served = new Served{&router, services.access, &services.clients, options};
  if (ownersKnown.value_or(false)) served->access.loopbackPortIsOurs = peer::ListenerIsOurs;
  for (size_t i = 0; i < acceptors.size(); ++i) {
    std::make_shared<Listener>(std::move(acceptors[i]), *served, ownUserOnly[i])->Accept();
  }
  if (options.onListening) options.onListening(port);
  // Serving happens on the I/O threads from here on; this thread just stays.
  std::promise<void>().get_future().wait();
  return util::Error();
}

}  // namespace web
