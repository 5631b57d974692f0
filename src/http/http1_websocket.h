// The WebSocket session an HTTP/1.1 connection turns into once a handler
// has accepted the upgrade: whole messages in, text messages out, each
// bounded by the connection's watchdog.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "http/http1_stream.h"
#include "web/websocket.h"

namespace gw::http::http1 {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::system_error;

// Whole WebSocket messages are read into memory; this bounds one message.
constexpr std::size_t kMaxWebSocketMessage = std::size_t{128} << 20;

template <class Stream>
class Http1WebSocket final : public WebSocket {
 public:
  explicit Http1WebSocket(std::shared_ptr<Connection<Stream>> conn)
      : conn_(std::move(conn)), ws_(conn_->stream()) {
    ws_.read_message_max(kMaxWebSocketMessage);
    ws_.set_option(websocket::stream_base::decorator(
        // An empty value keeps the library from naming itself in the answer.
        [](websocket::response_type& res) { res.set(bhttp::field::server, ""); }));
  }
  ~Http1WebSocket() override { Drop(); }

  websocket::stream<Stream&>& ws() { return ws_; }

  net::awaitable<WebSocketMessage> Read(std::chrono::seconds timeout) override {
    auto& dog = conn_->watchdog();
    if (timeout.count() > 0) {
      dog.ExpireAfter(timeout);
    } else {
      dog.ExpireNever();
    }
    // The message is read straight into the string handed out: no copy.
    // Room for one more message like the last spares the growth copies.
    WebSocketMessage msg;
    msg.data.reserve(std::min(last_size_ + last_size_ / 8, kMaxWebSocketMessage));
    auto buffer = net::dynamic_buffer(msg.data, kMaxWebSocketMessage);
    auto [ec, n] = co_await ws_.async_read(buffer, kNoThrow);
    if (ec) {
      if (dog.expired()) throw system_error(beast::error::timeout);
      throw system_error(ec);
    }
    dog.ExpireNever();
    last_size_ = msg.data.size();
    msg.binary = ws_.got_binary();
    co_return msg;
  }

  net::awaitable<void> WriteText(std::string_view text) override {
    auto& dog = conn_->watchdog();
    dog.ExpireAfter(conn_->limits().write_timeout);
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(net::buffer(text.data(), text.size()), kNoThrow);
    dog.ExpireNever();
    if (ec) {
      if (dog.expired()) throw system_error(beast::error::timeout);
      throw system_error(ec);
    }
  }

  net::awaitable<void> Close(uint16_t code, std::string_view reason) override {
    if (!conn_->open()) co_return;
    conn_->watchdog().ExpireAfter(kTlsCloseWait);
    websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), std::min<std::size_t>(reason.size(), 123)));
    co_await ws_.async_close(cr, kNoThrow);  // failures end in Drop() as well
    Drop();
  }

  void Drop() override { conn_->Drop(); }

 private:
  std::shared_ptr<Connection<Stream>> conn_;
  websocket::stream<Stream&> ws_;
  std::size_t last_size_ = 0;
};

}  // namespace gw::http::http1
