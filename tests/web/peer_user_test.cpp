// The owner lookup on loopback connections of this process's own: the service's
// own user while the client's socket is open (where the platform can name
// owners at all), unknown once no process holds it.
#include "platform/peer_user.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "web/peer_check.h"

namespace web::peer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(FindPeerUser, OwnConnectionsOnLoopback) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    asio::io_context ioc;
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(host), 0);
    tcp::acceptor acceptor(ioc);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (ec && std::string(host) == "::1") {
      GTEST_LOG_(INFO) << "no IPv6 loopback here: " << ec.message();
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    acceptor.listen();
    tcp::socket client(ioc), server(ioc);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);

    PeerUser open = FindPeerUser(server);
    if (PlatformLimitation().empty()) {
      EXPECT_EQ(open.kind, PeerUser::Kind::Ours) << open.who;
      EXPECT_EQ(open.who, OurUser());
      EXPECT_TRUE(open.allowed());
    } else {
      // Under wine the connection's row is found, but it names no process:
      // nothing is let in on a guess (the service falls back as a whole instead).
      EXPECT_EQ(open.who, "the system's TCP table names no process for the connection");
      EXPECT_FALSE(open.allowed());
    }

    // Closed by its process, the client's end lingers in the system's tables
    // (FIN_WAIT2) with no owner to name: refused, whoever made it.
    client.close();
    PeerUser closed = FindPeerUser(server);
    EXPECT_EQ(closed.kind, PeerUser::Kind::Unknown) << closed.who;
    EXPECT_FALSE(closed.allowed());
  }
}

}  // namespace
}  // namespace web::peer
