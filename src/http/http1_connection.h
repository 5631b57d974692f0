// HTTP/1.1 on one accepted connection, plain TCP or an established TLS
// stream: reads requests with the limits of its listener, runs the handler
// for each, writes the responses (Content-Length or chunked), keeps the
// connection alive between requests when allowed, and hands the connection
// over to a WebSocket session on request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

#include "http/connection_context.h"

namespace gw::http {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Serves requests until the peer closes, a timeout passes, keep-alive ends,
// graceful shutdown closes the connection, or a WebSocket takes it over.
// `keep` is held for as long as the socket is open (also by a WebSocket
// session that outlives this call). Runs on the connection's strand (the
// socket's executor); never throws.
boost::asio::awaitable<void> ServeHttp1(boost::asio::ip::tcp::socket socket,
                                        ConnectionContext ctx, std::shared_ptr<void> keep);
boost::asio::awaitable<void> ServeHttp1(TlsStream stream, ConnectionContext ctx,
                                        std::shared_ptr<void> keep);

// The response head's text for `status` ("OK", "Not Found", ...); empty when
// unknown.
std::string_view ReasonPhrase(int status);
// The value of a Date header for `when` (RFC 7231 IMF-fixdate).
std::string HttpDate(std::time_t when);

}  // namespace gw::http
