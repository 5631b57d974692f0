#include "http/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http1_connection.h"
#include "http/http2_message.h"
#include "http/tls_record_writer.h"
#include "log/logger.h"

namespace gw::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

constexpr uint32_t kMaxConcurrentStreams = 100;
// Handlers may outlive their streams (a reset closes the stream at once), so
// their number is bounded separately: requests beyond it wait for a running
// handler to end, and a peer that piles up more than this many waiting
// requests (e.g. by opening and resetting streams in a loop) is cut off.
constexpr std::size_t kMaxHandlers = kMaxConcurrentStreams;
constexpr std::size_t kMaxWaitingHandlers = 4 * kMaxConcurrentStreams;
// Large frames let a header block up to the header-size limit arrive in a
// few HEADERS/CONTINUATION frames (nghttp2 bounds their number as a flood
// guard, see InitSession), so an oversized block is answered 431, as over
// HTTP/1.1. Request bodies are small: no buffer of ours grows with it.
constexpr uint32_t kMaxFrameSize = 1 << 20;
constexpr std::size_t kReadBufferSize = 64 * 1024;
// What a streamed request body may hold unread before input pauses.
constexpr std::size_t kStreamedBodyHeld = std::size_t{1} << 20;
// The receive windows offered to the peer, for each stream and for the
// connection. nghttp2 gives back window as DATA arrives, so they do not
// bound memory (pausing input does); small ones would hold a client's upload
// to a window per round trip, and a browser's to a fraction of its speed.
constexpr int32_t kStreamWindow = 8 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
// Requests that arrived are started once the input at hand has been read, so
// that a reset following its request closely (a rapid-reset flood) finds the
// stream gone before a handler, and a child, is started. Reading ahead stops
// after this many bytes, so a busy peer does not hold back other requests.
constexpr std::size_t kReadAheadLimit = 256 * 1024;
// Frames are gathered up to about this many bytes before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// The largest DATA payload sent, when the peer's frame size and windows
// allow it: fewer frames, callbacks and headers per byte.
constexpr ssize_t kMaxDataPayload = 64 * 1024;
// How long a closing connection waits for the peer's TLS close_notify, so
// that the last frames are not destroyed by a reset for unread input.
constexpr auto kLingerTimeout = std::chrono::seconds(2);

// nghttp2 calls back through C, which no exception may cross: a callback
// that throws ends the connection instead (NGHTTP2_ERR_CALLBACK_FAILURE).
template <auto Callback>
struct Guarded;
template <typename... Args, int (*Callback)(Args...)>
struct Guarded<Callback> {
  static int Call(Args... args) noexcept {
    try {
      return Callback(args...);
    } catch (const std::exception& e) {
      log::Error(Format("HTTP/2 callback failed: %v", e.what()));
    } catch (...) {
      log::Error("HTTP/2 callback failed: unknown exception");
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
};

[[noreturn]] void ThrowPeerGone() {
  throw boost::system::system_error(asio::error::connection_reset, "HTTP/2 stream closed");
}

// Wakes the one coroutine of the connection's strand that waits on it. The
// waiter re-checks its condition after every wake, so spurious wakes are
// harmless; wakes while nobody waits are dropped, which is safe because the
// waiter checks its condition before it waits (all on one strand).
class Signal {
 public:
  explicit Signal(const Strand& strand) : timer_(strand) {}
  void Notify() { timer_.cancel(); }
  asio::awaitable<void> Wait(Clock::time_point deadline = Clock::time_point::max()) {
    timer_.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::steady_timer timer_;
};

class Http2Connection;
class Http2Stream;

// The body of a streamed request (Request::body_reader) as its DATA frames
// arrive. The connection stops taking input while it holds kStreamedBodyHeld
// bytes or more, so a handler that reads slowly holds the client back
// through the flow-control windows, and memory stays bounded.
class StreamedBody2 final : public BodyReader {
 public:
  StreamedBody2(Http2Connection& conn, Http2Stream& stream);
  asio::awaitable<std::size_t> ReadSome(std::span<char> buffer, std::chrono::nanoseconds idle) override;

  // The connection's side.
  bool full() const;
  void Append(const uint8_t* data, std::size_t len);
  void End();
  // Nothing reads any more (the handler ended, the stream closed): what is
  // held and what still arrives is dropped.
  void Abandon();
  bool abandoned() const { return abandoned_; }

 private:
  Http2Connection& conn_;
  Http2Stream& stream_;
  std::string data_;
  std::size_t taken_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
  Signal arrived_;
};

// One request stream: the request as it arrives, then the response writer
// its handler writes through. Lives on the connection's strand.
class Http2Stream final : public ResponseWriter,
                          public std::enable_shared_from_this<Http2Stream> {
 public:
  Http2Stream(Http2Connection& conn, int32_t id);

  // --- ResponseWriter
  void SetStatus(int status) override { status_ = status; }
  int status() const override { return status_; }
  Headers& headers() override { return headers_; }
  asio::awaitable<void> WriteHead() override;
  asio::awaitable<void> Write(std::string_view chunk) override;
  asio::awaitable<void> Finish() override;
  void Abort() override;
  void OnClientGone(std::function<void()> gone) override;
  bool client_gone() const override { return ClientGone() && !reset_sent_; }
  bool head_sent() const override { return head_sent_; }
  bool head_only() const override { return request.method == "HEAD"; }

  // --- Connection side
  int32_t id() const { return id_; }
  // The stream was closed by nghttp2 (ended, reset by either side, or the
  // connection went away).
  void OnClosed(uint32_t error_code);
  bool closed() const { return closed_; }
  bool complete() const { return complete_; }
  bool aborted() const { return aborted_; }
  // The handler has ended: its departure callback must not outlive it.
  void ForgetClientGone() { gone_ = nullptr; }
  static ssize_t ReadData(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                          std::size_t length, uint32_t* data_flags, nghttp2_data_source* source,
                          void* user_data);
  // Appends up to `length` bytes of the Write in progress to `out`, the
  // payload of a DATA frame that ReadData announced.
  std::size_t TakePending(std::string& out, std::size_t length);

  Request request;
  std::unique_ptr<StreamedBody2> streamed;  // set when the body is streamed
  RequestHead head;  // header accounting while the request arrives
  bool headers_done = false;
  bool request_done = false;  // END_STREAM received
  bool answered = false;      // a handler (or a limit's answer) owns the response
  bool body_too_large = false;
  Clock::time_point read_deadline = Clock::time_point::max();
  Clock::time_point write_deadline = Clock::time_point::max();

 private:
  nghttp2_session* Session() const;
  void CheckWritable() const;
  void Wake();
  // Whether the client can no longer receive the response: the stream or
  // the connection closed before the response was complete.
  bool ClientGone() const;
  void ReportClientGone();

  Http2Connection& conn_;
  int32_t id_;
  int status_ = 200;
  Headers headers_;
  bool head_sent_ = false;
  bool has_body_ = false;    // a data provider was submitted with the head
  bool eof_ = false;         // Finish: the provider ends the stream when drained
  bool complete_ = false;    // END_STREAM handed to nghttp2
  bool aborted_ = false;
  bool reset_sent_ = false;  // Abort reset the stream: its closing is ours
  bool closed_ = false;
  uint32_t close_error_ = 0;
  std::optional<uint64_t> declared_length_;
  uint64_t written_ = 0;
  // The chunk of the Write in progress; the writer stays suspended until
  // nghttp2 has copied it into frames, so no copy is kept here.
  std::string_view pending_;
  std::unique_ptr<Signal> signal_;
  std::function<void()> gone_;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(TlsStream stream, ConnectionContext ctx, Strand strand)
      : stream_(std::move(stream)),
        ctx_(std::move(ctx)),
        strand_(std::move(strand)),
        write_signal_(strand_),
        timer_signal_(strand_),
        handlers_done_(strand_),
        input_resumed_(strand_) {}

  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> Run();

  nghttp2_session* session() const { return session_; }
  bool closed() const { return closed_; }
  const Strand& strand() const { return strand_; }
  void ScheduleWrite() { write_signal_.Notify(); }
  // A streamed body has room again: paused input goes on.
  void ResumeInput() { input_resumed_.Notify(); }
  bool input_paused() const { return input_paused_; }

 private:
  bool InitSession();
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> TimerLoop();
  asio::awaitable<void> Close(bool graceful);
  // Whether more input can be read at once (decrypted, buffered for TLS or
  // in the socket).
  bool InputPending();
  void StartReady();

  void BeginShutdown();
  Http2Stream* FindStream(int32_t id) const;
  void OnHeadersComplete(Http2Stream& stream);
  void OnRequestComplete(Http2Stream& stream);
  void StartHandler(std::shared_ptr<Http2Stream> stream);
  void SpawnHandler(std::shared_ptr<Http2Stream> stream, bool refused);
  void HandlerEnded();
  // Answers a request refused by a limit without running the handler.
  void Refuse(Http2Stream& stream, int status, std::string_view reason);
  asio::awaitable<void> RunHandler(std::shared_ptr<Http2Stream> stream, bool refused);
  void ExpireStreams(Clock::time_point now, Clock::time_point& next);
  Clock::duration IdleTimeout() const;

  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      std::size_t namelen, const uint8_t* value, std::size_t valuelen, uint8_t flags,
                      void* user_data);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnDataChunkRecv(nghttp2_session*, uint8_t flags, int32_t stream_id,
                             const uint8_t* data, std::size_t len, void* user_data);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                           void* user_data);
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                      std::size_t length, nghttp2_data_source* source, void* user_data);
  static ssize_t DataLength(nghttp2_session*, uint8_t, int32_t, int32_t session_window,
                            int32_t stream_window, uint32_t max_frame, void*) noexcept;

  TlsStream stream_;
  ConnectionContext ctx_;
  Strand strand_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Http2Stream>> streams_;
  std::size_t handlers_ = 0;
  std::deque<std::shared_ptr<Http2Stream>> waiting_;  // requests waiting for a handler slot
  std::vector<std::shared_ptr<Http2Stream>> ready_;   // complete requests not yet started
  bool closed_ = false;
  bool shutting_down_ = false;
  ClientStreamIds stream_ids_;
  std::string input_refused_;  // why a callback refused the peer's input
  Clock::time_point idle_since_ = Clock::now();
  std::vector<uint8_t> read_buffer_ = std::vector<uint8_t>(kReadBufferSize);
  std::string out_;
  TlsRecordWriter records_;
  Signal write_signal_;    // the writer: frames may be ready
  Signal timer_signal_;    // the timer loop: deadlines changed
  Signal handlers_done_;   // Run: a handler ended
  Signal input_resumed_;   // the read loop: a streamed body has room again
  bool input_paused_ = false;
};

// ---------------------------------------------------------------- streamed body

StreamedBody2::StreamedBody2(Http2Connection& conn, Http2Stream& stream)
    : conn_(conn), stream_(stream), arrived_(conn.strand()) {}

bool StreamedBody2::full() const { return !abandoned_ && data_.size() - taken_ >= kStreamedBodyHeld; }

void StreamedBody2::Append(const uint8_t* data, std::size_t len) {
  if (abandoned_) return;
  data_.append(reinterpret_cast<const char*>(data), len);
  arrived_.Notify();
}

void StreamedBody2::End() {
  ended_ = true;
  arrived_.Notify();
}

void StreamedBody2::Abandon() {
  abandoned_ = true;
  data_ = std::string();
  taken_ = 0;
  arrived_.Notify();
  conn_.ResumeInput();
}

asio::awaitable<std::size_t> StreamedBody2::ReadSome(std::span<char> buffer, std::chrono::nanoseconds idle) {
  const auto deadline = idle > std::chrono::nanoseconds::zero()
                            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(idle)
                            : Clock::time_point::max();
  for (;;) {
    if (taken_ < data_.size()) {
      const std::size_t n = std::min(buffer.size(), data_.size() - taken_);
      std::memcpy(buffer.data(), data_.data() + taken_, n);
      taken_ += n;
      if (taken_ == data_.size()) {
        data_.clear();
        taken_ = 0;
      }
      if (conn_.input_paused() && !full()) conn_.ResumeInput();
      co_return n;
    }
    if (ended_) co_return 0;
    if (abandoned_ || stream_.closed() || conn_.closed()) {
      throw boost::system::system_error(asio::error::connection_reset, "stream closed before its body ended");
    }
    if (Clock::now() >= deadline) throw BodyTimeout();
    co_await arrived_.Wait(deadline);
  }
}

// ---------------------------------------------------------------- stream

Http2Stream::Http2Stream(Http2Connection& conn, int32_t id)
    : conn_(conn), id_(id), signal_(std::make_unique<Signal>(conn.strand())) {}

nghttp2_session* Http2Stream::Session() const { return conn_.session(); }

void Http2Stream::Wake() { signal_->Notify(); }

void Http2Stream::CheckWritable() const {
  if (aborted_) throw boost::system::system_error(asio::error::operation_aborted, "response aborted");
  if (closed_ || conn_.closed()) ThrowPeerGone();
}

void Http2Stream::OnClosed(uint32_t error_code) {
  if (closed_) return;
  closed_ = true;
  close_error_ = error_code;
  pending_ = {};
  Wake();
  if (streamed) streamed->Abandon();
  if (gone_ && !complete_) {
    // Not from inside nghttp2's callback or the connection's teardown: the
    // callback may stop a child or touch this response.
    asio::post(conn_.strand(), [self = shared_from_this()] { self->ReportClientGone(); });
  }
}

bool Http2Stream::ClientGone() const { return (closed_ || conn_.closed()) && !complete_; }

void Http2Stream::ReportClientGone() {
  auto gone = std::move(gone_);
  gone_ = nullptr;
  if (!gone) return;
  try {
    gone();
  } catch (const std::exception& e) {
    log::Warn(Format("HTTP/2 stream %v: client-gone callback failed: %v", id_, e.what()));
  } catch (...) {
    log::Warn(Format("HTTP/2 stream %v: client-gone callback failed", id_));
  }
}

void Http2Stream::OnClientGone(std::function<void()> gone) {
  gone_ = std::move(gone);
  if (ClientGone()) ReportClientGone();
}

asio::awaitable<void> Http2Stream::WriteHead() {
  if (head_sent_) co_return;
  CheckWritable();
  ResponseHead response =
      BuildResponseHead(status_, headers_, head_only(), HttpDate(std::time(nullptr)));
  declared_length_ = response.content_length;
  std::vector<nghttp2_nv> nva;
  nva.reserve(response.fields.size());
  for (const auto& [name, value] : response.fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = &Http2Stream::ReadData;
  has_body_ = response.has_body;
  int rv = nghttp2_submit_response(Session(), id_, nva.data(), nva.size(),
                                   has_body_ ? &provider : nullptr);
  if (rv != 0) {
    throw boost::system::system_error(asio::error::invalid_argument,
                                      std::string("HTTP/2 response: ") + nghttp2_strerror(rv));
  }
  head_sent_ = true;
  if (!has_body_) complete_ = true;
  conn_.ScheduleWrite();
}

asio::awaitable<void> Http2Stream::Write(std::string_view chunk) {
  CheckWritable();
  if (!head_sent_) co_await WriteHead();
  if (chunk.empty() || head_only()) co_return;
  if (!has_body_ || (declared_length_ && written_ + chunk.size() > *declared_length_)) {
    // More bytes than the head announced: sending them would corrupt the
    // message, so the response ends as broken instead.
    Abort();
    throw boost::system::system_error(asio::error::message_size,
                                      "response body longer than its Content-Length");
  }
  written_ += chunk.size();
  pending_ = chunk;
  nghttp2_session_resume_data(Session(), id_);
  conn_.ScheduleWrite();
  while (!pending_.empty() && !closed_ && !aborted_ && !conn_.closed()) co_await signal_->Wait();
  if (!pending_.empty()) {
    pending_ = {};
    CheckWritable();
  }
}

asio::awaitable<void> Http2Stream::Finish() {
  if (complete_ && !aborted_) co_return;
  CheckWritable();
  if (!head_sent_) {
    bool body_allowed = !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
    if (!head_only() && body_allowed && !headers_.Has("Content-Length")) {
      headers_.Set("Content-Length", "0");
    }
    co_await WriteHead();
  }
  if (complete_) co_return;
  if (declared_length_ && written_ < *declared_length_) {
    Abort();
    throw boost::system::system_error(asio::error::message_size,
                                      "response body shorter than its Content-Length");
  }
  eof_ = true;
  nghttp2_session_resume_data(Session(), id_);
  conn_.ScheduleWrite();
  while (!complete_ && !closed_ && !aborted_ && !conn_.closed()) co_await signal_->Wait();
  if (!complete_) CheckWritable();
}

void Http2Stream::Abort() {
  if (aborted_) return;
  aborted_ = true;
  pending_ = {};
  Wake();
  // A response already complete cannot be broken any more; a closed stream
  // or connection has nothing left to reset.
  if (complete_ || closed_ || conn_.closed()) return;
  reset_sent_ = true;
  nghttp2_submit_rst_stream(Session(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
  conn_.ScheduleWrite();
}

ssize_t Http2Stream::ReadData(nghttp2_session*, int32_t, uint8_t*, std::size_t length,
                              uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* self = static_cast<Http2Stream*>(source->ptr);
  if (self->aborted_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // The bytes stay in the writer's chunk until SendData frames them: one
  // copy fewer than going through nghttp2's buffer.
  std::size_t n = std::min(length, self->pending_.size());
  if (n == self->pending_.size() && self->eof_) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_COPY;
    self->complete_ = true;
    self->Wake();
    return static_cast<ssize_t>(n);
  }
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

std::size_t Http2Stream::TakePending(std::string& out, std::size_t length) {
  length = std::min(length, pending_.size());
  out.append(pending_.data(), length);
  pending_.remove_prefix(length);
  if (pending_.empty()) Wake();
  return length;
}

// ---------------------------------------------------------------- connection

Clock::duration Http2Connection::IdleTimeout() const {
  const auto& limits = ctx_.limits;
  auto timeout = limits.idle_timeout > std::chrono::nanoseconds::zero() ? limits.idle_timeout
                                                                        : limits.read_timeout;
  return std::chrono::duration_cast<Clock::duration>(timeout);
}

bool Http2Connection::InitSession() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Guarded<&OnBeginFrame>::Call);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                          &Guarded<&OnBeginHeaders>::Call);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Guarded<&OnHeader>::Call);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Guarded<&OnFrameRecv>::Call);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            &Guarded<&OnDataChunkRecv>::Call);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Guarded<&OnStreamClose>::Call);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &Guarded<&SendData>::Call);
  nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, &DataLength);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // A client's first request goes out before it has seen our frame size,
  // in frames of 16 KiB; enough CONTINUATION frames for twice the header
  // limit are accepted so that such a block is answered 431. Longer blocks
  // still meet nghttp2's flood guard.
  std::size_t continuations = 2 * ctx_.limits.max_header_size / 16384 + 8;
  nghttp2_option_set_max_continuations(option, std::max<std::size_t>(continuations, 8));
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
         nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

asio::awaitable<void> Http2Connection::Run() {
  using namespace asio::experimental::awaitable_operators;
  if (!InitSession()) {
    log::Error("HTTP/2 session could not be created");
    co_return;
  }
  ctx_.lease.OnShutdown([weak = weak_from_this(), strand = strand_] {
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->BeginShutdown();
    });
  });
  bool graceful = false;
  try {
    auto ended = co_await (ReadLoop() || WriteLoop() || TimerLoop());
    graceful = ended.index() == 1;  // the session is done and every frame was sent
  } catch (const std::exception& e) {
    log::Debug(Format("HTTP/2 connection ended: %v", e.what()));
  } catch (...) {
    log::Error("HTTP/2 connection ended: unknown exception");
  }
  co_await Close(graceful);
  // Handlers still running see their writes fail; the connection stays in
  // the shutdown accounting until the last of them has ended.
  while (handlers_ > 0) co_await handlers_done_.Wait();
  ctx_.lease.Release();
}

asio::awaitable<void> Http2Connection::Close(bool graceful) {
  using namespace asio::experimental::awaitable_operators;
  closed_ = true;
  waiting_.clear();
  ready_.clear();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->OnClosed(NGHTTP2_CANCEL);
  if (graceful) {
    // Send close_notify, then drain whatever the peer still sends until it
    // closes: closing with unread input would make the kernel answer with a
    // reset, which can destroy the peer's copy of our last frames (GOAWAY,
    // the end of a response). Bounded by the linger time.
    asio::steady_timer linger(strand_, kLingerTimeout);
    try {
      co_await (stream_.async_shutdown(asio::as_tuple(asio::use_awaitable)) ||
                linger.async_wait(asio::as_tuple(asio::use_awaitable)));
      boost::system::error_code ec;
      stream_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
      auto drain = [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, n] = co_await stream_.next_layer().async_read_some(
              asio::buffer(read_buffer_), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
        }
      };
      if (Clock::now() < linger.expiry()) {
        co_await (drain() || linger.async_wait(asio::as_tuple(asio::use_awaitable)));
      }
    } catch (const std::exception&) {
    }
  }
  boost::system::error_code ec;
  stream_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  stream_.next_layer().close(ec);
}

bool Http2Connection::InputPending() {
  SSL* ssl = stream_.native_handle();
  if (SSL_pending(ssl) > 0) return true;
  BIO* input = SSL_get_rbio(ssl);
  if (input != nullptr && BIO_ctrl_pending(input) > 0) return true;
  boost::system::error_code ec;
  return stream_.next_layer().available(ec) > 0 && !ec;
}

void Http2Connection::StartReady() {
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& stream : ready) {
    if (stream->closed()) {
      log::Debug(Format("HTTP/2 stream %v was reset before its handler started", stream->id()));
      continue;
    }
    StartHandler(std::move(stream));
  }
}

asio::awaitable<void> Http2Connection::ReadLoop() {
  std::size_t read_ahead = 0;
  for (;;) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(read_buffer_),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      log::Debug(Format("HTTP/2 connection read: %v", ec.message()));
      co_return;
    }
    ssize_t rv = nghttp2_session_mem_recv(session_, read_buffer_.data(), n);
    // A streamed body that is full paused the input: the rest waits until
    // its handler has read (the handler is started first).
    std::size_t done = rv > 0 ? static_cast<std::size_t>(rv) : 0;
    while (rv >= 0 && done < n) {
      StartReady();
      ScheduleWrite();
      input_paused_ = true;
      co_await input_resumed_.Wait();
      input_paused_ = false;
      if (closed_) co_return;
      rv = nghttp2_session_mem_recv(session_, read_buffer_.data() + done, n - done);
      if (rv > 0) done += static_cast<std::size_t>(rv);
    }
    if (rv < 0) {
      // Input nghttp2 cannot accept (a protocol violation, a flood): read no
      // more, and let the writer send the GOAWAY that ends the connection.
      log::Debug(Format("HTTP/2 connection input refused: %v",
                        input_refused_.empty() ? nghttp2_strerror(static_cast<int>(rv)) : input_refused_));
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      ScheduleWrite();
      Signal never(strand_);
      for (;;) co_await never.Wait();
    }
    ScheduleWrite();
    timer_signal_.Notify();
    if (!ready_.empty()) {
      read_ahead += n;
      if (read_ahead < kReadAheadLimit && ready_.size() < kMaxHandlers && InputPending()) continue;
      StartReady();
    }
    read_ahead = 0;
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      co_return;
    }
  }
}

asio::awaitable<void> Http2Connection::WriteLoop() {
  for (;;) {
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        log::Debug(Format("HTTP/2 connection output failed: %v", nghttp2_strerror(static_cast<int>(n))));
        throw boost::system::system_error(asio::error::fault);
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out_.empty()) {
      const asio::const_buffer frames = asio::buffer(out_);
      if (auto ec = co_await records_.Write(stream_, std::span(&frames, 1))) {
        throw boost::system::system_error(ec);
      }
      continue;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      co_return;
    }
    co_await write_signal_.Wait();
  }
}

asio::awaitable<void> Http2Connection::TimerLoop() {
  for (;;) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    ExpireStreams(now, next);
    auto idle = IdleTimeout();
    if (streams_.empty() && handlers_ == 0 && idle > Clock::duration::zero()) {
      if (now - idle_since_ >= idle) {
        // Idle: GOAWAY, then the writer ends the connection once it is sent.
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        ScheduleWrite();
      } else {
        next = std::min(next, idle_since_ + idle);
      }
    }
    co_await timer_signal_.Wait(next);
  }
}

void Http2Connection::ExpireStreams(Clock::time_point now, Clock::time_point& next) {
  std::vector<std::shared_ptr<Http2Stream>> expired;
  for (const auto& [id, stream] : streams_) {
    auto deadline = !stream->request_done ? stream->read_deadline
                    : !stream->complete()   ? stream->write_deadline
                                            : Clock::time_point::max();
    if (deadline <= now) {
      expired.push_back(stream);
    } else {
      next = std::min(next, deadline);
    }
  }
  for (const auto& stream : expired) {
    if (!stream->headers_done) {
      // A header block can only end the whole connection: no other frame
      // may interleave with it.
      log::Debug("HTTP/2 read timeout inside a header block");
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    } else {
      log::Debug(Format("HTTP/2 stream %v timed out", stream->id()));
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id(), NGHTTP2_CANCEL);
      stream->read_deadline = stream->write_deadline = Clock::time_point::max();
    }
    ScheduleWrite();
  }
}

void Http2Connection::BeginShutdown() {
  if (closed_ || shutting_down_) return;
  shutting_down_ = true;
  // Streams already begun finish; the peer opens no new ones here. Once no
  // stream is left the session wants neither to read nor to write, and the
  // writer ends the connection.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  ScheduleWrite();
}

Http2Stream* Http2Connection::FindStream(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Connection::StartHandler(std::shared_ptr<Http2Stream> stream) {
  stream->answered = true;
  if (handlers_ < kMaxHandlers) {
    SpawnHandler(std::move(stream), false);
    return;
  }
  waiting_.push_back(std::move(stream));
  if (waiting_.size() > kMaxWaitingHandlers) {
    log::Warn("HTTP/2 peer keeps more requests waiting than allowed; closing the connection");
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    ScheduleWrite();
  }
}

void Http2Connection::Refuse(Http2Stream& stream, int status, std::string_view reason) {
  if (stream.answered) return;
  stream.answered = true;
  log::Info(Format("HTTP/2 stream %v from %v refused with %v: %v", stream.id(),
                   ctx_.remote.address, status, reason));
  stream.SetStatus(status);
  SpawnHandler(streams_.at(stream.id()), true);
}

void Http2Connection::SpawnHandler(std::shared_ptr<Http2Stream> stream, bool refused) {
  ++handlers_;
  asio::co_spawn(strand_, RunHandler(std::move(stream), refused), asio::detached);
}

void Http2Connection::HandlerEnded() {
  --handlers_;
  while (!waiting_.empty() && handlers_ < kMaxHandlers && !closed_) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    // A request reset while it waited needs no handler.
    if (!next->closed()) SpawnHandler(std::move(next), false);
  }
  if (handlers_ == 0) {
    if (streams_.empty()) idle_since_ = Clock::now();
    handlers_done_.Notify();
    timer_signal_.Notify();
  }
}

asio::awaitable<void> Http2Connection::RunHandler(std::shared_ptr<Http2Stream> stream,
                                                  bool refused) {
  auto self = shared_from_this();
  try {
    if (!stream->closed()) {
      if (refused) {
        // Kept in a local: a temporary inside co_await is not safe with every compiler.
        int status = stream->status();
        std::string body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
        co_await stream->Send(status, "text/plain; charset=utf-8", body);
      } else {
        co_await (*ctx_.handler)(stream->request, *stream);
        // A handler that returns without finishing completes its response.
        if (!stream->aborted()) co_await stream->Finish();
      }
    }
  } catch (const std::exception& e) {
    if (!stream->closed()) {
      log::Warn(Format("HTTP/2 request %v %v failed: %v", stream->request.method,
                       stream->request.path, e.what()));
    }
    stream->Abort();
  } catch (...) {
    log::Warn(Format("HTTP/2 request %v %v failed: unknown exception", stream->request.method,
                     stream->request.path));
    stream->Abort();
  }
  stream->ForgetClientGone();
  if (stream->streamed) {
    stream->streamed->Abandon();
    // The rest of the body is not wanted: the client may stop sending.
    if (!stream->request_done && !stream->closed() && !closed_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id(), NGHTTP2_NO_ERROR);
      ScheduleWrite();
    }
  }
  HandlerEnded();
}

void Http2Connection::OnHeadersComplete(Http2Stream& stream) {
  stream.headers_done = true;
  if (stream.head.too_large) {
    Refuse(stream, 431,
           Format("header block larger than %v bytes", ctx_.limits.max_header_size));
    return;
  }
  FinishRequest(stream.head, stream.request);
  if (ctx_.limits.streams_body && !stream.request_done &&
      ctx_.limits.streams_body(stream.request.method, stream.request.path)) {
    // The handler reads the body as it arrives, free of the body limit and
    // of the read timeout (its own idle bound applies).
    stream.streamed = std::make_unique<StreamedBody2>(*this, stream);
    stream.request.body_reader = stream.streamed.get();
    stream.read_deadline = Clock::time_point::max();
    stream.answered = true;
    ready_.push_back(streams_.at(stream.id()));
    return;
  }
  if (stream.request.content_length && *stream.request.content_length > ctx_.limits.max_body_size) {
    stream.body_too_large = true;
    Refuse(stream, 413, Format("declared body larger than %v bytes", ctx_.limits.max_body_size));
  }
}

void Http2Connection::OnRequestComplete(Http2Stream& stream) {
  stream.request_done = true;
  stream.read_deadline = Clock::time_point::max();
  if (ctx_.limits.write_timeout > std::chrono::nanoseconds::zero()) {
    stream.write_deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(ctx_.limits.write_timeout);
  }
  timer_signal_.Notify();
  if (stream.streamed) stream.streamed->End();
  if (stream.answered) return;
  // Started by the read loop (see kReadAheadLimit); owned by a handler from
  // now on, so a late body or a limit does not answer it twice.
  stream.answered = true;
  ready_.push_back(streams_.at(stream.id()));
  if (!ctx_.limits.keep_alive) BeginShutdown();
}

int Http2Connection::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  if (hd->type != NGHTTP2_HEADERS || self->stream_ids_.OnHeaders(hd->stream_id)) return 0;
  // Refused input ends the connection with GOAWAY PROTOCOL_ERROR (ReadLoop).
  self->input_refused_ = Format("HEADERS on stream %v, an id below one already used that was never opened",
                                hd->stream_id);
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Http2Connection::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_shared<Http2Stream>(*self, frame->hd.stream_id);
  Request& request = stream->request;
  request.version = 20;
  request.tls = self->ctx_.tls;
  request.remote = self->ctx_.remote;
  request.local = self->ctx_.local;
  if (self->ctx_.limits.read_timeout > std::chrono::nanoseconds::zero()) {
    stream->read_deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(self->ctx_.limits.read_timeout);
  }
  stream->head.max_size = self->ctx_.limits.max_header_size;
  self->streams_.emplace(frame->hd.stream_id, std::move(stream));
  self->timer_signal_.Notify();
  return 0;
}

int Http2Connection::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                              std::size_t namelen, const uint8_t* value, std::size_t valuelen,
                              uint8_t, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  Http2Stream* stream = self->FindStream(frame->hd.stream_id);
  // Trailer fields are not part of the request the handlers see.
  if (stream == nullptr || stream->headers_done) return 0;
  stream->head.AddField(std::string_view(reinterpret_cast<const char*>(name), namelen),
                        std::string_view(reinterpret_cast<const char*>(value), valuelen),
                        stream->request);
  return 0;
}

int Http2Connection::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Http2Stream* stream = self->FindStream(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->headers_done) self->OnHeadersComplete(*stream);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self->OnRequestComplete(*stream);
  return 0;
}

int Http2Connection::OnDataChunkRecv(nghttp2_session*, uint8_t, int32_t stream_id,
                                     const uint8_t* data, std::size_t len, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  Http2Stream* stream = self->FindStream(stream_id);
  if (stream != nullptr && stream->streamed) {
    stream->streamed->Append(data, len);
    return stream->streamed->full() ? NGHTTP2_ERR_PAUSE : 0;
  }
  if (stream == nullptr || stream->body_too_large || stream->answered) return 0;
  std::string& body = stream->request.body;
  if (body.size() + len > self->ctx_.limits.max_body_size) {
    stream->body_too_large = true;
    body.clear();
    body.shrink_to_fit();
    self->Refuse(*stream, 413,
                 Format("body larger than %v bytes", self->ctx_.limits.max_body_size));
    return 0;
  }
  body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Http2Connection::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                   void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  it->second->OnClosed(error_code);
  self->streams_.erase(it);
  if (self->streams_.empty()) self->idle_since_ = Clock::now();
  self->timer_signal_.Notify();
  return 0;
}

int Http2Connection::SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                              std::size_t length, nghttp2_data_source* source, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  std::string& out = self->out_;
  constexpr std::size_t kFrameHeader = 9;
  out.append(reinterpret_cast<const char*>(framehd), kFrameHeader);
  const std::size_t padding = frame->data.padlen;
  if (padding > 0) out.push_back(static_cast<char>(padding - 1));
  // The header already announced `length` bytes: a frame without them would
  // corrupt the connection.
  if (static_cast<Http2Stream*>(source->ptr)->TakePending(out, length) != length) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (padding > 1) out.append(padding - 1, '\0');
  // A full batch goes to the socket before more frames are made.
  return out.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

ssize_t Http2Connection::DataLength(nghttp2_session*, uint8_t, int32_t, int32_t session_window,
                                    int32_t stream_window, uint32_t max_frame, void*) noexcept {
  ssize_t allowed = std::min({static_cast<ssize_t>(session_window), static_cast<ssize_t>(stream_window),
                              static_cast<ssize_t>(max_frame), kMaxDataPayload});
  return std::max<ssize_t>(allowed, 1);
}

}  // namespace

bool Http2Enabled() { return true; }

asio::awaitable<void> ServeHttp2(TlsStream stream, ConnectionContext ctx) {
  try {
    // Frames are batched by the writer; small ones (WINDOW_UPDATE, SETTINGS
    // acknowledgements, short responses) must not wait for delayed ACKs.
    boost::system::error_code ignored;
    stream.next_layer().set_option(tcp::no_delay(true), ignored);
    Strand strand = asio::make_strand(stream.get_executor());
    auto conn = std::make_shared<Http2Connection>(std::move(stream), std::move(ctx), strand);
    co_await asio::co_spawn(strand, conn->Run(), asio::use_awaitable);
  } catch (const std::exception& e) {
    log::Error(Format("HTTP/2 connection failed: %v", e.what()));
  } catch (...) {
    log::Error("HTTP/2 connection failed: unknown exception");
  }
}

}  // namespace gw::http
