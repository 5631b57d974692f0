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

// Connects `client` to `acceptor` and returns the server's side of that
// very connection. A connect that a signal (libFuzzer's timers) interrupts
// goes on in the kernel, so the backlog can hold an earlier, abandoned
// connection: accepting it would hand the server another run's bytes, or
// none. Those are dropped here.
inline boost::asio::ip::tcp::socket Connect(boost::asio::ip::tcp::acceptor& acceptor,
                                            boost::asio::ip::tcp::socket& client) {
  boost::system::error_code ec;
  do {
    client.close(ec);
    client.connect(acceptor.local_endpoint(), ec);
  } while (ec == boost::asio::error::interrupted);
  if (ec) throw boost::system::system_error(ec);
  const auto own = client.local_endpoint();
  for (;;) {
    boost::asio::ip::tcp::socket server(acceptor.get_executor());
    acceptor.accept(server, ec);
    if (ec == boost::asio::error::interrupted) continue;
    if (ec) throw boost::system::system_error(ec);
    if (server.remote_endpoint(ec) == own && !ec) return server;
  }
}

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
