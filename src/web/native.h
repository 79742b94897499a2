// The Beast side of a connection, for handlers that take it over (WebSocket).
// Include only from web/*.cpp: it pulls in Beast.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace web {

struct NativeConnection {
  boost::asio::ip::tcp::socket& socket;
  boost::beast::flat_buffer& buffer;  // bytes read past the request, if any
  boost::beast::http::request<boost::beast::http::string_body>& request;
  // Called once a handler has taken the connection over for good (a WebSocket
  // past its handshake checks): the HTTP time limits and the HTTP connection
  // count no longer apply to it.
  std::function<void()> tookOver;
};

// The executor to open a connection's socket on: a strand of its own on the
// WebSocket sessions' I/O threads. A connection that becomes a WebSocket then
// keeps its socket object as it is; moving a socket to another I/O service
// would need Windows to re-associate it with another completion port, which
// older systems (and wine) cannot do.
boost::asio::any_io_executor ConnectionExecutor();

}  // namespace web
