// Shared piece of the fuzz targets that drive a real connection over
// loopback: sending the input in pieces of varying size, as a client would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_support.h"

namespace gw::fuzz {

// Writes `input` in pieces, stopping early when the server has ended the
// connection, then half-closes the client's sending side.
inline boost::asio::awaitable<void> SendInPieces(boost::asio::ip::tcp::socket& client,
                                                 std::string_view input) {
  Pieces pieces(static_cast<uint32_t>(input.size()));
  boost::system::error_code ec;
  while (!input.empty()) {
    const std::size_t n = std::min(pieces.Next(), input.size());
    co_await boost::asio::async_write(client, boost::asio::buffer(input.data(), n),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) break;  // the server ended the connection
    input.remove_prefix(n);
  }
  client.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace gw::fuzz
