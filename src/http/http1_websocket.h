// The WebSocket session an HTTP/1.1 connection turns into once a handler
// has accepted the upgrade: whole messages in, text messages out. A read is
// bounded by its own deadline, which leaves the connection open for the
// session's answer; writes and the close by the connection's watchdog.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "http/http1_stream.h"
#include "wire/websocket_frames.h"
#include "web/websocket.h"

namespace gw::http::http1 {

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

  boost::asio::awaitable<WebSocketMessage> Read(std::chrono::seconds timeout) override {
    peer_close_code_.reset();
    read_timed_out_ = false;
    // The read's own deadline, not the watchdog's: a timeout leaves the
    // connection open, so the session can still say why it ends.
    conn_->watchdog().ExpireNever();
    struct Disarm {
      Http1WebSocket& ws;
      ~Disarm() { ws.DisarmReadDeadline(); }
    } disarm{*this};
    if (timeout.count() > 0) ArmReadDeadline(co_await boost::asio::this_coro::executor, timeout);
    for (;;) {
      const WsFrameReader::Event event = co_await NextEvent();
      switch (event) {
        case WsFrameReader::Event::kMessage: {
          WebSocketMessage msg;
          msg.data = std::move(reader_.message());
          msg.binary = reader_.binary();
          co_return msg;
        }
        case WsFrameReader::Event::kPing:
          co_await Send(EncodeWsFrame(WsOpcode::kPong, reader_.control()));
          break;
        case WsFrameReader::Event::kClose:
          // Answered by the session's Close: it decides the code (a peer
          // leaving in the middle of an upload learns that it failed), and
          // it may send its error message first.
          close_received_ = true;
          peer_close_code_ = reader_.close_code();
          throw boost::system::system_error(boost::beast::websocket::error::closed);
        case WsFrameReader::Event::kFault:
          if (!close_sent_) {
            close_sent_ = true;
            co_await SendQuietly(EncodeWsClose(CloseCodeFor(reader_.fault())));
          }
          throw boost::system::system_error(FaultError(reader_.fault()));
        default:
          break;
      }
    }
  }

  std::optional<uint16_t> peer_close_code() const override { return peer_close_code_; }
  bool read_timed_out() const override { return read_timed_out_; }

  void Recycle(std::string buffer) override { reader_.Recycle(std::move(buffer)); }

  boost::asio::awaitable<void> WriteText(std::string_view text) override {
    auto& dog = conn_->watchdog();
    dog.ExpireAfter(conn_->limits().write_timeout);
    co_await Send(EncodeWsFrame(WsOpcode::kText, text));
    dog.ExpireNever();
  }

  boost::asio::awaitable<void> Close(uint16_t code, std::string_view reason) override {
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
  boost::asio::awaitable<WsFrameReader::Event> NextEvent() {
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

  boost::asio::awaitable<std::size_t> Receive(char* data, std::size_t size) {
    if (deadline_ && deadline_->expired) ThrowTimedOut();
    auto [ec, n] = co_await conn_->stream().async_read_some(boost::asio::buffer(data, size), kNoThrow);
    if (ec) {
      if (deadline_ && deadline_->expired && conn_->open()) ThrowTimedOut();
      conn_->FailIo(ec);
    }
    co_return n;
  }

  [[noreturn]] void ThrowTimedOut() {
    read_timed_out_ = true;
    throw boost::system::system_error(boost::beast::error::timeout);
  }

  // The deadline of one Read. When it passes, the socket's pending operations
  // are cancelled (a receive fails, and Receive reports the timeout); the
  // socket stays open. Each Read has state of its own, so the handler of an
  // earlier timer that fires late changes nothing.
  struct ReadDeadline {
    bool armed = true;
    bool expired = false;
  };

  void ArmReadDeadline(const boost::asio::any_io_executor& executor, std::chrono::seconds timeout) {
    if (!read_timer_) read_timer_.emplace(executor);
    deadline_ = std::make_shared<ReadDeadline>();
    read_timer_->expires_after(timeout);
    read_timer_->async_wait([deadline = deadline_, conn = conn_](const boost::system::error_code& ec) {
      if (ec || !deadline->armed) return;
      deadline->expired = true;
      if (conn->open()) {
        boost::system::error_code ignored;
        LowestSocket(conn->stream()).cancel(ignored);
      }
    });
  }

  void DisarmReadDeadline() {
    if (!deadline_) return;
    deadline_->armed = false;
    deadline_.reset();
    read_timer_->cancel();
  }

  // After frames that made no sense: bytes are dropped until the peer ends
  // its side (or the watchdog the connection).
  boost::asio::awaitable<void> DrainUntilEnd() {
    if (conn_->open()) {
      boost::system::error_code ignored;
      LowestSocket(conn_->stream()).shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
    while (conn_->open()) {
      auto [ec, n] = co_await conn_->stream().async_read_some(boost::asio::buffer(in_.get(), kInputSize), kNoThrow);
      if (ec) break;
    }
    Drop();
  }

  boost::asio::awaitable<void> Send(std::string frame) {
    co_await conn_->WriteAll(std::array<boost::asio::const_buffer, 1>{boost::asio::buffer(frame)});
  }

  boost::asio::awaitable<void> SendQuietly(std::string frame) {
    try {
      co_await Send(std::move(frame));
    } catch (const std::exception&) {
      // The connection is dropped; the caller's outcome stands.
    }
  }

  static boost::beast::websocket::error FaultError(WsFault fault) {
    switch (fault) {
      case WsFault::kBadOpcode: return boost::beast::websocket::error::bad_opcode;
      case WsFault::kBadReservedBits: return boost::beast::websocket::error::bad_reserved_bits;
      case WsFault::kUnmaskedFrame: return boost::beast::websocket::error::bad_unmasked_frame;
      case WsFault::kBadLength: return boost::beast::websocket::error::bad_size;
      case WsFault::kBadControlFragment: return boost::beast::websocket::error::bad_control_fragment;
      case WsFault::kBadControlSize: return boost::beast::websocket::error::bad_control_size;
      case WsFault::kBadContinuation: return boost::beast::websocket::error::bad_continuation;
      case WsFault::kBadDataFrame: return boost::beast::websocket::error::bad_data_frame;
      case WsFault::kMessageTooBig: return boost::beast::websocket::error::message_too_big;
      case WsFault::kBadUtf8: return boost::beast::websocket::error::bad_frame_payload;
      case WsFault::kBadCloseSize: return boost::beast::websocket::error::bad_close_size;
      case WsFault::kBadCloseCode: return boost::beast::websocket::error::bad_close_code;
      case WsFault::kBadCloseReason: return boost::beast::websocket::error::bad_close_payload;
      case WsFault::kNone: break;
    }
    return boost::beast::websocket::error::bad_frame_payload;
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
  std::optional<uint16_t> peer_close_code_;
  bool read_timed_out_ = false;
  std::optional<boost::asio::steady_timer> read_timer_;
  std::shared_ptr<ReadDeadline> deadline_;
};

}  // namespace gw::http::http1
