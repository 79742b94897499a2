#include "web/ws_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "web/native.h"
#include "web/ws_broadcast.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Serves WebSocket connections the way the HTTP server hands them over: each
// accepted connection's request is read on its own thread, which then starts
// the session and waits until the connection has ended.
class TestServer {
 public:
  TestServer(ClientSet& set, size_t queueLimit, int sendBuffer = 0, std::chrono::seconds idle = std::chrono::seconds(60))
      : set_(set),
        limit_(queueLimit),
        sendBuffer_(sendBuffer),
        idle_(idle),
        acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  ~TestServer() {
    for (auto& t : threads_) t.join();
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  // Accepts one connection and serves it on a new thread.
  void AcceptOne() {
    tcp::socket sock(asio::make_strand(IoContext()));
    acceptor_.accept(sock);
    if (sendBuffer_ > 0) sock.set_option(asio::socket_base::send_buffer_size(sendBuffer_));
    threads_.emplace_back([this, s = std::move(sock)]() mutable {
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(s, buffer, req, ec);
      if (ec) return;
      SessionOptions o;
      o.remoteAddr = "test";
      o.key = std::string(req[http::field::sec_websocket_key]);
      o.sendQueueLimit = limit_;
      o.idleTimeout = idle_;
      o.clients = &set_;
      std::promise<void> ended;
      StartWebSocket(std::move(s), beast::buffers_to_string(buffer.data()), o, [&ended] { ended.set_value(); });
      ended.get_future().wait();
      served_++;
    });
  }

  int Served() const { return served_; }

 private:
  ClientSet& set_;
  size_t limit_;
  int sendBuffer_;
  std::chrono::seconds idle_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::atomic<int> served_{0};
};

// A synchronous client, connected and past the handshake.
struct TestClient {
  TestClient(TestServer& server, int receiveBuffer = 0) : ws(ioc) {
    auto& sock = ws.next_layer();
    sock.open(tcp::v4());
    if (receiveBuffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    std::thread accept([&server] { server.AcceptOne(); });
    sock.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
    accept.join();
    ws.handshake("127.0.0.1", "/ws");
  }
  std::string Read() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws;
};

// Waits (bounded) until the set holds `n` clients.
bool waitForSize(ClientSet& set, size_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (set.Size() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(WebSocketSessionTest, ConcurrentBroadcastsArriveWholeAndInOrderPerSender) {
  testing_support::LogCapture log;
  ClientSet set;
  TestServer server(set, kSendQueueLimit);
  {
    TestClient a(server), b(server);
    ASSERT_TRUE(waitForSize(set, 2));

    constexpr int kSenders = 4, kEach = 150;
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&set, t] {
        for (int n = 0; n < kEach; ++n) {
          set.Broadcast("E", {{"n", int64_t{n}}, {"t", int64_t{t}}, {"pad", std::string(static_cast<size_t>(n * 37 % 5000), 'x')}});
        }
      });
    }
    std::vector<std::string> got[2];
    for (int i = 0; i < kSenders * kEach; ++i) got[0].push_back(a.Read());
    for (int i = 0; i < kSenders * kEach; ++i) got[1].push_back(b.Read());
    for (auto& s : senders) s.join();
    for (const auto& messages : got) {
      std::vector<int> next(kSenders, 0);
      for (const auto& m : messages) {
        // {"kind":"E","payload":{"n":N,"pad":"...","t":T}}
        int n = std::stoi(m.substr(m.find("\"n\":") + 4));
        int t = std::stoi(m.substr(m.find("\"t\":") + 4));
        ASSERT_EQ(m.substr(m.size() - 2), "}}");
        ASSERT_EQ(n, next[static_cast<size_t>(t)]) << "sender " << t;
        next[static_cast<size_t>(t)]++;
      }
    }

    // The "." answer shares the queue with the events.
    a.ws.text(true);
    a.ws.write(asio::buffer(std::string(".")));
    EXPECT_EQ(a.Read(), ".");
    a.ws.close(websocket::close_code::normal);
    b.ws.close(websocket::close_code::normal);
  }
  ASSERT_TRUE(waitForSize(set, 0));
  while (server.Served() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(log.Grep("[ws] !!! EOF").size(), 2u);
  EXPECT_EQ(log.Grep("[ws] xxx test").size(), 2u);
}

TEST(WebSocketSessionTest, ClientThatNeverReadsIsDroppedPastTheQueueLimit) {
#ifdef _WIN32
  // Small socket buffers are what make the stalled client's queue grow; under
  // wine the system at times takes all 1.6 MB anyway, and the queue stays empty.
  GTEST_SKIP() << "needs the socket buffer sizes honoured";
#endif
  testing_support::LogCapture log;
  ClientSet set;
  constexpr size_t kLimit = 64 * 1024;
  TestServer server(set, kLimit, /*sendBuffer=*/4096);
  TestClient stalled(server, /*receiveBuffer=*/4096);
  TestClient reader(server);
  ASSERT_TRUE(waitForSize(set, 2));

  // Lock-step with the reader, so that only the stalled client's queue grows.
  constexpr int kMessages = 200;
  const std::string pad(8 * 1024, 'x');
  for (int n = 0; n < kMessages; ++n) {
    set.Broadcast("E", {{"n", int64_t{n}}, {"pad", pad}});
    std::string m = reader.Read();
    ASSERT_EQ(std::stoi(m.substr(m.find("\"n\":") + 4)), n);
  }
  ASSERT_TRUE(waitForSize(set, 1)) << log.Text();
  EXPECT_EQ(log.Grep(std::string("[ws] !!! ") + kSendQueueFullText).size(), 1u) << log.Text();

  // The dropped client's connection is gone: reading ends in an error once the buffered bytes are read.
  beast::error_code ec;
  beast::flat_buffer b;
  for (int i = 0; i < kMessages && !ec; ++i) {
    stalled.ws.read(b, ec);
    b.consume(b.size());
  }
  EXPECT_TRUE(ec);
  reader.ws.close(websocket::close_code::normal);
  ASSERT_TRUE(waitForSize(set, 0));
}

TEST(WebSocketSessionTest, PeerThatStopsAnsweringPingsIsClosed) {
  testing_support::LogCapture log;
  ClientSet set;
  TestServer server(set, kSendQueueLimit, 0, std::chrono::seconds(2));
  TestClient gone(server);  // never reads again, so never answers a ping
  ASSERT_TRUE(waitForSize(set, 1));
  ASSERT_TRUE(waitForSize(set, 0)) << log.Text();
  // The session leaves the set just before it logs its end.
  for (int i = 0; i < 400 && log.Grep("[ws] xxx test").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(log.Grep("[ws] xxx test").size(), 1u);
}

}  // namespace
}  // namespace web
