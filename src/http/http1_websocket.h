// The WebSocket session an HTTP/1.1 connection turns into once a handler
// has accepted the upgrade: whole messages in, text messages out, each
// bounded by the connection's watchdog.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "http/http1_stream.h"
#include "http/websocket_frames.h"
#include "web/websocket.h"

namespace gw::http::http1 {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::system_error;

// Whole WebSocket messages are read into memory; this bounds one message.
constexpr std::size_t kMaxWebSocketMessage = std::size_t{128} << 20;

// The frames after the handshake (which Beast answers, see Upgrader) are
// read and written here (websocket_frames.h), which moves each uploaded
// byte once.
template <class Stream>
class Http1WebSocket final : public WebSocket {
 public:
  explicit Http1WebSocket(std::shared_ptr<Connection<Stream>> conn)
      : conn_(std::move(conn)), reader_(kMaxWebSocketMessage) {}
  ~Http1WebSocket() override { Drop(); }

  net::awaitable<WebSocketMessage> Read(std::chrono::seconds timeout) override {
    auto& dog = conn_->watchdog();
    if (timeout.count() > 0) {
      dog.ExpireAfter(timeout);
    } else {
      dog.ExpireNever();
    }
    for (;;) {
      const WsFrameReader::Event event = co_await NextEvent();
      switch (event) {
        case WsFrameReader::Event::kMessage: {
          dog.ExpireNever();
          WebSocketMessage msg;
          msg.data = std::move(reader_.message());
          msg.binary = reader_.binary();
          co_return msg;
        }
        case WsFrameReader::Event::kPing:
          co_await Send(EncodeWsFrame(WsOpcode::kPong, reader_.control()));
          break;
        case WsFrameReader::Event::kClose:
          // The peer's close is answered with its own code, as the handshake
          // expects; the connection then has nothing more to carry.
          close_received_ = true;
          if (!close_sent_) {
            close_sent_ = true;
            // A close without a code is answered as a normal one.
            std::string echo = EncodeWsClose(reader_.close_code() == 1005 ? 1000 : reader_.close_code());
            co_await SendQuietly(std::move(echo));
          }
          throw system_error(websocket::error::closed);
        case WsFrameReader::Event::kFault:
          if (!close_sent_) {
            close_sent_ = true;
            co_await SendQuietly(EncodeWsClose(CloseCodeFor(reader_.fault())));
          }
          throw system_error(FaultError(reader_.fault()));
        default:
          break;
      }
    }
  }

  void Recycle(std::string buffer) override { reader_.Recycle(std::move(buffer)); }

  net::awaitable<void> WriteText(std::string_view text) override {
    auto& dog = conn_->watchdog();
    dog.ExpireAfter(conn_->limits().write_timeout);
    co_await Send(EncodeWsFrame(WsOpcode::kText, text));
    dog.ExpireNever();
  }

  net::awaitable<void> Close(uint16_t code, std::string_view reason) override {
    if (!conn_->open()) co_return;
    conn_->watchdog().ExpireAfter(kTlsCloseWait);
    if (!close_sent_) {
      close_sent_ = true;
      co_await SendQuietly(EncodeWsClose(code, reason));
    }
    // Until the peer's close arrives, what it still sends is read and
    // dropped: closing a socket with unread bytes would reset the
    // connection, and the peer could lose the close (and a message before
    // it) on the way.
    try {
      while (!close_received_ && conn_->open()) {
        WsFrameReader::Event event = co_await NextEvent();
        if (event == WsFrameReader::Event::kClose) close_received_ = true;
        if (event == WsFrameReader::Event::kFault) co_await DrainUntilEnd();
      }
    } catch (const std::exception&) {
      // Gone, or out of time: dropped below.
    }
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (conn_->open()) co_await conn_->stream().async_shutdown(kNoThrow);  // best effort
    }
    Drop();
  }

  void Drop() override { conn_->Drop(); }

 private:
  // The reader's next event, receiving as needed. Throws when the
  // connection fails or the watchdog ends it.
  net::awaitable<WsFrameReader::Event> NextEvent() {
    for (;;) {
      std::string_view input(in_.get() + in_begin_, in_end_ - in_begin_);
      WsFrameReader::Event event = reader_.Next(input);
      in_begin_ = in_end_ - input.size();
      if (event != WsFrameReader::Event::kNeedMore) co_return event;
      in_begin_ = in_end_ = 0;
      // A long payload is received straight into its message, in pieces
      // that stay in the cache for the unmasking that follows; headers and
      // short frames come through the small input buffer. The pieces grow
      // with the bytes that have arrived: fewer, larger receives mean fewer
      // window updates sent back, while the room made ahead of the bytes
      // that arrived is never more than those bytes or the first piece.
      const std::size_t piece = std::clamp(reader_.message_bytes(), kFirstPiece, kLargestPiece);
      if (std::span<char> room = reader_.DirectRoom(kInputSize, piece); !room.empty()) {
        reader_.TakeDirect(co_await Receive(room.data(), room.size()));
        continue;
      }
      in_end_ = co_await Receive(in_.get(), kInputSize);
    }
  }

  net::awaitable<std::size_t> Receive(char* data, std::size_t size) {
    auto [ec, n] = co_await conn_->stream().async_read_some(net::buffer(data, size), kNoThrow);
    if (ec) conn_->FailIo(ec);
    co_return n;
  }

  // After frames that made no sense: bytes are dropped until the peer ends
  // its side (or the watchdog the connection).
  net::awaitable<void> DrainUntilEnd() {
    if (conn_->open()) {
      boost::system::error_code ignored;
      LowestSocket(conn_->stream()).shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    }
    while (conn_->open()) {
      auto [ec, n] = co_await conn_->stream().async_read_some(net::buffer(in_.get(), kInputSize), kNoThrow);
      if (ec) break;
    }
    Drop();
  }

  net::awaitable<void> Send(std::string frame) {
    co_await conn_->WriteAll(std::array<net::const_buffer, 1>{net::buffer(frame)});
  }

  net::awaitable<void> SendQuietly(std::string frame) {
    try {
      co_await Send(std::move(frame));
    } catch (const std::exception&) {
      // The connection is dropped; the caller's outcome stands.
    }
  }

  static websocket::error FaultError(WsFault fault) {
    switch (fault) {
      case WsFault::kBadOpcode: return websocket::error::bad_opcode;
      case WsFault::kBadReservedBits: return websocket::error::bad_reserved_bits;
      case WsFault::kUnmaskedFrame: return websocket::error::bad_unmasked_frame;
      case WsFault::kBadLength: return websocket::error::bad_size;
      case WsFault::kBadControlFragment: return websocket::error::bad_control_fragment;
      case WsFault::kBadControlSize: return websocket::error::bad_control_size;
      case WsFault::kBadContinuation: return websocket::error::bad_continuation;
      case WsFault::kBadDataFrame: return websocket::error::bad_data_frame;
      case WsFault::kMessageTooBig: return websocket::error::message_too_big;
      case WsFault::kBadUtf8: return websocket::error::bad_frame_payload;
      case WsFault::kBadCloseSize: return websocket::error::bad_close_size;
      case WsFault::kBadCloseCode: return websocket::error::bad_close_code;
      case WsFault::kBadCloseReason: return websocket::error::bad_close_payload;
      case WsFault::kNone: break;
    }
    return websocket::error::bad_frame_payload;
  }

  // Frame headers and short frames are received here; an idle session
  // holds no more than this.
  static constexpr std::size_t kInputSize = 16 * 1024;
  // The most of a payload received at once: at first, and once the
  // message holds that much.
  static constexpr std::size_t kFirstPiece = 128 * 1024;
  static constexpr std::size_t kLargestPiece = 512 * 1024;

  std::shared_ptr<Connection<Stream>> conn_;
  WsFrameReader reader_;
  std::unique_ptr<char[]> in_ = std::make_unique_for_overwrite<char[]>(kInputSize);
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  bool close_sent_ = false;
  bool close_received_ = false;
};

}  // namespace gw::http::http1
