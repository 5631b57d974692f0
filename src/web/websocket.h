// A transport-neutral WebSocket: whole-message reads with a deadline, text
// messages, the close handshake. The upload session uses it without knowing
// whether the connection below is plain TCP or TLS.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gw::http {

struct Request;

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Reads one whole message. A zero timeout waits forever. Throws
  // boost::system::system_error on timeout (boost::beast::error::timeout),
  // on a close frame from the peer (websocket::error::closed) or on any
  // transport failure.
  //
  // After a timeout or the peer's close the connection stays open for the
  // session's answer: its messages, then Close with the code it chooses
  // (the peer's close is not answered before).
  virtual boost::asio::awaitable<WebSocketMessage> Read(std::chrono::seconds timeout) = 0;
  // Once Read has thrown: the code of the peer's close frame (1005 when it
  // carried none), or nothing when the read failed otherwise.
  virtual std::optional<uint16_t> peer_close_code() const = 0;
  // Once Read has thrown: whether its timeout passed.
  virtual bool read_timed_out() const = 0;
  // Hands back the buffer of a message that has been handled, for the next
  // message to be read into.
  virtual void Recycle(std::string buffer) { (void)buffer; }
  virtual boost::asio::awaitable<void> WriteText(std::string_view text) = 0;
  // Close handshake with `code` (1000, 1008, 1011, ...). Never throws.
  virtual boost::asio::awaitable<void> Close(uint16_t code, std::string_view reason = {}) = 0;
  // Drops the connection without a close handshake. Never throws.
  virtual void Drop() = 0;
};

// Provided by an HTTP/1.1 connection for requests that ask for an upgrade.
class WebSocketUpgrader {
 public:
  virtual ~WebSocketUpgrader() = default;
  // Whether the request carries a valid WebSocket upgrade handshake.
  virtual bool IsUpgrade() const = 0;
  // Completes the handshake and takes the connection over. Throws on failure.
  virtual boost::asio::awaitable<std::unique_ptr<WebSocket>> Accept() = 0;
};

}  // namespace gw::http
