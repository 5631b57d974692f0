// HTTP/2 connections end to end inside the process: a TLS listener on an
// ephemeral loopback port serves ServeHttp2 with a test handler, and a
// blocking nghttp2 client (http2_test_client.h) drives it.
#include "http/http2_connection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http2_test_client.h"
#include "test_certificate.h"

namespace gw::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::H2Client;
using testing::H2Response;

// A byte pattern that shows lost, repeated or reordered bytes.
char PatternByte(uint64_t offset) { return static_cast<char>('a' + (offset * 7 + offset / 251) % 26); }

// Offsets are absolute, so chunks built at successive offsets join into the same bytes as one long
// pattern from 0. That lets a body be checked whatever the write size was.
std::string Pattern(uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = PatternByte(offset + i);
  return out;
}

// Checks a body as a pattern that starts at offset 0. An empty body matches, so callers check the
// size as well.
bool MatchesPattern(const std::string& body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != PatternByte(i)) return false;
  }
  return true;
}

// The key is found as plain text and the number ends at the first non-digit:
// "size=100000&chunk=7000" gives 100000 for size. A parameter whose name ends in the key must not
// come before it. A key followed by no digits makes std::stoull throw.
uint64_t QueryValue(const std::string& query, const std::string& key, uint64_t fallback) {
  auto pos = query.find(key + "=");
  if (pos == std::string::npos) return fallback;
  return std::stoull(query.substr(pos + key.size() + 1));
}

// What the test handler observed, shared with the test thread.
struct Observed {
  // Guards every field here but the atomic counter: handlers change them on the server's threads
  // while the test thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Request> last_request;
  std::atomic<uint64_t> streamed{0};  // bytes the /stream handler has written
  int write_failures = 0;              // handler writes that threw
  int finish_failures = 0;
  // /gate requests wait until the test opens the gate.
  bool gate_open = false;
  // Timers that live in the coroutine frames of blocked /gate handlers. A pointer is good only
  // while its handler is still waiting, so OpenGate empties the list as it wakes them.
  std::vector<asio::steady_timer*> gate_waiters;

  // Blocks the test thread until pred holds, with no time limit. The predicate runs with mu held,
  // so it must not lock mu itself. It is tested before the first wait, so a change made earlier is
  // not missed.
  template <typename Pred>
  void WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    cv.wait(lock, pred);
  }
  void Notify() { cv.notify_all(); }
};

// Picks a behaviour by path, so a test chooses how the response goes: complete, streamed, aborted,
// failing, too short or delayed. It runs on either of the server's threads, hence the locking
// around what it records.
asio::awaitable<void> TestHandler(Observed& seen, Request& request, ResponseWriter& writer) {
  if (request.path == "/echo") {
    {
      std::lock_guard lock(seen.mu);
      seen.last_request = request;
    }
    seen.Notify();
    writer.headers().Set("X-Custom", "Value");
    // These two belong to HTTP/1 connections and are not allowed in HTTP/2. They are set on
    // purpose, so that a test can see them kept from the client.
    writer.headers().Set("Connection", "keep-alive");
    writer.headers().Set("Transfer-Encoding", "chunked");
    std::string body = request.body.empty() ? "empty" : request.body;
    co_await writer.Send(200, "text/plain", body);
  } else if (request.path == "/stream") {
    // Streams `size` bytes in `chunk`-byte writes without Content-Length.
    uint64_t size = QueryValue(request.query, "size", 0);
    uint64_t chunk = QueryValue(request.query, "chunk", 65536);
    writer.SetStatus(200);
    try {
      for (uint64_t offset = 0; offset < size; offset += chunk) {
        // The last chunk is cut to what remains: size 100000 with chunk 7000 makes fourteen full
        // writes and one of 2000 bytes. The chunk must be above zero, or the offset never moves.
        std::string data = Pattern(offset, std::min(chunk, size - offset));
        co_await writer.Write(data);
        // Counted only after the write has completed, so a handler suspended in Write does not
        // show its current chunk.
        seen.streamed += std::min(chunk, size - offset);
      }
    } catch (const std::exception&) {
      {
        std::lock_guard lock(seen.mu);
        ++seen.write_failures;
      }
      seen.Notify();
      // The failure is counted and then passed on, so the server still sees the handler end with
      // an exception.
      throw;
    }
    co_await writer.Finish();
  } else if (request.path == "/abort") {
    // With n=0 the write carries no bytes, and the abort is then expected to come before any head
    // has reached the client.
    std::string data = Pattern(0, QueryValue(request.query, "n", 0));
    co_await writer.Write(data);
    writer.Abort();
  } else if (request.path == "/throw") {
    throw std::runtime_error("handler failed before the head");
  } else if (request.path == "/short") {
    // Declares ten bytes and writes five, so Finish has to fail. The exception stays in here and
    // the handler returns normally, so the stream error the client sees cannot come from an
    // escaping exception.
    writer.headers().Set("Content-Length", "10");
    co_await writer.Write("12345");
    try {
      co_await writer.Finish();
    } catch (const std::exception&) {
      std::lock_guard lock(seen.mu);
      ++seen.finish_failures;
    }
  } else if (request.path == "/gate") {
    // The expiry is the largest time point, so the timer does not run out by itself; the wait ends
    // when OpenGate cancels it.
    asio::steady_timer gate(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    bool wait = false;
    {
      // Looking at the gate and joining the list happen under one lock. Either OpenGate finds this
      // timer in the list or the handler finds the gate open, so no handler is left behind between
      // the two.
      std::lock_guard lock(seen.mu);
      if (!seen.gate_open) {
        seen.gate_waiters.push_back(&gate);
        wait = true;
      }
    }
    seen.Notify();
    if (wait) {
      boost::system::error_code ec;
      // Being cancelled is the normal way out of this wait. Redirecting the error keeps it from
      // being thrown, and its value is not needed.
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await writer.Send(200, "text/plain", "gate passed");
  } else {
    co_await writer.Send(404, "text/plain", "not found");
  }
}

// ALPN callback that picks a protocol from the client's list. The server's list goes in first, so
// its order decides and h2 wins whenever the client offers it.
int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) {
  // Each name is preceded by its length, and the terminating zero is left out of the size: 3 + 9 =
  // 12 bytes. The array is static because the selected pointer may point into it after the
  // callback returns.
  static const unsigned char kProtos[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kProtos, sizeof kProtos - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // Without a common protocol the handshake goes on with no ALPN answer instead of failing.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// A TLS listener on 127.0.0.1:0 whose connections are all served over HTTP/2.
class TestServer {
 public:
  explicit TestServer(ConnectionLimits limits)
      : limits_(limits), tls_(asio::ssl::context::tls_server), acceptor_(io_) {
    testing::UseFreshCertificate(tls_.native_handle());
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), &SelectH2, nullptr);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Binding to port 0 lets the system choose a free port, so the real number has to be read back
    // for the clients.
    port_ = acceptor_.local_endpoint().port();
    handler_ = std::make_shared<const Handler>(
        [this](Request& request, ResponseWriter& writer) { return TestHandler(seen_, request, writer); });
    // Spawned before the threads start: io_context::run returns at once when it finds no work, and
    // the pending accept is what keeps both threads running.
    asio::co_spawn(io_, Accept(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The acceptor is closed first so that no connection joins while the existing ones drain. The
  // loop must keep running during that wait, as the connections finish on it; only then is it
  // stopped and its threads joined. The clients are declared after the server or inside the test
  // body, so they are gone by now.
  ~TestServer() {
    asio::post(io_, [this] { acceptor_.close(); });
    tracker_->WaitDrained(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  uint16_t port() const { return port_; }
  // Callers hold mu while they touch anything but the atomic counter, or go through WaitFor, which
  // takes it.
  Observed& seen() { return seen_; }
  ConnectionTracker& tracker() { return *tracker_; }

  // Wakes every waiting /gate handler and leaves the gate open, so later requests pass without
  // waiting. The cancel is posted to the timer's own executor rather than called on the test
  // thread.
  void OpenGate() {
    std::lock_guard lock(seen_.mu);
    seen_.gate_open = true;
    for (auto* timer : seen_.gate_waiters) {
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    seen_.gate_waiters.clear();
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      // The error comes back as a value. Closing the acceptor in the destructor completes this
      // wait with one, which ends the loop.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow handshake does not hold up the next
      // accept.
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    ConnectionContext ctx;
    ctx.handler = handler_;
    ctx.limits = limits_;
    ctx.tls = true;
    // The addresses are read before the socket is moved into the TLS stream below.
    ctx.remote = {socket.remote_endpoint().address().to_string(), socket.remote_endpoint().port()};
    ctx.local = {socket.local_endpoint().address().to_string(), socket.local_endpoint().port()};
    // Taken before the handshake, so a connection still negotiating is already registered. The
    // lease moves into ServeHttp2 with the context, or goes away with it if the handshake fails.
    ctx.lease = tracker_->Register();
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await ServeHttp2(std::move(stream), std::move(ctx));
  }

  ConnectionLimits limits_;
  // Declared before the acceptor, which is constructed from it.
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::shared_ptr<ConnectionTracker> tracker_ = ConnectionTracker::Create();
  Observed seen_;
  std::shared_ptr<const Handler> handler_;
  std::vector<std::thread> threads_;
};

// Small limits let the tests cross them with a few kilobytes. The other limits keep their
// defaults.
ConnectionLimits TestLimits() {
  ConnectionLimits limits;
  limits.max_header_size = 8192;
  limits.max_body_size = 4096;
  return limits;
}

// Every test gets a new server, so the counters in Observed start at zero and exact counts can be
// expected.
class Http2ConnectionTest : public ::testing::Test {
 protected:
  TestServer server_{TestLimits()};
};

TEST_F(Http2ConnectionTest, AdvertisedAndSelectedByAlpn) {
  EXPECT_TRUE(Http2Enabled());
  H2Client client(server_.port());
  EXPECT_EQ(client.alpn(), "h2");
}

// A client uploads at most a window per round trip: the 64 KiB of the
// protocol's defaults hold an upload to a fraction of what the connection
// carries.
TEST_F(Http2ConnectionTest, ReceiveWindowsLeaveRoomForUploads) {
  H2Client client(server_.port());
  // A full exchange first, so that the server's opening frames have been processed before the
  // windows are read.
  client.Await(client.Submit("GET", "/echo"));
  // The stream window is announced in SETTINGS, while the connection window can only grow through
  // WINDOW_UPDATE, so the two are checked separately. The floors are 4 MiB and 8 MiB.
  EXPECT_GE(client.server_stream_window(), 4u << 20);
  EXPECT_GE(client.connection_send_window(), 8 << 20);
}

TEST_F(Http2ConnectionTest, RequestReachesHandlerLikeHttp1) {
  H2Client client(server_.port());
  int32_t id = client.Submit("POST", "/echo?x=1&y=%20", {{"x-test", "a"}, {"content-length", "5"}},
                             "hello");
  const H2Response& response = client.Await(id);
  ASSERT_EQ(response.error_code, 0u);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  ASSERT_NE(response.Header("content-type"), nullptr);
  EXPECT_EQ(*response.Header("content-type"), "text/plain");
  ASSERT_NE(response.Header("content-length"), nullptr);
  EXPECT_EQ(*response.Header("content-length"), "5");
  ASSERT_NE(response.Header("x-custom"), nullptr);
  EXPECT_EQ(response.Header("connection"), nullptr);
  EXPECT_EQ(response.Header("transfer-encoding"), nullptr);

  // Held to the end of the test, because request below refers into the shared state.
  std::lock_guard lock(server_.seen().mu);
  ASSERT_TRUE(server_.seen().last_request.has_value());
  const Request& request = *server_.seen().last_request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/echo?x=1&y=%20");
  EXPECT_EQ(request.path, "/echo");
  EXPECT_EQ(request.query, "x=1&y=%20");
  // The client sends no host field of its own here; the value comes from the :authority pseudo
  // field.
  EXPECT_EQ(request.headers.Get("Host"), "localhost");
  EXPECT_EQ(request.headers.Get("X-Test"), "a");
  EXPECT_FALSE(request.headers.Has(":method"));
  EXPECT_EQ(request.body, "hello");
  EXPECT_EQ(request.content_length, 5u);
  EXPECT_EQ(request.version, 20);
  EXPECT_TRUE(request.tls);
  EXPECT_EQ(request.remote.address, "127.0.0.1");
  EXPECT_EQ(request.local.port, server_.port());
}

TEST_F(Http2ConnectionTest, HeadAnswerCarriesHeadersWithoutBody) {
  H2Client client(server_.port());
  int32_t id = client.Submit("HEAD", "/echo");
  const H2Response& response = client.Await(id);
  EXPECT_EQ(response.error_code, 0u);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.end_stream);
  EXPECT_EQ(response.body, "");
  ASSERT_NE(response.Header("content-length"), nullptr);
  EXPECT_EQ(*response.Header("content-length"), "5");
}

TEST_F(Http2ConnectionTest, ManyConcurrentStreamsOnOneConnection) {
  H2Client client(server_.port());
  std::vector<int32_t> ids;
  for (int i = 0; i < 60; ++i) {
    // Each stream has its own length, from 100000 up to 157643 bytes, so data credited to the
    // wrong stream shows up as a wrong size.
    ids.push_back(client.Submit("GET", "/stream?size=" + std::to_string(100000 + i * 977) + "&chunk=7000"));
  }
  int32_t echo = client.Submit("POST", "/echo", {}, "in between");
  client.RunUntil([&] {
    for (int32_t id : ids) {
      if (!client.response(id).closed) return false;
    }
    return client.response(echo).closed;
  });
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    const H2Response& response = client.response(ids[i]);
    EXPECT_EQ(response.error_code, 0u);
    EXPECT_TRUE(response.end_stream);
    EXPECT_EQ(response.body.size(), 100000 + i * 977);
    EXPECT_TRUE(MatchesPattern(response.body));
  }
  EXPECT_EQ(client.response(echo).body, "in between");
}

TEST_F(Http2ConnectionTest, SlowReaderHoldsBackTheHandlerYetGetsEveryByte) {
  // With no automatic window updates the server may send 65535 bytes on the stream and then has to
  // stop until OpenWindows.
  H2Client client(server_.port(), {.auto_window_update = false, .initial_window = 65535});
  constexpr uint64_t kSize = 16 << 20;
  int32_t id = client.Submit("GET", "/stream?size=" + std::to_string(kSize) + "&chunk=65536");
  // The stream window is exhausted, and nothing is acknowledged.
  client.RunUntil([&] { return client.response(id).body.size() >= 65535; });
  // A ping round trip gives the handler every chance to run ahead.
  client.Ping();
  client.RunUntil([&] { return client.pings_acked() == 1; });
  EXPECT_EQ(client.response(id).body.size(), 65535u);
  // Below 1 MiB means at most fifteen completed 65536-byte writes out of 256. A handler that did
  // not wait for the client would run well past that.
  EXPECT_LT(server_.seen().streamed.load(), uint64_t{1} << 20);

  client.OpenWindows(id);
  const H2Response& response = client.Await(id);
  EXPECT_EQ(response.error_code, 0u);
  EXPECT_TRUE(response.end_stream);
  EXPECT_EQ(response.body.size(), kSize);
  EXPECT_TRUE(MatchesPattern(response.body));
}

TEST_F(Http2ConnectionTest, ResetByClientFailsTheHandlersWrite) {
  H2Client client(server_.port());
  // 16 GiB cannot be delivered before the reset, so the handler is sure to be still writing.
  int32_t id = client.Submit("GET", "/stream?size=" + std::to_string(uint64_t{1} << 34));
  client.RunUntil([&] { return client.response(id).body.size() >= (1 << 20); });
  client.Reset(id, NGHTTP2_CANCEL);
  client.RunUntil([] { return true; });  // sends the reset
  server_.seen().WaitFor([&] { return server_.seen().write_failures == 1; });

  // The connection carries on.
  int32_t next = client.Submit("POST", "/echo", {}, "still here");
  EXPECT_EQ(client.Await(next).body, "still here");
}

TEST_F(Http2ConnectionTest, BrokenResponsesEndInInternalError) {
  struct Case {
    std::string path;
    int status;            // 0: no head reached the client
    std::size_t body_size;
  };
  const Case cases[] = {
      {"/abort?n=100000", 200, 100000},  // abort after part of the body
      {"/abort?n=0", 0, 0},              // abort before the head
      {"/throw", 0, 0},                  // handler throws before the head
      {"/short", 200, 5},                // body shorter than its Content-Length
  };
  H2Client client(server_.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int32_t id = client.Submit("GET", c.path);
    const H2Response& response = client.Await(id);
    EXPECT_EQ(response.error_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
    EXPECT_FALSE(response.end_stream);
    EXPECT_EQ(response.status, c.status);
    // Only an upper bound, since a reset may discard body bytes that were written but not yet
    // sent.
    EXPECT_LE(response.body.size(), c.body_size);
  }
  std::lock_guard lock(server_.seen().mu);
  // Only /short records a failing Finish, and it is requested once.
  EXPECT_EQ(server_.seen().finish_failures, 1);
}

TEST_F(Http2ConnectionTest, LimitsAreAnsweredPerStream) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  };
  // The single field of 9000 bytes is over 8192 by itself; the three of 3000 are over only in sum.
  // A body of exactly 4096 bytes still passes, so the limit is inclusive.
  const Case cases[] = {
      {"header block over the limit", {{"x-big", std::string(9000, 'h')}}, "", 431},
      {"many fields over the limit", {{"x-a", std::string(3000, 'a')}, {"x-b", std::string(3000, 'b')},
                                      {"x-c", std::string(3000, 'c')}}, "", 431},
      {"body over the limit", {}, std::string(5000, 'b'), 413},
      {"declared length over the limit", {{"content-length", "100000"}}, std::string(100000, 'd'), 413},
      {"within the limits", {{"x-ok", std::string(4000, 'o')}}, std::string(4096, 'b'), 200},
  };
  H2Client client(server_.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t id = client.Submit("POST", "/echo", c.headers, c.body);
    const H2Response& response = client.Await(id);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response.body, c.body);
    }
  }
  // A refusal ends its own stream only; all five requests share this connection.
  EXPECT_FALSE(client.goaway());
}

TEST_F(Http2ConnectionTest, GracefulShutdownSendsGoawayAndFinishesStreams) {
  H2Client client(server_.port());
  int32_t id = client.Submit("GET", "/gate");
  client.RunUntil([] { return true; });
  // Shutdown must begin with a request in flight, so the test waits until the handler is really
  // blocked at the gate.
  server_.seen().WaitFor([&] { return server_.seen().gate_waiters.size() == 1; });
  server_.tracker().BeginShutdown();
  client.RunUntil([&] { return client.goaway(); });
  EXPECT_EQ(client.goaway_error(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  // GOAWAY stops new streams but leaves the open one alone, and the connection stays registered
  // until that one is done.
  EXPECT_FALSE(client.response(id).closed);
  EXPECT_EQ(server_.tracker().size(), 1u);

  server_.OpenGate();
  const H2Response& response = client.Await(id);
  EXPECT_EQ(response.error_code, 0u);
  EXPECT_EQ(response.body, "gate passed");
  client.RunUntil([&] { return client.eof(); });
  EXPECT_TRUE(server_.tracker().WaitDrained(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST_F(Http2ConnectionTest, HandlersOfResetStreamsStillCountAgainstTheLimit) {
  H2Client client(server_.port());
  Observed& seen = server_.seen();
  std::vector<int32_t> first;
  for (int i = 0; i < 100; ++i) first.push_back(client.Submit("GET", "/gate"));
  client.RunUntil([] { return true; });
  // All hundred handlers must be blocked before the resets go out, or some streams might be
  // cancelled before their handler started.
  seen.WaitFor([&] { return seen.gate_waiters.size() == 100; });
  // Resetting frees the stream slots but not the handlers, still blocked.
  for (int32_t id : first) client.Reset(id, NGHTTP2_CANCEL);
  std::vector<int32_t> second;
  for (int i = 0; i < 50; ++i) second.push_back(client.Submit("GET", "/gate"));
  client.Ping();
  // The ping follows the resets and the new requests on the same connection, so its answer shows
  // that the server has read them all.
  client.RunUntil([&] { return client.pings_acked() == 1; });
  {
    std::lock_guard lock(seen.mu);
    // Still the first hundred: none of the fifty new requests has reached the handler, although
    // their streams are open.
    EXPECT_EQ(seen.gate_waiters.size(), 100u);
  }
  server_.OpenGate();
  // The opened gate lets the old handlers finish, which makes room for the held requests. They
  // find the gate open and pass straight through.
  for (int32_t id : second) {
    const H2Response& response = client.Await(id);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "gate passed");
  }
}

TEST(Http2ConnectionTimeouts, IdleConnectionIsClosedWithGoaway) {
  ConnectionLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(100);
  TestServer server(limits);
  H2Client client(server.port());
  int32_t id = client.Submit("GET", "/echo");
  EXPECT_EQ(client.Await(id).status, 200);
  client.RunUntil([&] { return client.eof(); });
  EXPECT_TRUE(client.goaway());
  EXPECT_EQ(client.goaway_error(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
}

TEST(Http2ConnectionTimeouts, ReadTimeoutResetsAnUnfinishedRequest) {
  ConnectionLimits limits;
  limits.read_timeout = std::chrono::milliseconds(100);
  // Far longer than the test, so that the idle timeout cannot be what ends the stalled request.
  limits.idle_timeout = std::chrono::hours(1);
  TestServer server(limits);
  H2Client client(server.port());
  int32_t stalled = client.Submit("POST", "/echo", {}, "partial", /*hold_body=*/true);
  const H2Response& response = client.Await(stalled);
  EXPECT_EQ(response.error_code, static_cast<uint32_t>(NGHTTP2_CANCEL));
  // No response head arrives: the request is reset, not answered with an error status.
  EXPECT_EQ(response.status, 0);
  // Other streams are unaffected.
  int32_t next = client.Submit("GET", "/echo");
  EXPECT_EQ(client.Await(next).status, 200);
}

}  // namespace
}  // namespace gw::http
