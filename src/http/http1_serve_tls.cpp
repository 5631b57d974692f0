/*
 * Serves HTTP/1.1 over TLS by instantiating the shared connection template for TlsStream.
 */
#include "http/http1_connection.h"

#include "http/http1_connection_impl.h"

namespace gw::http {

boost::asio::awaitable<void> ServeHttp1(TlsStream stream, ConnectionContext ctx, std::shared_ptr<void> keep) {
  // Not a coroutine itself: Serve's awaitable passes straight to the caller.
  return http1::Serve<TlsStream>(std::move(stream), std::move(ctx), std::move(keep));
}

}  // namespace gw::http
