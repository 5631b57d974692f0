// A request's way to a WebSocket session: accepts the upgrade on the
// connection (which stops serving HTTP/1.1 from then on) unless a response
// has begun.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>
#include <memory>

#include "http/http1_response_writer.h"
#include "http/http1_stream.h"
#include "http/http1_websocket.h"
#include "wire/websocket_frames.h"
#include "web/websocket.h"

namespace gw::http::http1 {

template <class Stream>
class Upgrader final : public WebSocketUpgrader {
 public:
  Upgrader(Connection<Stream>& conn, const boost::beast::http::request<boost::beast::http::string_body>& msg,
           const ResponseWriter1<Stream>& writer)
      : conn_(conn), msg_(msg), writer_(writer) {}

  bool IsUpgrade() const override { return boost::beast::websocket::is_upgrade(msg_); }

  boost::asio::awaitable<std::unique_ptr<WebSocket>> Accept() override {
    if (writer_.head_sent() || conn_.taken_over() || !conn_.open()) {
      throw boost::system::system_error(boost::asio::error::operation_not_supported);
    }
    co_await conn_.EndWatch();  // the session reads the stream from here on
    conn_.watchdog().ExpireAfter(conn_.limits().read_timeout);
    if (auto key = msg_.find(boost::beast::http::field::sec_websocket_key);
        key != msg_.end() && !IsWebSocketKey(key->value())) {
      // The handshake checks only the key's length; a key that is not 16
      // bytes in Base64 is refused as it refuses the other faults of the
      // handshake: 400 with the reason, and the connection ends.
      co_await Refuse(boost::beast::websocket::error::bad_sec_key);
      throw boost::system::system_error(boost::beast::websocket::error::bad_sec_key);
    }
    boost::beast::websocket::stream<Stream&> handshake(conn_.stream());
    handshake.set_option(boost::beast::websocket::stream_base::decorator(
        // An empty value keeps the library from naming itself in the answer.
        [](boost::beast::websocket::response_type& res) { res.set(boost::beast::http::field::server, ""); }));
    auto [ec] = co_await handshake.async_accept(msg_, kNoThrow);
    if (ec) {
      // The handshake answered the request (or the peer is gone).
      conn_.MarkUpgradeFailed();
      throw boost::system::system_error(ec);
    }
    conn_.TakeOver();
    co_return std::make_unique<Http1WebSocket<Stream>>(conn_.shared_from_this());
  }

 private:
  // Answers the request with 400 and `error`'s text; the connection ends
  // after it.
  boost::asio::awaitable<void> Refuse(boost::beast::websocket::error error) {
    const boost::system::error_code ec = error;
    boost::beast::websocket::response_type res;
    res.version(msg_.version());
    res.result(boost::beast::http::status::bad_request);
    res.set(boost::beast::http::field::server, "");
    res.body() = ec.message();
    res.prepare_payload();
    co_await boost::beast::http::async_write(conn_.stream(), res, kNoThrow);
    conn_.MarkUpgradeFailed();
  }

  Connection<Stream>& conn_;
  const boost::beast::http::request<boost::beast::http::string_body>& msg_;
  const ResponseWriter1<Stream>& writer_;
};

}  // namespace gw::http::http1
