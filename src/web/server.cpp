// The HTTP server on Beast's synchronous API: one thread per connection.
#include "web/server.h"

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"
#include "web/access.h"
#include "web/context.h"
#include "web/cors.h"
#include "web/file_answer.h"
#include "web/native.h"
#include "web/peer_check.h"
#include "web/sockets.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr uint64_t kBodyLimit = 64ull * 1024 * 1024;
constexpr uint32_t kHeaderLimit = 1024 * 1024;

using Clock = std::chrono::steady_clock;

// Ends connections that outstay their deadline. Beast's synchronous calls have
// no time-outs of their own; a blocked read or write wakes with an error once
// its socket is shut down, which is all this does (the connection's own
// thread then closes it, so the descriptor is never reused under us).
class Watchdog {
 public:
  static Watchdog& Get() {
    static Watchdog* dog = new Watchdog();  // lives as long as the process
    return *dog;
  }
  uint64_t Add(sockets::Native fd, Clock::time_point deadline) {
    std::scoped_lock lock(mu_);
    entries_[++next_] = {fd, deadline};
    return next_;
  }
  void Set(uint64_t id, Clock::time_point deadline) {
    std::scoped_lock lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) it->second.second = deadline;
  }
  void Remove(uint64_t id) {
    std::scoped_lock lock(mu_);
    entries_.erase(id);
  }

 private:
  Watchdog() {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::scoped_lock lock(mu_);
        const auto now = Clock::now();
        for (auto it = entries_.begin(); it != entries_.end();) {
          if (it->second.second <= now) {
            sockets::ShutdownBoth(it->second.first);
            it = entries_.erase(it);
          } else {
            ++it;
          }
        }
      }
    }).detach();
  }
  std::mutex mu_;
  std::map<uint64_t, std::pair<sockets::Native, Clock::time_point>> entries_;  // guarded by mu_
  uint64_t next_ = 0;                                              // guarded by mu_
};

// HTTP connections being served (a WebSocket leaves the count when it takes over).
std::atomic<int> gHttpConnections{0};

struct ConnectionSlot {
  bool held = true;
  ~ConnectionSlot() { Release(); }
  void Release() {
    if (held) --gHttpConnections;
    held = false;
  }
};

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

// Writes a small answer with a body (or none) on the socket.
void writeSimple(tcp::socket& sock, unsigned version, bool keepAlive, int status, const Headers& headers,
                 std::string body, beast::error_code& ec) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  for (const auto& [k, v] : headers) res.set(k, v);
  res.body() = std::move(body);  // a list answer runs to megabytes: never copied
  res.keep_alive(keepAlive);
  res.prepare_payload();
  http::write(sock, res, ec);
}

void writeFile(tcp::socket& sock, unsigned version, bool keepAlive, FileAnswer& fa, beast::error_code& ec) {
  http::response<http::empty_body> res{static_cast<http::status>(fa.status), version};
  for (const auto& [k, v] : fa.headers) res.set(k, v);
  res.keep_alive(keepAlive);
  if (fa.status == 304) {
    http::write(sock, res, ec);
    return;
  }
  res.content_length(fa.length);
  http::response_serializer<http::empty_body> sr{res};
  http::write_header(sock, sr, ec);
  if (ec) return;
  std::vector<char> buf(256 * 1024);
  uint64_t off = fa.offset, left = fa.length;
  while (left > 0) {
    size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    int64_t r = util::ReadAt(fa.fd, buf.data(), want, off);
    if (r <= 0) {
      // The file shrank under us: the promised length cannot be met, so end the connection.
      ec = beast::error_code(EIO, beast::system_category());
      return;
    }
    asio::write(sock, asio::buffer(buf.data(), static_cast<size_t>(r)), ec);
    if (ec) return;
    off += static_cast<uint64_t>(r);
    left -= static_cast<uint64_t>(r);
  }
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

void serveConnection(tcp::socket sock, const Router* router, const ServerOptions& opts, bool ownUserOnly) {
  ConnectionSlot slot;
  beast::flat_buffer buffer;
  const std::string remote = remoteOf(sock);
  if (ownUserOnly && refuseOtherUsers(sock, remote)) return;
  Watchdog& dog = Watchdog::Get();
  uint64_t watch = dog.Add(sock.native_handle(), Clock::now() + opts.idleTimeout);
  for (;;) {
    beast::error_code ec;
    if (buffer.size() == 0) {
      // Idle between requests: a keep-alive connection may wait this long.
      dog.Set(watch, Clock::now() + opts.idleTimeout);
      sock.wait(tcp::socket::wait_read, ec);
      if (ec) break;
    }
    // Once a request begins, header and body must arrive in time.
    dog.Set(watch, Clock::now() + opts.readTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    try {
      http::read_header(sock, buffer, parser, ec);
      if (!ec && parser.get()[http::field::expect] == "100-continue" && !parser.is_done()) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        http::write(sock, cont, ec);
      }
      if (!ec && !parser.is_done()) http::read(sock, buffer, parser, ec);
    } catch (const std::length_error&) {
      // Beast stores each header field in under 64 KiB and throws past that;
      // an exception leaving this thread would end the whole service.
      ec = http::error::header_limit;
    }
    if (ec) {
      int status = 0;
      if (ec == http::error::body_limit) status = 413;
      else if (ec == http::error::header_limit) status = 431;
      else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
        status = 400;  // malformed request
      }
      if (status) {
        beast::error_code ignored;
        writeSimple(sock, 11, false, status, {}, "", ignored);
      }
      break;
    }
    auto& req = parser.get();
    auto start = std::chrono::steady_clock::now();

    Context ctx;
    ctx.method = std::string(req.method_string());
    ctx.target = std::string(req.target());
    ctx.remoteAddr = remote;
    for (const auto& f : req) ctx.requestHeaders.emplace_back(std::string(f.name_string()), std::string(f.value()));
    ctx.body = std::move(req.body());
    std::string_view rawPath = ctx.target;
    if (auto q = rawPath.find('?'); q != std::string_view::npos) rawPath = rawPath.substr(0, q);
    ctx.path = std::string(rawPath);
    NativeConnection native{sock, buffer, req, [&] {
                              dog.Remove(watch);
                              watch = 0;
                              slot.Release();
                            }};
    ctx.native = &native;
    Dispatch(*router, ctx);

    bool keepAlive = req.keep_alive();
    if (ctx.takenOver) {
      // A WebSocket lived on (or was refused): no time limit of ours, and no HTTP slot.
      if (watch != 0) dog.Remove(watch);
      watch = 0;
      slot.Release();
    } else {
      // Answers may be large files for a slow reader, but never wait forever.
      dog.Set(watch, Clock::now() + opts.idleTimeout);
      if (ctx.filePath) {
        FileAnswer fa = PrepareFileAnswer(*ctx.filePath, ctx);
        AddCorsHeaders(ctx, fa.headers, gAccess);
        if (fa.fd >= 0 || fa.status == 304) writeFile(sock, req.version(), keepAlive, fa, ec);
        else writeSimple(sock, req.version(), keepAlive, fa.status, fa.headers, fa.body, ec);
        ctx.status = fa.status;
      } else {
        AddCorsHeaders(ctx, ctx.responseHeaders, gAccess);
        writeSimple(sock, req.version(), keepAlive, ctx.status, ctx.responseHeaders, std::move(ctx.responseBody), ec);
      }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    util::log::WriteRaw(RequestLogLines(ctx, secs));
    if (ctx.takenOver || ec || !keepAlive) break;
  }
  if (watch != 0) dog.Remove(watch);
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

// One connection's thread. Nothing thrown here may leave it: an exception
// ending a thread ends the whole process.
void session(tcp::socket sock, const Router* router, const ServerOptions* opts, bool ownUserOnly) {
  try {
    serveConnection(std::move(sock), router, *opts, ownUserOnly);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Recovery] connection ended: %s\n", e.what());
    std::fflush(stderr);
  }
}

}  // namespace

void Dispatch(const Router& router, Context& ctx) {
  if (auto why = RefusalReason(ctx.Header("Origin"), ctx.Header("Host"), gAccess)) {
    ctx.Status(403);
    ctx.Error(*why);
    return;
  }
  if (auto why = CrossSiteReadRefusal(BrowserFactsOf(ctx), gAccess)) {
    ctx.Status(403);
    ctx.Error(*why);
    return;
  }
  if (AnswerPreflight(ctx, gAccess)) return;
  Match m = router.Find(ctx.method, ctx.path);
  if (m.kind == Match::Kind::BadEscape) {
    ctx.Status(400);
    ctx.Error("invalid URL escape in " + ctx.path);
    return;
  }
  if (m.kind == Match::Kind::NotFound) {
    ctx.Data(404, "text/plain", "404 page not found");
    return;
  }
  if (m.kind == Match::Kind::Redirect) {
    std::string location = m.location;
    if (auto q = ctx.target.find('?'); q != std::string::npos) location += ctx.target.substr(q);
    ctx.Status(m.status);
    ctx.SetHeader("Location", location);
    return;
  }
  ctx.params = std::move(m.params);
  try {
    (*m.handler)(ctx);
  } catch (const std::exception& e) {
    // Recovery: the request fails with 500, the service goes on.
    std::fprintf(stderr, "[Recovery] panic recovered:\n%s %s\n%s\n", ctx.method.c_str(), ctx.target.c_str(), e.what());
    std::fflush(stderr);
    if (!ctx.takenOver) {
      ctx.responseHeaders.clear();
      ctx.filePath.reset();
      ctx.Status(500);
    }
  }
}

std::string RequestLogLines(const Context& ctx, double secs) {
  time_t now = std::time(nullptr);
  struct tm tm {};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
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

util::Error Serve(const Router& router, const ServerOptions& options) {
  if (options.port < 0 || options.port > 65535) {
    return util::Error::New("listen tcp: address " + std::to_string(options.port) + ": invalid port");
  }
  asio::io_context ioc;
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
  if (options.onListening) options.onListening(port);

  auto acceptLoop = [&router, &options](tcp::acceptor* acc, bool checkOwner) -> util::Error {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(ConnectionExecutor());
      acc->accept(sock, ec);
      if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of descriptors: let some close
        }
        continue;
      }
      if (++gHttpConnections > options.maxConnections) {
        --gHttpConnections;
        // Over the cap: a short answer that never blocks, then close.
        static const char k503[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";
        sockets::SendNoWait(sock.native_handle(), k503, sizeof k503 - 1);
        continue;
      }
      try {
        std::thread(session, std::move(sock), &router, &options, checkOwner).detach();
      } catch (const std::exception&) {
        // No thread to be had: the connection is closed by the socket's destructor.
        --gHttpConnections;
      }
    }
  };
  for (size_t i = 1; i < acceptors.size(); ++i) {
    std::thread([&acceptLoop, acc = acceptors[i].get(), check = ownUserOnly[i]] { (void)acceptLoop(acc, check); })
        .detach();
  }
  return acceptLoop(acceptors[0].get(), ownUserOnly[0]);
}

}  // namespace web
