// The HTTP/1.1 server end to end inside the process: a Server on an
// ephemeral loopback port with a small test handler, talked to over raw
// sockets so that framing, limits and connection handling are seen exactly.
#include "http/server.h"

#include <gtest/gtest.h>
#include <atomic>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/websocket.h"

namespace gw::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A one-shot event the test thread can await.
class Event {
 public:
  // The flag stays set, so a Wait that starts after Set returns at once.
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers both spurious wakeups and a Set that came before the wait.
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A gate a handler awaits without blocking its thread; opened once.
class AsyncGate {
 public:
  asio::awaitable<void> Wait() {
    auto ex = co_await asio::this_coro::executor;
    // A timer that never expires serves as the thing to wait on: only a cancel ends it. It lives
    // in this coroutine's frame, so timer_ may point to it only while the wait lasts.
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    {
      // Checking open_ and publishing timer_ under one lock leaves no gap: either this sees the
      // gate open, or Set sees the timer. The block ends before the co_await so that the mutex is
      // not held while suspended.
      std::lock_guard lock(mu_);
      if (open_) co_return;
      timer_ = &timer;
    }
    // as_tuple returns the cancellation as an error code; with plain use_awaitable it would be
    // thrown into the handler.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    timer_ = nullptr;
  }
  // Posts through the waiting timer's own executor: a copy kept here would
  // outlive the io_context that the test server destroys first.
  void Set() {
    std::lock_guard lock(mu_);
    open_ = true;
    // Posting also gives the right order on the single loop thread: the cancel runs after the
    // coroutine has begun its wait. A direct cancel from the test thread could fall between
    // publishing the timer and async_wait, and would then wake nobody.
    if (timer_) asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
  }

 private:
  std::mutex mu_;
  bool open_ = false;
  // Room for one waiter; a second Wait at the same time would replace the first one's pointer.
  asio::steady_timer* timer_ = nullptr;
};

// What the handler saw, and events it waits for or signals.
struct Shared {
  std::atomic<int> spin_turns{0};
  std::atomic<bool> spin_stop{false};
  // Guards `last`, which the handler writes on the loop thread and the tests read on their own.
  std::mutex mu;
  std::optional<Request> last;
  Event slow_started;
  AsyncGate release_slow;
  Event ws_read_failed;
  // Has no lock of its own: the handler writes it before setting ws_read_failed, so read it only
  // after waiting for that event.
  std::string ws_error;
};

// Picks a behaviour by request path; each test asks for the one it needs. The coroutine reaches
// `shared` through the lambda object, so the handler must outlive the requests it is serving.
Handler TestHandler(std::shared_ptr<Shared> shared) {
  return [shared](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    {
      std::lock_guard lock(shared->mu);
      shared->last = req;
      // The copy is kept after the request is over, so it must not hold on to the upgrader.
      shared->last->upgrader = nullptr;
    }
    if (req.path == "/fixed") {
      co_await w.Send(200, "text/plain", "hello");
    } else if (req.path == "/chunked") {
      co_await w.WriteHead();
      co_await w.Write("abc");
      co_await w.Write(std::string(20000, 'x'));
      co_await w.Finish();
    } else if (req.path == "/abort") {
      co_await w.WriteHead();
      co_await w.Write("partial");
      w.Abort();
    } else if (req.path == "/short") {
      // Announces 10 bytes but writes 5, so that Finish meets a response that cannot be completed.
      w.headers().Set("Content-Length", "10");
      co_await w.Write("12345");
      co_await w.Finish();
    } else if (req.path == "/throw") {
      // Nothing has been sent yet, so the server can still answer with a 500.
      throw std::runtime_error("handler fault");
    } else if (req.path == "/nocontent") {
      w.SetStatus(204);
      co_await w.Finish();
    } else if (req.path == "/spin") {
      // A transfer whose peers both keep up: it never waits, only gives
      // its loop back after each slice of work.
      while (!shared->spin_stop) {
        // Holds the loop thread for a 2 ms slice. The post below then puts the coroutine behind
        // the work already queued, so each count in spin_turns marks one turn of the loop.
        const auto until = std::chrono::steady_clock::now() + 2ms;
        while (std::chrono::steady_clock::now() < until) {
        }
        ++shared->spin_turns;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      co_await w.Send(200, "text/plain", "spun");
    } else if (req.path == "/slow") {
      shared->slow_started.Set();
      co_await shared->release_slow.Wait();
      co_await w.Send(200, "text/plain", "slow done");
    } else if (req.path == "/ws") {
      if (!req.upgrader || !req.upgrader->IsUpgrade()) {
        co_await w.Send(400, "text/plain", "not an upgrade");
        co_return;
      }
      auto ws = co_await req.upgrader->Accept();
      try {
        // Only an exception leaves this loop: a closed connection, or one second of silence, which
        // Read reports as a timeout.
        for (;;) {
          auto msg = co_await ws->Read(1s);
          co_await ws->WriteText("echo:" + msg.data);
        }
      } catch (const boost::system::system_error& e) {
        shared->ws_error = e.code() == beast::error::timeout ? "timeout" : e.code().message();
        shared->ws_read_failed.Set();
      }
    } else {
      co_await w.Send(404, "text/plain", "none");
    }
  };
}

// A server on 127.0.0.1:0 served by one thread; Serve runs on another.
class TestServer {
 public:
  explicit TestServer(std::function<void(ServerOptions&)> tune = {}) : server_(io_) {
    shared = std::make_shared<Shared>();
    ServerOptions options;
    options.EnabledListeners = {"http"};
    options.Host = "127.0.0.1";
    options.MaxHeaderSize = 1'000'000;
    options.ReadTimeout = 30s;
    options.KeepAlive = 3min;
    options.CleanupTimeout = 10s;
    options.GracefulTimeout = 15s;
    options.handler = TestHandler(shared);
    options.Logger = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    // Runs after the defaults, so a test overrides only what it cares about.
    if (tune) tune(options);
    server_.Configure(std::move(options));
    server_.Listen();
    // Listen has bound the socket by now, so this is the port really in use. Clients may connect
    // at once; the kernel queues them until Serve takes them.
    port = static_cast<uint16_t>(server_.options().Port);
    // Without the guard, io_.run() would return as soon as the loop had nothing to do, perhaps
    // before Serve started.
    work_.emplace(asio::make_work_guard(io_));
    io_thread_ = std::thread([this] { io_.run(); });
    serve_thread_ = std::thread([this] {
      server_.Serve();
      // An event rather than the join alone, so that WaitServed and Stop can both wait for the end
      // of Serve.
      served_.Set();
    });
  }
  ~TestServer() {
    // Must come while the loop still runs, because the shutdown needs it. io_.stop() then abandons
    // what is left, such as a handler still waiting at the gate, and the join ensures that no loop
    // thread is using the members when they are destroyed.
    Stop();
    work_.reset();
    io_.stop();
    io_thread_.join();
  }

  void Stop() {
    // A test may call Stop itself before the destructor does; joining the thread a second time
    // would throw.
    if (stopped_) return;
    stopped_ = true;
    server_.Shutdown();
    served_.Wait();
    serve_thread_.join();
  }
  // Returns once Serve has returned.
  void WaitServed() { served_.Wait(); }

  std::vector<std::string> Log() {
    // Returns a copy, since the server may log from its own threads while the test looks through
    // the lines.
    std::lock_guard lock(log_mu_);
    return log_;
  }

  Server& server() { return server_; }
  std::shared_ptr<Shared> shared;
  uint16_t port = 0;

 private:
  // Declared before server_, so it is destroyed after the server built on it.
  asio::io_context io_;
  Server server_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;
  std::thread serve_thread_;
  Event served_;
  bool stopped_ = false;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// A blocking raw client.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Everything until the server closes the connection.
  std::string ReadAll() {
    std::string out;
    boost::system::error_code ec;
    char buf[65536];
    for (;;) {
      // Blocks until the peer closes, so use it where the server is expected to end the
      // connection. An orderly close and a reset both end the loop, and what came before is
      // returned.
      std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }
  // One parsed response (the connection may stay open).
  beast::http::response<beast::http::string_body> ReadResponse(bool head = false) {
    beast::http::response_parser<beast::http::string_body> parser;
    // The answer to a HEAD may announce a body that never follows; skipping keeps the parser from
    // waiting for it.
    parser.skip(head);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Bytes read beyond this response stay in buffer_ for the next ReadResponse. ReadAll reads the
    // socket directly and does not see them.
    beast::http::read(socket_, buffer_, parser);
    return parser.release();
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Each line in `extra` must bring its own CRLF; the last CRLF added here ends the head. Without a
// "Connection: close" in it, the connection may stay open.
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST(Http1Server, ResponseFraming) {
  TestServer ts;
  struct Case {
    std::string request;
    std::string expect_status_line;
    std::string expect_framing;  // a header line that must appear ("" for none)
    std::string expect_tail;     // the raw bytes the response must end with
  };
  // Each Write in the handler shows up as one chunk with its size in hex: 3 for "abc" and 4e20 for
  // 20000 bytes. HEAD and 204 must end at the blank line, with no body. The HTTP/1.0 request does
  // not ask to keep the connection, so it is closed without being told to.
  const std::vector<Case> cases = {
      {Get("/fixed", "Connection: close\r\n"), "HTTP/1.1 200 OK", "Content-Length: 5", "\r\n\r\nhello"},
      {Get("/chunked", "Connection: close\r\n"), "HTTP/1.1 200 OK", "Transfer-Encoding: chunked",
       "\r\n\r\n3\r\nabc\r\n4e20\r\n" + std::string(20000, 'x') + "\r\n0\r\n\r\n"},
      {"HEAD /chunked HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "", "\r\n\r\n"},
      {Get("/nocontent", "Connection: close\r\n"), "HTTP/1.1 204 No Content", "", "\r\n\r\n"},
      {"GET /fixed HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "Connection: close", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(ts.port);
    client.Send(c.request);
    std::string raw = client.ReadAll();
    EXPECT_TRUE(raw.starts_with(c.expect_status_line + "\r\n")) << raw.substr(0, 200);
    if (!c.expect_framing.empty()) {
      EXPECT_NE(raw.find(c.expect_framing + "\r\n"), std::string::npos);
    }
    EXPECT_TRUE(raw.ends_with(c.expect_tail)) << raw.substr(0, 300);
    EXPECT_NE(raw.find("\r\nDate: "), std::string::npos);
  }
}

TEST(Http1Server, BrokenResponsesNeverLookComplete) {
  TestServer ts;
  struct Case {
    std::string path;
    std::string must_not_end_with;
  };
  // A client notices a cut response by its framing: /abort must lack the final zero-length chunk,
  // and /short must stop at 5 of the 10 bytes announced.
  for (const auto& c : std::vector<Case>{{"/abort", "0\r\n\r\n"}, {"/short", "12345"}}) {
    SCOPED_TRACE(c.path);
    Client client(ts.port);
    client.Send(Get(c.path));
    std::string raw = client.ReadAll();  // ends: the server closed the connection
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    if (c.path == "/abort") {
      EXPECT_TRUE(raw.ends_with("7\r\npartial\r\n")) << raw;
    } else {
      EXPECT_TRUE(raw.ends_with("\r\n\r\n12345")) << raw;
    }
  }
  // A handler that throws before answering gets a 500, and the connection closes.
  Client client(ts.port);
  // The request does not ask for a close, so the return of ReadAll shows that the server closed by
  // itself.
  client.Send(Get("/throw"));
  std::string raw = client.ReadAll();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << raw;
}

TEST(Http1Server, RequestFieldsAndKeepAlive) {
  TestServer ts;
  Client client(ts.port);
  client.Send("POST /fixed?a=1&b=%20 HTTP/1.1\r\nHost: t\r\nX-Thing: one\r\nContent-Length: 4\r\n\r\nbody");
  auto r1 = client.ReadResponse();
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1.body(), "hello");
  {
    // The block releases the lock before the next request is sent. The handler takes the same
    // mutex on the loop thread, so holding it while waiting for a response would deadlock.
    std::lock_guard lock(ts.shared->mu);
    const Request& req = *ts.shared->last;
    EXPECT_EQ(req.method, "POST");
    // The target is kept as sent and split at the '?', with %20 left undecoded in the query.
    EXPECT_EQ(req.target, "/fixed?a=1&b=%20");
    EXPECT_EQ(req.path, "/fixed");
    EXPECT_EQ(req.query, "a=1&b=%20");
    EXPECT_EQ(req.body, "body");
    EXPECT_EQ(req.content_length, 4u);
    EXPECT_EQ(req.version, 11);
    EXPECT_FALSE(req.tls);
    EXPECT_EQ(req.headers.Get("x-thing"), "one");
    EXPECT_EQ(req.remote.address, "127.0.0.1");
    EXPECT_EQ(req.local.port, ts.port);
    EXPECT_NE(req.remote.port, 0);
  }
  // Chunked request body, on the same kept-alive connection.
  client.Send("POST /fixed HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto r2 = client.ReadResponse();
  EXPECT_EQ(r2.result_int(), 200);
  std::lock_guard lock(ts.shared->mu);
  EXPECT_EQ(ts.shared->last->body, "abcde");
  // A chunked body announces no total length, so the field is empty rather than 5.
  EXPECT_FALSE(ts.shared->last->content_length.has_value());
}

TEST(Http1Server, KeepAliveOffClosesAfterEachResponse) {
  TestServer ts([](ServerOptions& s) { s.KeepAlive = 0s; });
  Client client(ts.port);
  // Both requests go out in one write, so the second is already waiting when the first is
  // answered. The search below starts at index 1 to pass over the first status line.
  client.Send(Get("/fixed") + Get("/fixed"));
  std::string raw = client.ReadAll();
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos);
  // Only the first of the two pipelined requests is answered.
  EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw;
}

TEST(Http1Server, RefusedRequests) {
  TestServer ts([](ServerOptions& s) { s.MaxHeaderSize = 4000; });
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  // 64 MiB is 67108864 bytes. Both 67108865 and the chunk size 4000001 in hex are one byte more,
  // and no body bytes follow, so the refusal has to come from the announced size alone.
  const std::vector<Case> cases = {
      {"header over the limit", Get("/fixed", "X-Big: " + std::string(8000, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body over 64 MiB", "POST /fixed HTTP/1.1\r\nHost: t\r\nContent-Length: 67108865\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"chunk over 64 MiB", "POST /fixed HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.1 without Host", "GET /fixed HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ts.port);
    client.Send(c.request);
    std::string raw = client.ReadAll();
    EXPECT_TRUE(raw.starts_with(c.status_line + "\r\n")) << raw.substr(0, 200);
    EXPECT_NE(raw.find("Connection: close"), std::string::npos);
  }
  // The header limit does not limit the body.
  Client client(ts.port);
  // 25 times the header limit of 4000 set above, and far below the body limit.
  std::string body(100000, 'b');
  client.Send("POST /fixed HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + body);
  EXPECT_EQ(client.ReadResponse().result_int(), 200);
  std::lock_guard lock(ts.shared->mu);
  EXPECT_EQ(ts.shared->last->body.size(), body.size());
}

TEST(Http1Server, ReadTimeoutClosesAStalledRequest) {
  TestServer ts([](ServerOptions& s) { s.ReadTimeout = 100ms; });
  Client client(ts.port);
  client.Send("GET /fixed HTTP/1.1\r\nHost: t\r\n");  // the head never ends
  // Empty means that the server closes without sending any error response.
  EXPECT_EQ(client.ReadAll(), "");
}

TEST(Http1Server, ListenLimitHoldsFurtherConnections) {
  TestServer ts([](ServerOptions& s) { s.ListenLimit = 1; });
  Client first(ts.port);
  first.Send(Get("/slow"));
  // Ensures that the first connection holds the only slot before the second one is opened.
  ts.shared->slow_started.Wait();
  // Accepted by the kernel but not served while the first is open.
  Client second(ts.port);
  second.Send(Get("/fixed", "Connection: close\r\n"));
  // A blocking read would hang here, as no answer is due yet. A slow machine cannot make the check
  // fail, since a late answer reads as would_block too.
  second.socket().non_blocking(true);
  char c;
  boost::system::error_code ec;
  second.socket().read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);
  second.socket().non_blocking(false);
  ts.shared->release_slow.Set();
  EXPECT_EQ(first.ReadResponse().body(), "slow done");
  // The first connection is kept alive after its response, so it has to be closed to free the slot
  // for the second.
  first.socket().close();
  std::string raw = second.ReadAll();
  EXPECT_TRUE(raw.ends_with("hello")) << raw;
}

// Connections that arrive while a busy transfer holds the loop are all taken
// at its next turn, not one per turn: behind busy transfers, a turn of the
// loop lasts as long as their slices together.
TEST(Http1Server, WaitingConnectionsAreTakenTogether) {
  TestServer server;
  Client spinner(server.port);
  spinner.Send(Get("/spin"));
  while (server.shared->spin_turns < 3) std::this_thread::sleep_for(1ms);
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(server.port));
    clients.back()->Send(Get("/fixed"));
  }
  // Sampled after all 16 clients have connected and sent, so the difference covers only the turns
  // spent on accepting and answering them.
  const int before = server.shared->spin_turns;
  for (auto& c : clients) EXPECT_EQ(c->ReadResponse().body(), "hello");
  const int turns = server.shared->spin_turns - before;
  // The spinning handler ends only through this flag, and its response is read below to see it
  // finish.
  server.shared->spin_stop = true;
  EXPECT_EQ(spinner.ReadResponse().body(), "spun");
  // Each request needs a few turns (accept, read, answer), not one each.
  EXPECT_LT(turns, kClients / 2) << turns << " turns of the loop for " << kClients << " connections";
}

TEST(Http1Server, GracefulShutdownFinishesInFlightRequests) {
  TestServer ts;
  Client busy(ts.port);
  busy.Send(Get("/slow"));
  // Shutdown must find this request already in its handler, or it would not count as in flight.
  ts.shared->slow_started.Wait();
  Client idle(ts.port);
  idle.Send(Get("/fixed"));
  EXPECT_EQ(idle.ReadResponse().body(), "hello");

  ts.server().Shutdown();
  ts.server().Shutdown();  // idempotent
  EXPECT_EQ(idle.ReadAll(), "");  // the idle connection is closed at once
  // No new connections are accepted once the listener has closed.
  auto stopped_serving = [&] {
    // Matches by prefix because the port that follows differs from run to run.
    for (const auto& line : ts.Log()) {
      if (line.starts_with("Stopped serving orvane httpgateway at http://127.0.0.1:")) return true;
    }
    return false;
  };
  ts.shared->release_slow.Set();
  auto slow = busy.ReadResponse();
  EXPECT_EQ(slow.body(), "slow done");
  // The request did not ask for a close; the server announces it because it is shutting down.
  EXPECT_EQ(slow[beast::http::field::connection], "close");
  // The log is complete for this check only once Serve has returned.
  ts.WaitServed();
  EXPECT_TRUE(stopped_serving());
  for (const auto& line : ts.Log()) {
    EXPECT_FALSE(line.starts_with("HTTP server Shutdown:")) << line;
  }
}

TEST(Http1Server, GracefulShutdownDeadlineIsLogged) {
  // The handler stays at the gate past these 50 ms, so the graceful wait has to run out.
  TestServer ts([](ServerOptions& s) { s.GracefulTimeout = 50ms; });
  Client busy(ts.port);
  busy.Send(Get("/slow"));
  ts.shared->slow_started.Wait();
  ts.server().Shutdown();
  // Returns although the handler is still waiting, which shows that the deadline bounds Serve.
  ts.WaitServed();
  auto log = ts.Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "HTTP server Shutdown: context deadline exceeded"), log.end());
  ts.shared->release_slow.Set();
}

TEST(Http1Server, WebSocketTakeOverEchoAndReadTimeout) {
  TestServer ts;
  // The client's calls are all synchronous, so this io_context is never run.
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ts.port));
  beast::websocket::response_type res;
  ws.handshake(res, "127.0.0.1", "/ws");
  // Beast gives an empty string for a missing field, so this checks that no Server header is sent.
  EXPECT_EQ(res[beast::http::field::server], "");
  ws.write(asio::buffer(std::string("hi")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:hi");
  EXPECT_TRUE(ws.got_text());

  // A taken-over connection is not waited for by the graceful shutdown.
  ts.Stop();
  // Silence past the read deadline ends the session's read with a timeout.
  ts.shared->ws_read_failed.Wait();
  // The client is still connected but silent, so the handler's one-second Read expires. It can do
  // so after Stop because the loop thread runs until the TestServer is destroyed.
  EXPECT_EQ(ts.shared->ws_error, "timeout");
}

TEST(Http1Server, PlainRequestToWebSocketRouteIsNotAnUpgrade) {
  TestServer ts;
  Client client(ts.port);
  client.Send(Get("/ws", "Connection: close\r\n"));
  // The handler's own 400 text shows that the request reached the route and was not taken for a
  // handshake.
  EXPECT_TRUE(client.ReadAll().ends_with("not an upgrade"));
}

TEST(Http1Server, HelperTexts) {
  EXPECT_EQ(ListenErrorText("127.0.0.1:80", "bind", EACCES), "listen tcp 127.0.0.1:80: bind: permission denied");
}

TEST(Http1Server, ListenOnIpv6AndReadBackThePort) {
  asio::io_context io;
  ServerOptions options;
  options.EnabledListeners = {"http"};
  options.Host = "::1";
  // Port 0 lets the system choose a free port, which Listen writes back into the server's options.
  options.Port = 0;
  Server s(io, options);
  try {
    s.Listen();
  } catch (const std::exception& e) {
    // A machine without an IPv6 loopback cannot run this test, so it is skipped, not failed.
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  EXPECT_EQ(s.options().Host, "::1");
  EXPECT_GT(s.options().Port, 0);
  // An IPv6 host is put in brackets, so that its colons are not confused with the one before the
  // port.
  EXPECT_EQ(s.HttpAddress(), "[::1]:" + std::to_string(s.options().Port));
  // Taken port: the second listener fails with the address in its text.
  options.Port = s.options().Port;
  // `s` is still alive and holds the port, so this bind must fail. Listen reports that by throwing
  // at once, without the io_context being run.
  Server t(io, options);
  try {
    t.Listen();
    ADD_FAILURE() << "second listen succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "listen tcp [::1]:" + std::to_string(s.options().Port) + ": bind: address already in use");
  }
}

}  // namespace
}  // namespace gw::http
