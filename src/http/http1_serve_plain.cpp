/*
 * Supplies the reason phrase and date text for response heads, and starts the shared serving
 * template on a plain TCP socket.
 */
#include "http/http1_connection.h"

#include <ctime>
#include <string>

#include "http/http1_connection_impl.h"

namespace gw::http {

namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

std::string_view ReasonPhrase(int status) {
  if (status < 100 || status > 999) return {};
  auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  // An unregistered code such as 299 gets an empty phrase instead of Beast's placeholder text.
  if (s == bhttp::status::unknown) return {};
  return bhttp::obsolete_reason(s);
}

std::string HttpDate(std::time_t when) {
  std::tm tm{};
  // Fills the local tm, so concurrent calls share no static buffer.
  gmtime_r(&when, &tm);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

boost::asio::awaitable<void> ServeHttp1(tcp::socket socket, ConnectionContext ctx, std::shared_ptr<void> keep) {
  return http1::Serve<tcp::socket>(std::move(socket), std::move(ctx), std::move(keep));
}

}  // namespace gw::http
