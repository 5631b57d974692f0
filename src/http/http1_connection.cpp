#include "http/http1_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <span>
#include <sys/socket.h>
#include <sys/uio.h>
#include <cerrno>
#include <type_traits>
#include <charconv>
#include <ctime>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "http/watchdog.h"
#include "web/websocket.h"
#include "log/logger.h"

namespace gw::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
// Bodies up to this size are framed into one contiguous buffer (one TLS
// record, one write); larger ones are sent from the caller's memory.
constexpr std::size_t kCoalesceLimit = 16 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// A peer that does not answer our TLS close_notify is not waited for longer.
constexpr auto kTlsCloseWait = std::chrono::seconds(1);
// After refusing a request, what the client still sends is drained this long.
constexpr auto kRefusalDrain = std::chrono::milliseconds(500);
constexpr std::size_t kRefusalDrainBytes = std::size_t{8} << 20;
// Whole WebSocket messages are read into memory; this bounds one message.
constexpr std::size_t kMaxWebSocketMessage = std::size_t{128} << 20;

tcp::socket& LowestSocket(tcp::socket& s) { return s; }
tcp::socket& LowestSocket(TlsStream& s) { return s.next_layer(); }

bool IsTls(const tcp::socket&) { return false; }
bool IsTls(const TlsStream&) { return true; }

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Header values from handlers never split the head: CR and LF become blanks.
void AppendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::optional<uint64_t> ParseLength(std::string_view text) {
  uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Calls `fn` with each element of a comma-separated field value, blanks
// around it removed (empty elements included).
template <class Fn>
void ForEachListItem(std::string_view list, Fn fn) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    fn(item);
    pos = end + 1;
  }
}

bool ContainsToken(std::string_view list, std::string_view token) {
  bool found = false;
  ForEachListItem(list, [&](std::string_view item) { found = found || EqualsIgnoreCase(item, token); });
  return found;
}

// A request's framing is only trusted when its transfer coding is exactly
// "chunked": any other coding (or a list ending in one) would leave the body's
// end to be guessed, and a proxy in front may guess differently.
bool AcceptableTransferEncoding(const bhttp::request<bhttp::string_body>& msg) {
  auto [first, last] = msg.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  if (msg.version() < 11 || msg.find(bhttp::field::content_length) != msg.end()) return false;
  std::size_t codings = 0;
  bool chunked = false;
  for (auto it = first; it != last; ++it) {
    ForEachListItem(it->value(), [&](std::string_view item) {
      if (item.empty()) return;
      ++codings;
      chunked = EqualsIgnoreCase(item, "chunked");
    });
  }
  return codings == 1 && chunked;
}

// More than one Host, or one that is no URI authority, makes the request's
// target ambiguous; its value is also copied into URLs the gateway hands out.
bool AcceptableHost(const bhttp::request<bhttp::string_body>& msg) {
  auto [first, last] = msg.equal_range(bhttp::field::host);
  if (first == last) return msg.version() < 11;
  if (std::next(first) != last) return false;
  return ValidHostValue(first->value());
}

// A bare "400 Bad Request" style answer for requests that never reach a handler.
std::string SimpleResponse(int status) {
  std::string text = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

using Parser = bhttp::request_parser<bhttp::string_body>;
// Parse's answer when the request cannot be read to the end.
constexpr int kReadFailed = -1;

template <class Stream>
class Connection;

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

template <class Stream>
class ResponseWriter1 final : public ResponseWriter {
 public:
  ResponseWriter1(Connection<Stream>& conn, bool head_only, bool keep_alive, int version)
      : conn_(conn), head_only_(head_only), keep_alive_(keep_alive), version_(version) {}

  void SetStatus(int status) override {
    if (!head_sent_) status_ = status;
  }
  int status() const override { return status_; }
  Headers& headers() override { return headers_; }
  bool head_sent() const override { return head_sent_; }
  bool head_only() const override { return head_only_; }
  bool aborted() const { return aborted_; }
  bool finished() const { return finished_; }
  // Whether the connection may serve another request after this response.
  bool keep_alive() const { return keep_alive_ && !aborted_; }

  net::awaitable<void> WriteHead() override {
    if (head_sent_) co_return;
    if (aborted_) throw system_error(net::error::operation_aborted);
    head_ = PrepareHead();
    head_sent_ = true;
    co_await conn_.WriteAll(std::array<net::const_buffer, 1>{net::buffer(head_)});
  }

  net::awaitable<void> Write(std::string_view chunk) override {
    if (aborted_) throw system_error(net::error::operation_aborted);
    if (!head_sent_) co_await WriteHead();
    if (finished_) throw system_error(net::error::operation_aborted);
    if (chunk.empty() || framing_ == Framing::kNone) co_return;
    if (framing_ == Framing::kLength) {
      if (chunk.size() > length_ - written_) {
        // More than the declared length: the response cannot be completed.
        Abort();
        throw system_error(make_error_code(boost::system::errc::message_size));
      }
      written_ += chunk.size();
      co_await conn_.WriteAll(std::array<net::const_buffer, 1>{net::buffer(chunk.data(), chunk.size())});
      co_return;
    }
    if (framing_ == Framing::kClose) {
      co_await conn_.WriteAll(std::array<net::const_buffer, 1>{net::buffer(chunk.data(), chunk.size())});
      co_return;
    }
    char size_line[24];
    auto [end, ec] = std::to_chars(size_line, size_line + 16, chunk.size(), 16);
    end[0] = '\r';
    end[1] = '\n';
    std::size_t size_len = static_cast<std::size_t>(end + 2 - size_line);
    if (chunk.size() <= kCoalesceLimit) {
      scratch_.assign(size_line, size_len);
      scratch_.append(chunk);
      scratch_.append("\r\n");
      co_await conn_.WriteAll(std::array<net::const_buffer, 1>{net::buffer(scratch_)});
    } else {
      co_await conn_.WriteAll(std::array<net::const_buffer, 3>{
          net::buffer(size_line, size_len), net::buffer(chunk.data(), chunk.size()),
          net::buffer("\r\n", 2)});
    }
  }

  net::awaitable<void> Finish() override {
    if (finished_) co_return;
    if (aborted_) throw system_error(net::error::operation_aborted);
    if (!head_sent_) {
      if (!headers_.Has("Content-Length") && BodyAllowed() && !head_only_) {
        headers_.Set("Content-Length", "0");
      }
      co_await WriteHead();
    }
    finished_ = true;
    if (framing_ == Framing::kChunked) {
      co_await conn_.WriteAll(std::array<net::const_buffer, 1>{net::buffer("0\r\n\r\n", 5)});
    } else if (framing_ == Framing::kLength && written_ < length_) {
      // Fewer bytes than declared: only closing the connection keeps the
      // client from taking the short body for a complete one.
      finished_ = false;
      Abort();
    } else if (framing_ == Framing::kClose) {
      keep_alive_ = false;
    }
  }

  void Abort() override {
    if (aborted_ || finished_) return;
    aborted_ = true;
    keep_alive_ = false;
    conn_.Drop();
  }

  void OnClientGone(std::function<void()> gone) override { conn_.WatchDeparture(std::move(gone)); }

 private:
  enum class Framing { kNone, kLength, kChunked, kClose };

  bool BodyAllowed() const { return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304; }

  std::string PrepareHead() {
    if (auto c = headers_.Get("Connection"); c && ContainsToken(*c, "close")) keep_alive_ = false;
    if (conn_.shutting_down()) keep_alive_ = false;
    headers_.Remove("Transfer-Encoding");
    std::optional<uint64_t> length;
    if (auto cl = headers_.Get("Content-Length")) {
      length = ParseLength(*cl);
      if (!length) headers_.Remove("Content-Length");
    }
    if (head_only_ || !BodyAllowed()) {
      framing_ = Framing::kNone;
    } else if (length) {
      framing_ = Framing::kLength;
      length_ = *length;
    } else if (version_ >= 11) {
      framing_ = Framing::kChunked;
    } else {
      framing_ = Framing::kClose;
      keep_alive_ = false;
    }
    if (!keep_alive_) {
      headers_.Set("Connection", "close");
    } else if (version_ < 11) {
      headers_.Set("Connection", "keep-alive");
    }
    std::string h;
    h.reserve(256);
    h.append("HTTP/1.1 ").append(std::to_string(status_)).append(" ").append(ReasonPhrase(status_));
    h.append("\r\n");
    bool has_date = false;
    for (const auto& [name, value] : headers_.fields()) {
      if (!ValidFieldName(name)) continue;
      has_date = has_date || EqualsIgnoreCase(name, "Date");
      h.append(name).append(": ");
      AppendFieldValue(h, value);
      h.append("\r\n");
    }
    if (!has_date) h.append("Date: ").append(HttpDate(std::time(nullptr))).append("\r\n");
    if (framing_ == Framing::kChunked) h.append("Transfer-Encoding: chunked\r\n");
    h.append("\r\n");
    return h;
  }

  Connection<Stream>& conn_;
  bool head_only_;
  bool keep_alive_;
  int version_;
  int status_ = 200;
  Headers headers_;
  std::string head_;
  std::string scratch_;
  Framing framing_ = Framing::kNone;
  uint64_t length_ = 0;
  uint64_t written_ = 0;
  bool head_sent_ = false;
  bool finished_ = false;
  bool aborted_ = false;
};

template <class Stream>
class Upgrader final : public WebSocketUpgrader {
 public:
  Upgrader(Connection<Stream>& conn, const bhttp::request<bhttp::string_body>& msg,
           const ResponseWriter1<Stream>& writer)
      : conn_(conn), msg_(msg), writer_(writer) {}

  bool IsUpgrade() const override { return websocket::is_upgrade(msg_); }

  net::awaitable<std::unique_ptr<WebSocket>> Accept() override {
    if (writer_.head_sent() || conn_.taken_over() || !conn_.open()) {
      throw system_error(net::error::operation_not_supported);
    }
    co_await conn_.EndWatch();  // the session reads the stream from here on
    auto ws = std::make_unique<Http1WebSocket<Stream>>(conn_.shared_from_this());
    conn_.watchdog().ExpireAfter(conn_.limits().read_timeout);
    auto [ec] = co_await ws->ws().async_accept(msg_, kNoThrow);
    if (ec) {
      // The handshake answered the request (or the peer is gone).
      conn_.MarkUpgradeFailed();
      throw system_error(ec);
    }
    conn_.TakeOver();
    co_return ws;
  }

 private:
  Connection<Stream>& conn_;
  const bhttp::request<bhttp::string_body>& msg_;
  const ResponseWriter1<Stream>& writer_;
};

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, ConnectionContext ctx, std::shared_ptr<void> keep)
      : stream_(std::move(stream)), ctx_(std::move(ctx)), keep_(std::move(keep)) {}

  ~Connection() {
    if (watchdog_) watchdog_->Stop();
  }

  Stream& stream() { return stream_; }
  Watchdog& watchdog() { return *watchdog_; }
  const ConnectionLimits& limits() const { return ctx_.limits; }
  bool shutting_down() const { return shutting_down_; }
  bool taken_over() const { return taken_over_; }
  bool open() const { return open_; }
  void MarkUpgradeFailed() { upgrade_failed_ = true; }

  // ResponseWriter::OnClientGone of the request in progress: while a
  // callback is registered, the socket is watched for the client's departure
  // (end of stream, reset, TLS closure). Data the client sends meanwhile (a
  // pipelined request) is no departure: it stays for the next request and
  // the watch ends.
  void WatchDeparture(std::function<void()> gone) {
    on_gone_ = std::move(gone);
    if (!on_gone_) return;
    if (client_gone_ || !open_) {
      net::post(LowestSocket(stream_).get_executor(),
                [self = this->shared_from_this()] { self->ReportGone(); });
      return;
    }
    if (!watching_ && !watch_ended_) ArmWatch();
  }

  // Ends the watch of the request in progress; returns once nothing of it
  // is pending on the stream.
  net::awaitable<void> EndWatch() {
    watch_ended_ = true;
    on_gone_ = nullptr;
    if (!watching_) co_return;
    watch_cancel_.emit(net::cancellation_type::terminal);
    net::steady_timer idle(co_await net::this_coro::executor, net::steady_timer::time_point::max());
    watch_idle_ = &idle;
    co_await idle.async_wait(kNoThrow);
    watch_idle_ = nullptr;
  }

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
  net::awaitable<void> WriteAll(const Buffers& buffers) {
    if (!open_) throw system_error(net::error::not_connected);
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // What the socket takes at once goes out here; only the rest waits in
      // the event loop. A streaming body then needs no round trip through the
      // loop per chunk while the client keeps up.
      std::array<net::const_buffer, std::tuple_size_v<Buffers>> rest = buffers;
      std::size_t first = 0;
      if (error_code ec = SendNow(rest, first)) {
        Drop();
        throw system_error(ec);
      }
      if (first == rest.size()) co_return;
      auto [ec, n] = co_await net::async_write(
          stream_, std::span<const net::const_buffer>(rest.data() + first, rest.size() - first),
          kNoThrow);
      if (ec) FailWrite(ec);
      co_return;
    }
    auto [ec, n] = co_await net::async_write(stream_, buffers, kNoThrow);
    if (ec) FailWrite(ec);
  }

  [[noreturn]] void FailWrite(error_code ec) {
    bool timed_out = watchdog_->expired();
    Drop();
    if (timed_out) throw system_error(beast::error::timeout);
    throw system_error(ec);
  }

  // Sends without waiting, advancing `buffers` from `first` past what the
  // socket took; stops when it would block. Returns a hard failure only.
  template <std::size_t N>
  error_code SendNow(std::array<net::const_buffer, N>& buffers, std::size_t& first) {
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

  net::awaitable<void> Run() {
    auto self = this->shared_from_this();
    auto executor = co_await net::this_coro::executor;
    watchdog_ = Watchdog::Start(executor, LowestSocket(stream_));
    std::weak_ptr<Connection> weak = self;
    ctx_.lease.OnShutdown([weak, executor] {
      net::post(executor, [weak] {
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
  void OnShutdownNotice() {
    shutting_down_ = true;
    // A connection between requests is closed now; one with a request in
    // progress finishes it and closes afterwards.
    if (idle_ && !taken_over_) {
      error_code ignored;
      LowestSocket(stream_).cancel(ignored);
    }
  }

  void ArmWatch() {
    watching_ = true;
    LowestSocket(stream_).async_wait(
        tcp::socket::wait_read,
        net::bind_cancellation_slot(watch_cancel_.slot(), [self = this->shared_from_this()](error_code ec) {
          self->OnReadable(ec);
        }));
  }

  void OnReadable(error_code ec) {
    if (ec == net::error::operation_aborted || watch_ended_ || !open_) return WatchIdle();
    if (ec) return Departed();
    char byte;
    ssize_t got = ::recv(LowestSocket(stream_).native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ArmWatch();
    if (got <= 0) return Departed();  // end of stream or reset
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Only the TLS layer can tell a closure alert from a pipelined request:
      // read it, keeping what it yields for the next request.
      stream_.async_read_some(
          buffer_.prepare(kReadChunk),
          net::bind_cancellation_slot(watch_cancel_.slot(),
                                      [self = this->shared_from_this()](error_code read_ec, std::size_t n) {
                                        self->OnTlsRead(read_ec, n);
                                      }));
    } else {
      watch_ended_ = true;
      WatchIdle();
    }
  }

  void OnTlsRead(error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (ec == net::error::operation_aborted || (!ec && n == 0)) {
      // Cancelled, or a record without data (a key update): watch on.
      if (ec || watch_ended_ || !open_) return WatchIdle();
      return ArmWatch();
    }
    if (ec) return Departed();
    watch_ended_ = true;
    WatchIdle();
  }

  void Departed() {
    client_gone_ = true;
    watch_ended_ = true;
    WatchIdle();
    ReportGone();
  }

  void WatchIdle() {
    watching_ = false;
    if (watch_idle_) watch_idle_->cancel();
  }

  // Runs as a completion handler: nothing may escape into the event loop.
  void ReportGone() {
    auto gone = std::exchange(on_gone_, nullptr);
    if (!gone) return;
    try {
      gone();
    } catch (const std::exception& e) {
      log::Error(gw::Format("Client departure handling for %v failed: %v", ctx_.remote.address, e.what()));
    } catch (...) {
      log::Error(gw::Format("Client departure handling for %v failed", ctx_.remote.address));
    }
  }

  net::awaitable<void> Close() {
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

  net::awaitable<void> WriteRaw(std::string text) {
    auto [ec, n] = co_await net::async_write(stream_, net::buffer(text), kNoThrow);
    (void)ec;
  }

  // Answers a request that never reaches a handler, then closes. The rest of
  // what the client sends is read and dropped for a short while first: closing
  // with unread data would reset the connection and could destroy the answer
  // before the client has read it.
  net::awaitable<bool> Refuse(int status) {
    co_await WriteRaw(SimpleResponse(status));
    watchdog_->ExpireAfter(kRefusalDrain);
    std::size_t drained = 0;
    while (drained < kRefusalDrainBytes) {
      buffer_.clear();
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kNoThrow);
      if (ec) break;
      drained += n;
    }
    buffer_.clear();
    co_return false;
  }

  // The status a parse failure is refused with; kReadFailed when there is
  // nobody to answer.
  static int RefusalFor(error_code ec) {
    if (ec == bhttp::error::header_limit) return 431;
    // A declared length over the body limit is refused before any body is read.
    if (ec == bhttp::error::body_limit) return 413;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return 400;
    }
    return kReadFailed;
  }

  // Parses from the buffer, reading more as needed, until the request's head
  // (`whole`: the whole request) is in. Returns 0 then, else the status to
  // refuse the request with, or kReadFailed (peer gone, timeout).
  net::awaitable<int> Parse(Parser& parser, bool whole) {
    const std::size_t limit = ctx_.limits.max_header_size;
    parser.eager(whole);
    std::size_t head = 0;  // bytes of the head parsed so far
    for (;;) {
      error_code ec = bhttp::error::need_more;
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
        if (ec && ec != bhttp::error::need_more) co_return RefusalFor(ec);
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
  net::awaitable<bool> ServeOne() {
    const auto& lim = ctx_.limits;
    Parser parser;
    // The head's size is counted by Parse, exactly; the parser's own bound
    // applies to each read separately.
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.body_limit(lim.max_body_size);
    if (int refusal = co_await Parse(parser, false)) {
      if (refusal == kReadFailed) co_return false;
      co_return co_await Refuse(refusal);
    }
    auto& msg = parser.get();
    if (!AcceptableHost(msg) || !AcceptableTransferEncoding(msg)) co_return co_await Refuse(400);
    std::optional<uint64_t> content_length;
    if (auto it = msg.find(bhttp::field::content_length); it != msg.end()) {
      content_length = ParseLength(it->value());
    }
    if (!parser.is_done()) {
      if (content_length && *content_length > lim.max_body_size) co_return co_await Refuse(413);
      if (auto it = msg.find(bhttp::field::expect);
          it != msg.end() && EqualsIgnoreCase(it->value(), "100-continue")) {
        co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (int refusal = co_await Parse(parser, true)) {
        if (refusal == kReadFailed) co_return false;
        co_return co_await Refuse(refusal);
      }
    }
    watchdog_->ExpireAfter(lim.write_timeout);

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    // Absolute-form targets ("http://host/path") are routed by their path.
    if (target.starts_with("http://") || target.starts_with("https://")) {
      std::size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    std::size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& field : msg) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(msg.body());
    req.content_length = content_length;
    req.version = msg.version() >= 11 ? 11 : 10;
    req.tls = IsTls(stream_);
    req.remote = ctx_.remote;
    req.local = ctx_.local;

    ResponseWriter1<Stream> writer(*this, req.method == "HEAD", msg.keep_alive() && lim.keep_alive,
                                   req.version);
    Upgrader<Stream> upgrader(*this, msg, writer);
    req.upgrader = &upgrader;

    bool failed = false;
    watch_ended_ = false;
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
    if (taken_over_ || upgrade_failed_ || writer.aborted() || !open_ || client_gone_) co_return false;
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
    co_return writer.keep_alive() && open_;
  }

  Stream stream_;
  ConnectionContext ctx_;
  std::shared_ptr<void> keep_;
  std::shared_ptr<Watchdog> watchdog_;
  beast::flat_buffer buffer_;
  bool open_ = true;
  bool idle_ = true;
  bool shutting_down_ = false;
  bool taken_over_ = false;
  bool upgrade_failed_ = false;
  // The departure watch of the request in progress (WatchDeparture).
  std::function<void()> on_gone_;
  net::cancellation_signal watch_cancel_;
  net::steady_timer* watch_idle_ = nullptr;  // EndWatch awaits it
  bool watching_ = false;     // a wait or TLS read is pending
  bool watch_ended_ = false;  // nothing more to watch for this request
  bool client_gone_ = false;
};

template <class Stream>
net::awaitable<void> Serve(Stream stream, ConnectionContext ctx, std::shared_ptr<void> keep) {
  try {
    auto conn = std::make_shared<Connection<Stream>>(std::move(stream), std::move(ctx), std::move(keep));
    co_await conn->Run();
  } catch (const std::exception& e) {
    log::Error(gw::Format("HTTP connection failed: %v", e.what()));
  } catch (...) {
    log::Error("HTTP connection failed");
  }
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  if (status < 100 || status > 999) return {};
  auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) return {};
  return bhttp::obsolete_reason(s);
}

std::string HttpDate(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

net::awaitable<void> ServeHttp1(tcp::socket socket, ConnectionContext ctx, std::shared_ptr<void> keep) {
  return Serve<tcp::socket>(std::move(socket), std::move(ctx), std::move(keep));
}

net::awaitable<void> ServeHttp1(TlsStream stream, ConnectionContext ctx, std::shared_ptr<void> keep) {
  return Serve<TlsStream>(std::move(stream), std::move(ctx), std::move(keep));
}

}  // namespace gw::http
