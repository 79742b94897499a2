// The Beast side of a connection, for handlers that take it over (WebSocket).
// Include only from web/*.cpp: it pulls in Beast.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace web {

struct NativeConnection {
  boost::asio::ip::tcp::socket& socket;
  boost::beast::flat_buffer& buffer;  // bytes read past the request, if any
  boost::beast::http::request<boost::beast::http::string_body>& request;
};

}  // namespace web
