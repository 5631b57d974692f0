// The HTTP/1.1 connection, as a template over its stream: included by the
// two files that instantiate it, one per stream type (plain TCP and TLS), so
// that the two instantiations build in parallel.
#pragma once

#include "http/http1_connection.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <span>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <cerrno>
#include <type_traits>
#include <ctime>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "web/headers.h"
#include "http/departure_watch.h"
#include "http/http1_request_checks.h"
#include "wire/http1_fields.h"
#include "http/http1_response_writer.h"
#include "http/http1_stream.h"
#include "http/http1_upgrader.h"
#include "http/http1_websocket.h"
#include "http/tls_record_writer.h"
#include "http/watchdog.h"
#include "web/websocket.h"
#include "log/logger.h"

namespace gw::http {

namespace http1 {

// One connection's HTTP/1.1 life: reads each request, runs the handler with
// a ResponseWriter1, and owns the socket for the WebSocket session an
// Upgrader may turn it into.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using system_error = boost::system::system_error;
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using StreamParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  Connection(Stream stream, ConnectionContext ctx, std::shared_ptr<void> keep)
      : stream_(std::move(stream)),
        ctx_(std::move(ctx)),
        keep_(std::move(keep)),
        departure_(stream_, buffer_, ctx_.remote.address) {}

  ~Connection() {
    if (watchdog_) watchdog_->Stop();
  }

  Stream& stream() { return stream_; }
  Watchdog& watchdog() { return *watchdog_; }
  const ConnectionLimits& limits() const { return ctx_.limits; }
  bool shutting_down() const { return shutting_down_; }
  bool taken_over() const { return taken_over_; }
  bool open() const { return open_; }
  // The client closed its sending side (TCP FIN, TLS close_notify): it may
  // still read this response, but sends no further request.
  bool input_closed() const { return departure_.input_closed(); }
  // The client can no longer receive: it reset the connection, the TLS layer
  // failed, or a write to it failed.
  bool client_gone() const { return departure_.client_gone(); }
  void MarkUpgradeFailed() { upgrade_failed_ = true; }

  // ResponseWriter::OnClientGone of the request in progress: while a
  // callback is registered, the socket is watched for the client's departure
  // (a reset, a TLS failure). Data the client sends meanwhile (a pipelined
  // request) is no departure: it stays for the next request and the watch
  // ends. Nor is the end of its input (FIN, TLS close_notify): a client that
  // only closed its sending side may still be reading, so the response goes
  // on and only a reset is watched for from then on.
  void WatchDeparture(std::function<void()> gone) {
    departure_.Watch(std::move(gone), this->shared_from_this());
  }

  // Ends the watch of the request in progress; returns once nothing of it
  // is pending on the stream.
  boost::asio::awaitable<void> EndWatch() { return departure_.End(); }

  void TakeOver() {
    taken_over_ = true;
    watchdog_->ExpireNever();
    // A WebSocket session is not waited for by graceful shutdown.
    ctx_.lease.Release();
  }

  // Closes the socket at once (no TLS close_notify): the peer sees a broken
  // connection. Idempotent.
  void Drop() {
    if (!open_) return;
    open_ = false;
    error_code ignored;
    auto& s = LowestSocket(stream_);
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

  template <class Buffers>
  boost::asio::awaitable<void> WriteAll(const Buffers& buffers) {
    if (!open_) throw system_error(boost::asio::error::not_connected);
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // What the socket takes at once goes out here; only the rest waits in
      // the event loop. A streaming body then needs no round trip through the
      // loop per chunk while the client keeps up.
      std::array<boost::asio::const_buffer, std::tuple_size_v<Buffers>> rest = buffers;
      std::size_t first = 0;
      if (error_code ec = SendNow(rest, first)) FailIo(ec);
      if (first == rest.size()) co_return;
      auto [ec, n] = co_await boost::asio::async_write(
          stream_, std::span<const boost::asio::const_buffer>(rest.data() + first, rest.size() - first),
          kNoThrow);
      if (ec) FailIo(ec);
    } else if (error_code ec = co_await records_.Write(stream_, std::span<const boost::asio::const_buffer>(buffers))) {
      FailIo(ec);
    }
  }

  // Drops the connection and throws its failure: a timeout when the
  // watchdog ended it. Any other failure of an open socket means the client
  // can no longer receive.
  [[noreturn]] void FailIo(error_code ec) {
    bool timed_out = watchdog_->expired();
    if (open_ && !timed_out) departure_.MarkClientGone();
    Drop();
    if (timed_out) throw system_error(boost::beast::error::timeout);
    throw system_error(ec);
  }

  // Moves up to `max` bytes from the pipe to the socket inside the kernel,
  // waiting while the socket is full (so a slow client holds the pipe's
  // writer back). Returns 0 when the pipe holds nothing now or has ended.
  boost::asio::awaitable<std::size_t> MoveFromPipe(int pipe_fd, std::size_t max) {
    if (!open_) throw system_error(boost::asio::error::not_connected);
    auto& socket = LowestSocket(stream_);
    error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) FailIo(ec);
    for (;;) {
      ssize_t n = ::splice(pipe_fd, nullptr, socket.native_handle(), nullptr, max,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) FailIo(error_code(errno, boost::system::system_category()));
      // Either side may have refused: only a full socket is waited for here.
      int held = 0;
      if (::ioctl(pipe_fd, FIONREAD, &held) != 0 || held == 0) co_return 0;
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, kNoThrow);
      if (wait_ec) FailIo(wait_ec);
      if (!open_) FailIo(boost::asio::error::not_connected);
    }
  }

  // Sends without waiting, advancing `buffers` from `first` past what the
  // socket took; stops when it would block. Returns a hard failure only.
  template <std::size_t N>
  error_code SendNow(std::array<boost::asio::const_buffer, N>& buffers, std::size_t& first) {
    while (first < N) {
      std::array<iovec, N> iov{};
      for (std::size_t i = first; i < N; ++i) {
        iov[i - first].iov_base = const_cast<void*>(buffers[i].data());
        iov[i - first].iov_len = buffers[i].size();
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = N - first;
      ssize_t sent = ::sendmsg(stream_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return error_code(errno, boost::system::system_category());
      }
      if (sent == 0) return {};  // nothing taken: the awaited write goes on
      auto left = static_cast<std::size_t>(sent);
      while (first < N && left >= buffers[first].size()) left -= buffers[first++].size();
      if (first < N) buffers[first] += left;
    }
    return {};
  }

  boost::asio::awaitable<void> Run() {
    auto self = this->shared_from_this();
    auto executor = co_await boost::asio::this_coro::executor;
    watchdog_ = Watchdog::Start(executor, LowestSocket(stream_));
    std::weak_ptr<Connection> weak = self;
    ctx_.lease.OnShutdown([weak, executor] {
      boost::asio::post(executor, [weak] {
        if (auto conn = weak.lock()) conn->OnShutdownNotice();
      });
    });
    try {
      bool first = true;
      while (open_ && !shutting_down_) {
        idle_ = true;
        const auto& lim = ctx_.limits;
        watchdog_->ExpireAfter(first || lim.idle_timeout.count() <= 0 ? lim.read_timeout
                                                                      : lim.idle_timeout);
        if (buffer_.size() == 0) {
          auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kNoThrow);
          if (ec) break;
          buffer_.commit(n);
        }
        idle_ = false;
        first = false;
        watchdog_->ExpireAfter(lim.read_timeout);
        if (!co_await ServeOne()) break;
      }
    } catch (const std::exception& e) {
      log::Debug(gw::Format("HTTP connection from %v ended: %v", ctx_.remote.address, e.what()));
    }
    if (!taken_over_) co_await Close();
    ctx_.lease.Release();
  }

 private:
  // After refusing a request, what the client still sends is drained this long.
  static constexpr auto kRefusalDrain = std::chrono::milliseconds(500);
  static constexpr std::size_t kRefusalDrainBytes = std::size_t{8} << 20;
  // Bytes a streamed body's read asks the socket for at once.
  static constexpr std::size_t kStreamReadChunk = 256 * 1024;
  // Parse's answer when the request cannot be read to the end.
  static constexpr int kReadFailed = -1;

  void OnShutdownNotice() {
    shutting_down_ = true;
    // A connection between requests is closed now; one with a request in
    // progress finishes it and closes afterwards.
    if (idle_ && !taken_over_) {
      error_code ignored;
      LowestSocket(stream_).cancel(ignored);
    }
  }

  boost::asio::awaitable<void> Close() {
    if (!open_) co_return;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (!upgrade_failed_) {
        watchdog_->ExpireAfter(kTlsCloseWait);
        co_await stream_.async_shutdown(kNoThrow);  // best effort
      }
    }
    watchdog_->Stop();
    Drop();
  }

  boost::asio::awaitable<void> WriteRaw(std::string text) {
    auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(text), kNoThrow);
    (void)ec;
  }

  // Answers a request that never reaches a handler, then closes. The rest of
  // what the client sends is read and dropped for a short while first: closing
  // with unread data would reset the connection and could destroy the answer
  // before the client has read it.
  boost::asio::awaitable<bool> Refuse(int status) {
    co_await WriteRaw(SimpleResponse(status));
    co_await Drain();
    co_return false;
  }

  // Reads and drops what the client still sends, for a short while, before
  // the connection closes.
  boost::asio::awaitable<void> Drain() {
    watchdog_->ExpireAfter(kRefusalDrain);
    std::size_t drained = 0;
    while (drained < kRefusalDrainBytes) {
      buffer_.clear();
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kNoThrow);
      if (ec) break;
      drained += n;
    }
    buffer_.clear();
  }

 public:
  // The read of a streamed body (BodyReader::ReadSome): the bytes the
  // parser yields from the connection's buffer, reading the socket while it
  // yields none. Sends "100 Continue" first when the client waits for it.
  boost::asio::awaitable<std::size_t> ReadBody(StreamParser& parser, bool& send_continue, std::span<char> out,
                                       std::chrono::nanoseconds idle) {
    co_await SendContinue(send_continue);
    for (;;) {
      if (parser.is_done()) co_return 0;
      auto& body = parser.get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      if (buffer_.size() > 0) {
        error_code ec;
        std::size_t n = 0;
        try {
          n = parser.put(buffer_.data(), ec);
        } catch (const std::length_error&) {
          ec = boost::beast::http::error::header_limit;  // a chunk extension or trailer field too long
        }
        buffer_.consume(n);
        const std::size_t got = out.size() - body.size;
        if (ec == boost::beast::http::error::need_buffer) ec = {};
        if (ec && ec != boost::beast::http::error::need_more) {
          Drop();
          throw system_error(ec);
        }
        if (got > 0) co_return got;
        if (parser.is_done()) co_return 0;
        if (!ec && n > 0 && buffer_.size() > 0) continue;
      }
      // Unparsed bytes are a chunk line or trailer that is not complete yet.
      if (buffer_.size() > ctx_.limits.max_header_size) {
        Drop();
        throw system_error(boost::beast::http::error::header_limit);
      }
      buffer_.commit(co_await ReadBodyBytes(buffer_.prepare(kStreamReadChunk), idle));
    }
  }

  // The read of a streamed body framed by its Content-Length, past the
  // parser: what the connection's buffer holds, then the socket's bytes
  // straight into `out`. `left` counts the body's bytes still to come.
  boost::asio::awaitable<std::size_t> ReadLengthBody(uint64_t& left, bool& send_continue, std::span<char> out,
                                             std::chrono::nanoseconds idle) {
    co_await SendContinue(send_continue);
    if (left == 0) co_return 0;
    const auto want = boost::asio::buffer(out.data(), static_cast<std::size_t>(std::min<uint64_t>(out.size(), left)));
    std::size_t n = 0;
    if (buffer_.size() > 0) {
      n = boost::asio::buffer_copy(want, buffer_.data());
      buffer_.consume(n);
    } else {
      n = co_await ReadBodyBytes(want, idle);
    }
    left -= n;
    co_return n;
  }

  // BodyReader::MoveToPipe for a body framed by its Content-Length: splice
  // from the plain socket into the pipe, waiting (within `idle`) while the
  // socket holds nothing. Over TLS the bytes must be decrypted first.
  boost::asio::awaitable<std::optional<std::size_t>> MoveLengthBody(uint64_t& left, bool& send_continue, int pipe_fd,
                                                            std::size_t max, std::chrono::nanoseconds idle) {
    if (!std::is_same_v<Stream, tcp::socket> || left == 0 || max == 0 || buffer_.size() > 0) {
      co_return std::nullopt;
    }
    co_await SendContinue(send_continue);
    if (!open_) throw system_error(boost::asio::error::not_connected);
    auto& socket = LowestSocket(stream_);
    error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return std::nullopt;
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(max, left));
    for (;;) {
      ssize_t n = ::splice(socket.native_handle(), nullptr, pipe_fd, nullptr, want,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        left -= static_cast<uint64_t>(n);
        co_return static_cast<std::size_t>(n);
      }
      if (n == 0) {  // the client ended its side before the body's end
        Drop();
        throw system_error(boost::beast::http::error::partial_message);
      }
      const int failure = errno;
      if (failure == EINTR) continue;
      // Either side may have refused: the pipe's state tells which.
      pollfd room{pipe_fd, POLLOUT, 0};
      const int ready = ::poll(&room, 1, 0);
      if (failure == EPIPE || (ready > 0 && (room.revents & (POLLERR | POLLNVAL)))) {
        throw PipeRefused(error_code(EPIPE, boost::system::system_category()));
      }
      if (failure == EINVAL) co_return std::nullopt;  // no splice for this pair: read instead
      if (failure != EAGAIN) {
        departure_.MarkClientGone();
        Drop();
        throw system_error(error_code(failure, boost::system::system_category()));
      }
      if (ready == 0) co_return 0;  // the pipe is full
      co_await ReadBodyBytes(boost::asio::mutable_buffer(), idle);  // the socket is empty: wait for input
    }
  }

 private:
  boost::asio::awaitable<void> SendContinue(bool& send_continue) {
    if (!send_continue) co_return;
    send_continue = false;
    co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
  }

  // Reads a streamed body's next bytes from the stream into `into`, or with
  // an empty `into` waits until the socket is readable. The idle bound
  // cancels the read but keeps the connection, so that the handler can
  // still answer (BodyTimeout); the client's end before the body's is a
  // partial message.
  boost::asio::awaitable<std::size_t> ReadBodyBytes(boost::asio::mutable_buffer into, std::chrono::nanoseconds idle) {
    if (!open_) throw system_error(boost::asio::error::not_connected);
    auto bound = std::make_shared<IdleBound>();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    if (idle > std::chrono::nanoseconds::zero()) {
      timer.expires_after(idle);
      timer.async_wait([bound, self = this->shared_from_this()](error_code ec) {
        if (ec || !bound->active) return;
        bound->fired = true;
        error_code ignored;
        LowestSocket(self->stream_).cancel(ignored);
      });
    }
    error_code read_ec;
    std::size_t got = 0;
    if (into.size() > 0) {
      std::tie(read_ec, got) = co_await stream_.async_read_some(into, kNoThrow);
    } else {
      std::tie(read_ec) = co_await LowestSocket(stream_).async_wait(tcp::socket::wait_read, kNoThrow);
    }
    bound->active = false;
    timer.cancel();
    if (bound->fired) throw BodyTimeout();
    if (read_ec) {
      if (read_ec != boost::asio::error::eof) departure_.MarkClientGone();
      Drop();
      throw system_error(read_ec == boost::asio::error::eof ? boost::beast::http::error::partial_message : read_ec);
    }
    co_return got;
  }


  // The status a parse failure is refused with; kReadFailed when there is
  // nobody to answer.
  static int RefusalFor(error_code ec) {
    if (ec == boost::beast::http::error::header_limit) return 431;
    // A declared length over the body limit is refused before any body is read.
    if (ec == boost::beast::http::error::body_limit) return 413;
    if (ec.category() == boost::beast::http::make_error_code(boost::beast::http::error::bad_target).category() &&
        ec != boost::beast::http::error::end_of_stream && ec != boost::beast::http::error::partial_message) {
      return 400;
    }
    return kReadFailed;
  }

  // Parses from the buffer, reading more as needed, until the request's head
  // (`whole`: the whole request) is in. Returns 0 then, else the status to
  // refuse the request with, or kReadFailed (peer gone, timeout).
  boost::asio::awaitable<int> Parse(Parser& parser, bool whole) {
    const std::size_t limit = ctx_.limits.max_header_size;
    parser.eager(whole);
    std::size_t head = 0;  // bytes of the head parsed so far
    for (;;) {
      error_code ec = boost::beast::http::error::need_more;
      std::size_t n = 0;
      if (buffer_.size() > 0) {
        const bool in_head = !parser.is_header_done();
        try {
          n = parser.put(buffer_.data(), ec);
        } catch (const std::length_error&) {
          // A field name or value longer than a stored field can be (64 KiB),
          // in the head or in a chunked body's trailer.
          co_return 431;
        }
        buffer_.consume(n);
        if (in_head) head += n;
        if (head > limit) co_return 431;
        if (!ec && (parser.is_done() || (!whole && parser.is_header_done()))) co_return 0;
        if (ec && ec != boost::beast::http::error::need_more) co_return RefusalFor(ec);
        if (!ec && n > 0 && buffer_.size() > 0) continue;
      }
      // What is left unparsed belongs to an unfinished head, chunk line or
      // trailer section: it may not grow past the limit either.
      if ((parser.is_header_done() ? 0 : head) + buffer_.size() > limit) co_return 431;
      auto [read_ec, got] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kNoThrow);
      if (read_ec) co_return kReadFailed;
      buffer_.commit(got);
    }
  }

  // Reads and answers one request; returns whether the connection stays open.
  boost::asio::awaitable<bool> ServeOne() {
    const auto& lim = ctx_.limits;
    Parser parser;
    // The head's size is counted by Parse, exactly; the parser's own bound
    // applies to each read separately.
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    // The body limit is set once the head tells whether it applies: a
    // streamed body has none.
    parser.body_limit(boost::none);
    if (int refusal = co_await Parse(parser, false)) {
      if (refusal == kReadFailed) co_return false;
      co_return co_await Refuse(refusal);
    }
    auto& msg = parser.get();
    if (!AcceptableHost(msg) || !AcceptableTransferEncoding(msg)) co_return co_await Refuse(400);
    std::optional<uint64_t> content_length;
    if (auto it = msg.find(boost::beast::http::field::content_length); it != msg.end()) {
      content_length = ParseLength(it->value());
    }
    if (lim.streams_body && !parser.is_done()) {
      std::string_view target(msg.target().data(), msg.target().size());
      if (lim.streams_body(std::string_view(msg.method_string().data(), msg.method_string().size()),
                           RoutedPath(target))) {
        co_return co_await ServeStreamed(parser, content_length);
      }
    }
    if (!parser.is_done()) {
      if (content_length && *content_length > lim.max_body_size) co_return co_await Refuse(413);
      parser.body_limit(lim.max_body_size);
      if (auto it = msg.find(boost::beast::http::field::expect);
          it != msg.end() && base::EqualsIgnoreCase(it->value(), "100-continue")) {
        co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (int refusal = co_await Parse(parser, true)) {
        if (refusal == kReadFailed) co_return false;
        co_return co_await Refuse(refusal);
      }
    }
    watchdog_->ExpireAfter(lim.write_timeout);

    Request req = MakeRequest(msg, content_length);
    req.body = std::move(msg.body());
    ResponseWriter1<Stream> writer(*this, req.method == "HEAD", msg.keep_alive() && lim.keep_alive,
                                   req.version);
    Upgrader<Stream> upgrader(*this, msg, writer);
    req.upgrader = &upgrader;
    co_return co_await RunHandler(req, writer);
  }

  // The target's path as routed: absolute-form targets ("http://host/path")
  // by their path; without the query.
  static std::string_view RoutedPath(std::string_view target) {
    if (target.starts_with("http://") || target.starts_with("https://")) {
      std::size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target.substr(0, target.find('?'));
  }

  template <class Message>
  Request MakeRequest(const Message& msg, std::optional<uint64_t> content_length) const {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    req.path = std::string(RoutedPath(target));
    if (std::size_t q = target.find('?'); q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& field : msg) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req.content_length = content_length;
    req.version = msg.version() >= 11 ? 11 : 10;
    req.tls = std::is_same_v<Stream, TlsStream>;
    req.remote = ctx_.remote;
    req.local = ctx_.local;
    return req;
  }

  // A request whose body the handler reads as it arrives. The connection
  // goes on only when the handler read the body to its end.
  boost::asio::awaitable<bool> ServeStreamed(Parser& head_parser, std::optional<uint64_t> content_length) {
    StreamParser parser(std::move(head_parser));
    parser.body_limit(boost::none);
    auto& msg = parser.get();
    bool send_continue = false;
    if (auto it = msg.find(boost::beast::http::field::expect);
        it != msg.end() && base::EqualsIgnoreCase(it->value(), "100-continue")) {
      send_continue = true;
    }
    watchdog_->ExpireAfter(ctx_.limits.write_timeout);
    Request req = MakeRequest(msg, content_length);
    StreamedBody body(*this, parser, send_continue);
    req.body_reader = &body;
    ResponseWriter1<Stream> writer(*this, false, msg.keep_alive() && ctx_.limits.keep_alive, req.version);
    const bool kept = co_await RunHandler(req, writer);
    if (body.complete()) co_return kept;
    // The rest of the body is not read: the connection cannot go on, and
    // closing while the client still sends could destroy the answer.
    if (open_ && !client_gone()) co_await Drain();
    co_return false;
  }

  struct IdleBound {
    bool active = true;  // the read it bounds is pending
    bool fired = false;
  };

  class StreamedBody final : public BodyReader {
   public:
    StreamedBody(Connection& conn, StreamParser& parser, bool send_continue)
        : conn_(conn), parser_(parser), send_continue_(send_continue) {
      // A body framed by its Content-Length is read past the parser.
      if (!parser.chunked() && parser.content_length()) left_ = *parser.content_length();
    }
    boost::asio::awaitable<std::size_t> ReadSome(std::span<char> buffer, std::chrono::nanoseconds idle) override {
      if (left_) return conn_.ReadLengthBody(*left_, send_continue_, buffer, idle);
      return conn_.ReadBody(parser_, send_continue_, buffer, idle);
    }
    boost::asio::awaitable<std::optional<std::size_t>> MoveToPipe(int pipe_fd, std::size_t max,
                                                          std::chrono::nanoseconds idle) override {
      if (!left_) return BodyReader::MoveToPipe(pipe_fd, max, idle);
      return conn_.MoveLengthBody(*left_, send_continue_, pipe_fd, max, idle);
    }
    // The body was read to its end.
    bool complete() const { return left_ ? *left_ == 0 : parser_.is_done(); }

   private:
    Connection& conn_;
    StreamParser& parser_;
    bool send_continue_;
    std::optional<uint64_t> left_;  // what a Content-Length body still holds
  };

  // Runs the handler for `req` and ends the response; returns whether the
  // connection stays open.
  boost::asio::awaitable<bool> RunHandler(Request& req, ResponseWriter1<Stream>& writer) {
    bool failed = false;
    departure_.Restart();
    try {
      co_await (*ctx_.handler)(req, writer);
    } catch (const std::exception& e) {
      failed = true;
      log::Error(gw::Format("HTTP handler for %v %v failed: %v", req.method, req.path, e.what()));
    } catch (...) {
      failed = true;
      log::Error(gw::Format("HTTP handler for %v %v failed", req.method, req.path));
    }
    co_await EndWatch();
    if (taken_over_ || upgrade_failed_ || writer.aborted() || !open_ || client_gone()) co_return false;
    if (failed) {
      if (writer.head_sent()) {
        writer.Abort();
        co_return false;
      }
      co_return co_await Refuse(500);
    }
    try {
      co_await writer.Finish();
    } catch (const std::exception&) {
      co_return false;
    }
    // A client that closed its sending side has no request to follow.
    co_return writer.keep_alive() && open_ && !input_closed();
  }

  Stream stream_;
  ConnectionContext ctx_;
  std::shared_ptr<void> keep_;
  std::shared_ptr<Watchdog> watchdog_;
  boost::beast::flat_buffer buffer_;
  TlsRecordWriter records_;  // the TLS stream's response bytes
  bool open_ = true;
  bool idle_ = true;
  bool shutting_down_ = false;
  bool taken_over_ = false;
  bool upgrade_failed_ = false;
  DepartureWatch<Stream> departure_;  // of the request in progress
};

template <class Stream>
boost::asio::awaitable<void> Serve(Stream stream, ConnectionContext ctx, std::shared_ptr<void> keep) {
  try {
    auto conn = std::make_shared<Connection<Stream>>(std::move(stream), std::move(ctx), std::move(keep));
    co_await conn->Run();
  } catch (const std::exception& e) {
    log::Error(gw::Format("HTTP connection failed: %v", e.what()));
  } catch (...) {
    log::Error("HTTP connection failed");
  }
}

}  // namespace http1

}  // namespace gw::http
