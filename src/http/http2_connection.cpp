#include "http/http2_connection.h"

namespace gw::http {

bool Http2Enabled() { return false; }

boost::asio::awaitable<void> ServeHttp2(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream, ConnectionContext ctx) {
  // Not served yet: "h2" is never offered while Http2Enabled() is false.
  (void)stream;
  (void)ctx;
  co_return;
}

}  // namespace gw::http
