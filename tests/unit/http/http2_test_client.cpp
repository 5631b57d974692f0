/*
 * Drives an nghttp2 client session over a blocking TLS socket to the loopback address. Submit,
 * Reset, Ping and OpenWindows only queue frames; RunUntil moves the bytes, sending through Flush
 * and Send, then passing what SSL_read returns to nghttp2, which calls OnHeader, OnData,
 * OnFrameRecv and OnClose. Those callbacks file what arrived under its stream id, where the test's
 * condition can look at it. Nothing runs in the background, so queued frames leave and answers
 * arrive only inside RunUntil or Await.
 */
#include "http2_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace gw::http::testing {

namespace {

// Views, so that a literal name points at static storage rather than at a
// temporary string gone before nghttp2 copies it.
nghttp2_nv Field(std::string_view name, std::string_view value) {
  // The casts are needed because nghttp2_nv holds non-const pointers. With no flag set nghttp2
  // copies both strings, so they need to live only until the submit call returns.
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Compares exactly and returns the first match, so ask in lower case, as HTTP/2 sends names. The
// pointer goes into `headers` and is good only until that vector changes; null means absent.
const std::string* H2Response::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

H2Client::H2Client(uint16_t port, Options options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // A guard against a hung server, not a timing assumption: a test that
  // waits this long has failed anyway.
  timeval guard{60, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  // Small frames such as PING or RST_STREAM go out at once instead of waiting for earlier data to
  // be acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
  ssl_ctx_ = SSL_CTX_new(TLS_client_method());
  // ALPN wire format: a length byte before each name, here 1 + 2 and 1 + 8, 12 bytes in all.
  // sizeof also counts the literal's closing NUL, hence the - 1 below.
  static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ssl_ctx_, kAlpn, sizeof kAlpn - 1);
  ssl_ = SSL_new(ssl_ctx_);
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
  const unsigned char* selected = nullptr;
  unsigned int selected_len = 0;
  SSL_get0_alpn_selected(ssl_, &selected, &selected_len);
  alpn_.assign(reinterpret_cast<const char*>(selected), selected_len);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, &Send);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnClose);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // The option is the negative of ours: 1 leaves received DATA counted against the windows until
  // nghttp2_session_consume is called.
  nghttp2_option_set_no_auto_window_update(option, options.auto_window_update ? 0 : 1);
  // `this` comes back as the `user` argument of every callback. The session keeps its own copy of
  // the callbacks and options, so both are deleted right after.
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.initial_window},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
  };
  // Only queued; the first Flush sends it. The initial window applies to streams alone: the
  // connection's window still starts at 65535.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
}

H2Client::~H2Client() {
  nghttp2_session_del(session_);
  // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
  // separately.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
  if (fd_ >= 0) ::close(fd_);
}

int32_t H2Client::Submit(const std::string& method, const std::string& path,
                         std::vector<std::pair<std::string, std::string>> headers, std::string body,
                         bool hold_body) {
  const std::string authority = "localhost";
  const std::string scheme = "https";
  // Pseudo-headers must come before ordinary fields, so the caller's headers are appended after
  // these four.
  std::vector<nghttp2_nv> nva = {Field(":method", method), Field(":scheme", scheme),
                                 Field(":authority", authority), Field(":path", path)};
  for (const auto& [name, value] : headers) nva.push_back(Field(name, value));
  nghttp2_data_provider provider{};
  provider.read_callback = &ReadBody;
  // A null provider ends the stream with the HEADERS frame. A held request therefore needs the
  // provider even when its body is empty.
  bool has_body = !body.empty() || hold_body;
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      has_body ? &provider : nullptr, nullptr);
  if (id < 0) throw std::runtime_error(nghttp2_strerror(id));
  // The id exists only after submitting. Storing the body now is early enough, since ReadBody
  // first runs in a later Flush.
  if (has_body) bodies_[id] = Body{std::move(body), 0, hold_body};
  responses_[id];
  return id;
}

void H2Client::Reset(int32_t stream_id, uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
}

void H2Client::Ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }

// Stream 0 below stands for the whole connection; both windows must grow, because DATA is limited
// by each. The increment of 2^30 stays under the protocol's window limit of 2^31 - 1.
void H2Client::OpenWindows(int32_t stream_id) {
  uint64_t unacked = unacked_[stream_id];
  unacked_[stream_id] = 0;
  nghttp2_session_consume(session_, stream_id, unacked);
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, stream_id, 1 << 30);
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
}

uint32_t H2Client::server_stream_window() const {
  // Until the server's SETTINGS have been processed this is the protocol default, 65535.
  return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
}

int32_t H2Client::connection_send_window() const { return nghttp2_session_get_remote_window_size(session_); }

void H2Client::Flush() {
  if (!eof_ && nghttp2_session_send(session_) != 0) eof_ = true;
}

bool H2Client::RunUntil(const std::function<bool()>& done) {
  uint8_t buffer[65536];
  for (;;) {
    // Flushing on each pass also sends what nghttp2 queued by itself while receiving, such as
    // SETTINGS and PING acknowledgements. `done` is checked before the read, so a condition
    // already met never blocks.
    Flush();
    if (done()) return true;
    if (eof_) return false;
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) {
      // Answer the server's close_notify, as a well-behaved client does.
      if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) SSL_shutdown(ssl_);
      eof_ = true;
      // Asked once more, since the condition may itself look at eof().
      return done();
    }
    if (nghttp2_session_mem_recv(session_, buffer, static_cast<size_t>(n)) < 0) {
      eof_ = true;
      return done();
    }
  }
}

const H2Response& H2Client::Await(int32_t id) {
  // May also stop because the connection ended or timed out, so check `closed` on the result. The
  // reference stays valid as later streams are added, because std::map does not move its elements.
  RunUntil([&] { return responses_[id].closed; });
  return responses_[id];
}

ssize_t H2Client::Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  auto* self = static_cast<H2Client*>(user);
  int n = SSL_write(self->ssl_, data, static_cast<int>(length));
  if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return n;
}

int H2Client::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<H2Client*>(user);
  H2Response& response = self->responses_[frame->hd.stream_id];
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  // Trailers arrive through this callback too and join `headers`. After an interim 1xx response,
  // the final status overwrites the earlier one.
  if (n == ":status") {
    response.status = std::stoi(v);
  } else {
    response.headers.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

int H2Client::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Client*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_GOAWAY:
      self->goaway_ = true;
      self->goaway_error_ = frame->goaway.error_code;
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) ++self->pings_acked_;
      break;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      // END_STREAM can sit on HEADERS, for an empty body or trailers, or on the last DATA frame. A
      // stream that was reset is closed without it.
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        self->responses_[frame->hd.stream_id].end_stream = true;
      }
      break;
    default:
      break;
  }
  return 0;
}

int H2Client::OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                     void* user) {
  auto* self = static_cast<H2Client*>(user);
  self->responses_[id].body.append(reinterpret_cast<const char*>(data), len);
  self->unacked_[id] += len;
  return 0;
}

// A stream closes when both sides have ended it or either resets it. A held request thus stays
// open after a complete response until a reset.
int H2Client::OnClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
  auto* self = static_cast<H2Client*>(user);
  H2Response& response = self->responses_[id];
  response.closed = true;
  response.error_code = error_code;
  return 0;
}

ssize_t H2Client::ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<H2Client*>(user);
  Body& body = self->bodies_[id];
  // For 40000 bytes asked for in pieces of 16384, successive calls give 16384, 16384 and 7232, the
  // last one with the EOF flag.
  size_t n = std::min(length, body.data.size() - body.offset);
  std::memcpy(buf, body.data.data() + body.offset, n);
  body.offset += n;
  if (body.offset == body.data.size()) {
    // A held body first delivers its bytes; the next call finds none left and defers, which parks
    // the stream without END_STREAM. Nothing here resumes it.
    if (body.hold) return n == 0 ? ssize_t{NGHTTP2_ERR_DEFERRED} : static_cast<ssize_t>(n);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace gw::http::testing
