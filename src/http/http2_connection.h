// HTTP/2 over TLS: serves one connection whose TLS handshake selected "h2" by
// ALPN. An nghttp2 session does the framing, HPACK and flow control; this
// connection's coroutine owns the session and drives it from the TLS stream,
// and each request stream runs the handler in its own coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "http/connection_context.h"

namespace gw::http {

// Whether HTTP/2 is served; the TLS listener offers "h2" by ALPN only then.
bool Http2Enabled();

// Serves HTTP/2 on an established TLS stream (handshake done, "h2" selected)
// until the peer closes, the idle timeout passes, or the shutdown in `ctx`
// completes. Runs on the connection's executor; never throws (failures are
// logged and close the connection).
boost::asio::awaitable<void> ServeHttp2(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream, ConnectionContext ctx);

}  // namespace gw::http
