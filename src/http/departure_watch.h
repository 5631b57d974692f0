// The watch an HTTP/1.1 connection keeps on its socket while a request is in
// progress: it tells a client that left (a reset, a TLS failure) from one
// that only closed its sending side (FIN, close_notify) or sent the next
// request early (pipelining). Runs on the connection's strand.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <poll.h>
#include <sys/socket.h>

#include "base/format.h"
#include "http/http1_stream.h"
#include "log/logger.h"

namespace gw::http::http1 {

// Bytes one read of the connection's socket asks for.
inline constexpr std::size_t kReadChunk = 16 * 1024;

template <class Stream>
class DepartureWatch {
 public:
  // `buffer` is the connection's read buffer: what a TLS read yields while
  // watching (a pipelined request) stays there for the next request.
  // `peer` names the client in log lines.
  DepartureWatch(Stream& stream, boost::beast::flat_buffer& buffer, std::string peer)
      : stream_(stream), buffer_(buffer), peer_(std::move(peer)) {}

  // The client closed its sending side: it may still read the response, but
  // sends no further request.
  bool input_closed() const { return input_closed_; }
  // The client can no longer receive.
  bool client_gone() const { return client_gone_; }
  // A failure seen elsewhere (a write, a read of the body) means the same.
  void MarkClientGone() { client_gone_ = true; }

  // A new request begins: its departure may be watched for again.
  void Restart() { ended_ = false; }

  // While `gone` is set, the socket is watched and `gone` is called (once,
  // as a completion handler) when the client departs; at once (posted) when
  // it already has, or the socket is closed. Data the client sends ends the
  // watch without a call; so does the end of its input, after which only a
  // reset is watched for. `keep` (the owner of the stream, the buffer and
  // this watch) is held by every pending wait, and only by them.
  void Watch(std::function<void()> gone, std::shared_ptr<void> keep) {
    on_gone_ = std::move(gone);
    if (!on_gone_) return;
    keep_ = keep;
    auto& socket = LowestSocket(stream_);
    if (client_gone_ || !socket.is_open()) {
      boost::asio::post(socket.get_executor(), [this, keep = std::move(keep)] { ReportGone(); });
      return;
    }
    if (!waiting_ && !ended_) Arm();
  }

  // Ends the watch of the request in progress; returns once nothing of it
  // is pending on the stream.
  boost::asio::awaitable<void> End() {
    ended_ = true;
    on_gone_ = nullptr;
    if (!waiting_) co_return;
    cancel_.emit(boost::asio::cancellation_type::terminal);
    boost::asio::steady_timer idle(co_await boost::asio::this_coro::executor,
                                   boost::asio::steady_timer::time_point::max());
    idle_ = &idle;
    co_await idle.async_wait(kNoThrow);
    idle_ = nullptr;
  }

 private:
  using error_code = boost::system::error_code;

  bool Over(error_code ec) const {
    return ec == boost::asio::error::operation_aborted || ended_ || !LowestSocket(stream_).is_open();
  }

  // Waits for `what` on the socket, then calls `then`.
  void WaitFor(boost::asio::ip::tcp::socket::wait_type what, void (DepartureWatch::*then)(error_code)) {
    waiting_ = true;
    LowestSocket(stream_).async_wait(
        what, boost::asio::bind_cancellation_slot(
                  cancel_.slot(), [this, then, keep = keep_.lock()](error_code ec) { (this->*then)(ec); }));
  }

  void Arm() {
    if (input_closed_) return ArmReset();
    WaitFor(boost::asio::ip::tcp::socket::wait_read, &DepartureWatch::OnReadable);
  }

  void OnReadable(error_code ec) {
    if (Over(ec)) return Idle();
    if (ec) return Departed();
    char byte;
    ssize_t got = ::recv(LowestSocket(stream_).native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Arm();
    if (got < 0) return Departed();  // reset
    if (got == 0) return InputClosed();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Only the TLS layer can tell a closure alert from a pipelined request:
      // read it, keeping what it yields for the next request.
      stream_.async_read_some(
          buffer_.prepare(kReadChunk),
          boost::asio::bind_cancellation_slot(
              cancel_.slot(), [this, keep = keep_.lock()](error_code read_ec, std::size_t n) { OnTlsRead(read_ec, n); }));
    } else {
      ended_ = true;
      Idle();
    }
  }

  void OnTlsRead(error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (ec == boost::asio::error::operation_aborted || (!ec && n == 0)) {
      // Cancelled, or a record without data (a key update): watch on.
      if (Over(ec)) return Idle();
      return Arm();
    }
    // The closure alert, or the end of the TCP stream without one: the
    // client's sending side is closed, as with a FIN on a plain connection.
    if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) return InputClosed();
    if (ec) return Departed();  // a fatal alert, a record that fails, a reset
    ended_ = true;
    Idle();
  }

  void InputClosed() {
    input_closed_ = true;
    ArmReset();
  }

  // After the client's FIN the socket stays readable: only an error or a
  // hang-up (the reset of a client that left) is waited for from then on.
  void ArmReset() { WaitFor(boost::asio::ip::tcp::socket::wait_error, &DepartureWatch::OnResetOrError); }

  void OnResetOrError(error_code ec) {
    if (Over(ec)) return Idle();
    if (ec) return Departed();
    pollfd state{LowestSocket(stream_).native_handle(), 0, 0};
    if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)) != 0) return Departed();
    ArmReset();
  }

  void Departed() {
    client_gone_ = true;
    ended_ = true;
    Idle();
    ReportGone();
  }

  void Idle() {
    waiting_ = false;
    if (idle_) idle_->cancel();
  }

  // Runs as a completion handler: nothing may escape into the event loop.
  void ReportGone() {
    auto gone = std::exchange(on_gone_, nullptr);
    if (!gone) return;
    try {
      gone();
    } catch (const std::exception& e) {
      log::Error(gw::Format("Client departure handling for %v failed: %v", peer_, e.what()));
    } catch (...) {
      log::Error(gw::Format("Client departure handling for %v failed", peer_));
    }
  }

  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  std::string peer_;
  std::weak_ptr<void> keep_;
  std::function<void()> on_gone_;
  boost::asio::cancellation_signal cancel_;
  boost::asio::steady_timer* idle_ = nullptr;  // End awaits it
  bool waiting_ = false;  // a wait or TLS read is pending
  bool ended_ = false;    // nothing more to watch for this request
  bool input_closed_ = false;
  bool client_gone_ = false;
};

}  // namespace gw::http::http1
