#include "store/redis_spec_store.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <boost/asio/write.hpp>
#include <charconv>
#include <deque>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "transfer/uuid.h"

namespace gw::store {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Strand = net::strand<net::any_io_executor>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kUnavailableMessage = "The transfer spec store is unavailable. Try again later.";

[[noreturn]] void Unavailable(std::string cause) {
  throw transfer::SpecStoreUnavailable(std::string(kUnavailableMessage), std::move(cause));
}

struct Reply {
  int type = REDIS_REPLY_NIL;
  std::string text;
  long long integer = 0;
  std::vector<Reply> elements;
};

Reply FromParsed(const redisReply& parsed) {
  Reply reply;
  reply.type = parsed.type;
  if (parsed.str != nullptr) reply.text.assign(parsed.str, parsed.len);
  reply.integer = parsed.integer;
  for (std::size_t i = 0; i < parsed.elements; ++i) reply.elements.push_back(FromParsed(*parsed.element[i]));
  return reply;
}

// A command sent and waiting for its answer. The reader fills it and wakes
// the waiting coroutine by cancelling the timer; the timer running out first
// means no answer came.
struct Pending {
  explicit Pending(const Strand& strand) : timer(strand) {}
  net::steady_timer timer;
  // Answered, or its connection gone.
  bool done = false;
  // AUTH: any error answer is about the credentials.
  bool auth = false;
  std::string error;
  Reply reply;
};

// One connection to one server: the socket (with TLS over it when asked),
// the answers' parser, and the commands sent on it waiting for their
// answers, which come in the order the commands were sent.
struct Link {
  Link(const Strand& strand, std::string where) : socket(strand), address(std::move(where)) {}
  tcp::socket socket;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader{redisReaderCreate(), &redisReaderFree};
  // HOST:PORT, for messages.
  const std::string address;
  std::deque<std::shared_ptr<Pending>> waiting;
  // Encoded commands not yet handed to the socket.
  std::string outgoing;
  bool writing = false;
  bool closed = false;
};

// A connection that could not be made or prepared; what() is the whole
// cause ("redis HOST:PORT: ..."). `counted`: its metrics cause is counted
// already.
class LinkError : public std::runtime_error {
 public:
  LinkError(const std::string& cause, bool counted) : std::runtime_error(cause), counted_(counted) {}
  bool counted() const { return counted_; }

 private:
  bool counted_;
};

// An error answer about the gateway's credentials: the server wants them
// (NOAUTH), refused them (WRONGPASS), or their user may not run the command
// (NOPERM).
bool IsAuthError(std::string_view text) {
  return text.starts_with("NOAUTH") || text.starts_with("WRONGPASS") || text.starts_with("NOPERM");
}

std::string Key(std::string_view id) {
  std::string key(kRedisKeyPrefix);
  key.append(id);
  return key;
}

std::string Cause(std::string_view address, std::string_view what) { return Format("redis %v: %v", address, what); }

std::string DurationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return Format("%v s", duration.count() / 1000);
  return Format("%v ms", duration.count());
}

bool IsIpAddress(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// What a failed TLS handshake tells the operator: the certificate check's
// reason when that is what failed.
std::string HandshakeError(ssl::stream<tcp::socket&>& tls, const boost::system::error_code& ec) {
  const long verified = SSL_get_verify_result(tls.native_handle());
  if (verified != X509_V_OK) {
    return Format("TLS handshake: certificate not accepted: %v", X509_verify_cert_error_string(verified));
  }
  return Format("TLS handshake: %v", ec.message());
}

}  // namespace

// The connection to the store. Everything that touches it runs on the
// strand: the commands, the socket's reads and writes, the timers.
class RedisSpecStore::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(net::any_io_executor executor, config::RedisAddress address, const std::string& ca_file)
      : strand_(net::make_strand(executor)),
        address_(std::move(address)),
        tls_context_(ssl::context::tls_client),
        random_(std::random_device{}()) {
    if (address_.tls) {
      tls_context_.set_verify_mode(ssl::verify_peer);
      if (ca_file.empty()) {
        tls_context_.set_default_verify_paths();
      } else {
        tls_context_.load_verify_file(ca_file);
      }
    }
  }

  // Closes the connection, if any (its commands fail).
  void Shutdown() {
    net::post(strand_, [self = shared_from_this()] {
      // A copy: Close clears link_, which must not take its argument along.
      if (std::shared_ptr<Link> link = self->link_) self->Close(link, "the gateway stops");
    });
  }

  // Runs one command; throws SpecStoreUnavailable when it gets no answer
  // within `timeout` or an error answer, or while the store cannot be
  // reached (at once while backing off after a failed connection attempt).
  net::awaitable<Reply> Run(std::vector<std::string> args, std::chrono::milliseconds timeout = kRedisCommandTimeout) {
    auto self = shared_from_this();
    co_return co_await net::co_spawn(strand_, self->RunOnStrand(std::move(args), timeout), net::use_awaitable);
  }

 private:
  net::awaitable<Reply> RunOnStrand(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    co_await Connected();
    const std::shared_ptr<Link> link = link_;
    if (link == nullptr) Unavailable(last_error_);
    std::shared_ptr<Pending> pending = co_await Send(link, args, timeout);
    if (!pending->error.empty()) Unavailable(Cause(link->address, pending->error));
    co_return std::move(pending->reply);
  }

  // Makes the connection when there is none and no back-off holds. One
  // attempt at a time: the commands that arrive meanwhile wait for its
  // outcome, so that none is sent ahead of the credentials and the
  // database's selection.
  net::awaitable<void> Connected() {
    // Woken after one attempt, a command may find the next one under way.
    bool waited = false;
    while (auto attempt = attempt_) {
      co_await attempt->async_wait(net::as_tuple(net::use_awaitable));
      waited = true;
    }
    // Outside an attempt a connection is ready; after a failed one, or
    // while backing off, the command fails with its cause.
    if (link_ != nullptr || waited || Clock::now() < retry_at_) co_return;
    attempt_ = std::make_shared<net::steady_timer>(strand_, net::steady_timer::time_point::max());
    try {
      std::shared_ptr<Link> link = co_await Connect();
      if (link->closed) {
        // Broke between its last answer and now (counted as lost).
        Failed(Cause(link->address, "connection closed"));
      } else {
        link_ = std::move(link);
        Restored();
      }
    } catch (const LinkError& e) {
      if (!e.counted()) metrics::CountStoreError("connect");
      Failed(e.what());
    } catch (const std::exception& e) {
      metrics::CountStoreError("connect");
      Failed(Cause(Shown(), e.what()));
    }
    std::exchange(attempt_, nullptr)->cancel();
  }

  // The server to connect to (with Sentinel, the master the sentinels
  // name), connected and prepared. Throws LinkError.
  net::awaitable<std::shared_ptr<Link>> Connect() {
    config::HostPort server = address_.servers.front();
    if (!address_.master.empty()) server = co_await AskSentinels();
    std::shared_ptr<Link> link = co_await Open(server, address_.tls);
    try {
      co_await Prepare(link);
    } catch (const LinkError&) {
      Close(link, "given up");
      throw;
    }
    co_return link;
  }

  // The credentials, then the database, each answered before the next
  // command is sent: commands pipelined behind a refused SELECT would run in
  // database 0. With Sentinel, the server must say it is the master.
  net::awaitable<void> Prepare(const std::shared_ptr<Link>& link) {
    if (address_.auth) {
      std::vector<std::string> auth{"AUTH"};
      if (!address_.user.empty()) auth.push_back(address_.user);
      auth.push_back(address_.password);
      co_await Step(link, std::move(auth), "AUTH");
    }
    if (address_.db != 0) {
      std::vector<std::string> select{"SELECT", std::to_string(address_.db)};
      co_await Step(link, std::move(select), Format("SELECT %v", address_.db));
    }
    if (!address_.master.empty()) {
      std::vector<std::string> ask{"ROLE"};
      const Reply role = co_await Step(link, std::move(ask), "ROLE");
      const std::string_view is = role.elements.empty() ? std::string_view("nothing") : role.elements[0].text;
      if (is != "master") {
        metrics::CountStoreError("reply");
        throw LinkError(Cause(link->address, Format("the sentinels' master %v is no master (ROLE: %v)",
                                                    address_.master, is)),
                        true);
      }
    }
  }

  // One command of a connection's preparation. Throws LinkError (counted)
  // for an error answer or none.
  net::awaitable<Reply> Step(const std::shared_ptr<Link>& link, std::vector<std::string> args,
                             std::string_view what) {
    std::shared_ptr<Pending> pending = co_await Send(link, args, kRedisCommandTimeout);
    if (!pending->error.empty()) throw LinkError(Cause(link->address, Format("%v: %v", what, pending->error)), true);
    co_return std::move(pending->reply);
  }

  // Asks the sentinels in turn for the master's address; the first that
  // names it is believed. Throws LinkError (not counted) when none does.
  net::awaitable<config::HostPort> AskSentinels() {
    std::string failures;
    for (const config::HostPort& sentinel : address_.servers) {
      std::string why;
      try {
        std::shared_ptr<Link> link = co_await Open(sentinel, false);
        std::vector<std::string> ask{"SENTINEL", "get-master-addr-by-name", address_.master};
        std::shared_ptr<Pending> pending = co_await Send(link, std::move(ask), kRedisCommandTimeout);
        Close(link, "asked");
        const std::vector<Reply>& named = pending->reply.elements;
        uint16_t port = 0;
        if (!pending->error.empty()) {
          why = Cause(link->address, pending->error);
        } else if (named.size() == 2 && !named[0].text.empty() &&
                   std::from_chars(named[1].text.data(), named[1].text.data() + named[1].text.size(), port).ec ==
                       std::errc() &&
                   port != 0) {
          co_return config::HostPort{named[0].text, port};
        } else {
          why = Cause(link->address, Format("knows no master %v", address_.master));
        }
      } catch (const LinkError& e) {
        why = e.what();
      }
      failures += failures.empty() ? "" : "; ";
      failures += why;
    }
    throw LinkError(Format("redis-sentinel %v: no sentinel names its address (%v)", address_.master, failures),
                    false);
  }

  // A new connection to `server` within the command timeout (TLS: its
  // certificate checked against the host name or address), reading.
  // Throws LinkError (not counted).
  net::awaitable<std::shared_ptr<Link>> Open(const config::HostPort& server, bool tls) {
    auto link = std::make_shared<Link>(strand_, base::JoinHostPort(server.host, server.port));
    // Running out closes the socket and stops the name's resolution.
    auto resolver = std::make_shared<tcp::resolver>(strand_);
    auto expired = std::make_shared<bool>(false);
    net::steady_timer deadline(strand_);
    deadline.expires_after(kRedisCommandTimeout);
    deadline.async_wait([link, resolver, expired](boost::system::error_code ec) {
      if (ec) return;
      *expired = true;
      resolver->cancel();
      boost::system::error_code ignored;
      link->socket.close(ignored);
    });
    const auto fail = [&](std::string_view what) {
      return LinkError(
          Cause(link->address, *expired ? Format("no connection within %v", DurationText(kRedisCommandTimeout))
                                        : std::string(what)),
          false);
    };
    auto [resolve_error, results] = co_await resolver->async_resolve(server.host, std::to_string(server.port),
                                                                     net::as_tuple(net::use_awaitable));
    if (resolve_error || results.empty()) {
      throw fail(Format("cannot resolve %v: %v", server.host, resolve_error.message()));
    }
    auto [connect_error, endpoint] =
        co_await net::async_connect(link->socket, results, net::as_tuple(net::use_awaitable));
    if (connect_error) throw fail(connect_error.message());
    boost::system::error_code ignored;
    link->socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      link->tls = std::make_unique<ssl::stream<tcp::socket&>>(link->socket, tls_context_);
      // OpenSSL's own check of the name or address, so that a mismatch is
      // told as one.
      SSL* native = link->tls->native_handle();
      if (IsIpAddress(server.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), server.host.c_str());
      } else {
        SSL_set_tlsext_host_name(native, server.host.c_str());
        SSL_set1_host(native, server.host.c_str());
      }
      link->tls->set_verify_mode(ssl::verify_peer);
      auto [handshake_error] =
          co_await link->tls->async_handshake(ssl::stream_base::client, net::as_tuple(net::use_awaitable));
      if (handshake_error) throw fail(HandshakeError(*link->tls, handshake_error));
    }
    deadline.cancel();
    net::co_spawn(strand_, Read(shared_from_this(), link), net::detached);
    co_return link;
  }

  // Sends one command on `link` and waits for its answer, or for `timeout`,
  // which gives the connection up. The error, if any, is in the result.
  net::awaitable<std::shared_ptr<Pending>> Send(std::shared_ptr<Link> link, std::vector<std::string> args,
                                                std::chrono::milliseconds timeout) {
    auto pending = std::make_shared<Pending>(strand_);
    pending->auth = !args.empty() && args.front() == "AUTH";
    if (link->closed) {
      pending->error = "connection closed";
      co_return pending;
    }
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    char* command = nullptr;
    const int length = redisFormatCommandArgv(&command, static_cast<int>(argv.size()), argv.data(), lengths.data());
    if (length < 0) {
      pending->error = "cannot encode the command";
      co_return pending;
    }
    link->outgoing.append(command, static_cast<std::size_t>(length));
    redisFreeCommand(command);
    link->waiting.push_back(pending);
    if (!link->writing) {
      link->writing = true;
      net::co_spawn(strand_, Write(shared_from_this(), link), net::detached);
    }
    pending->timer.expires_after(timeout);
    co_await pending->timer.async_wait(net::as_tuple(net::use_awaitable));
    if (!pending->done) {
      metrics::CountStoreError("timeout");
      pending->error = Format("no answer within %v", DurationText(timeout));
      Close(link, pending->error);
    }
    co_return pending;
  }

  // Hands what the commands queued to the socket, until nothing is left.
  static net::awaitable<void> Write(std::shared_ptr<Connection> self, std::shared_ptr<Link> link) {
    try {
      while (!link->closed && !link->outgoing.empty()) {
        const std::string chunk = std::exchange(link->outgoing, {});
        auto [ec, written] = link->tls ? co_await net::async_write(*link->tls, net::buffer(chunk),
                                                                   net::as_tuple(net::use_awaitable))
                                       : co_await net::async_write(link->socket, net::buffer(chunk),
                                                                   net::as_tuple(net::use_awaitable));
        if (ec && !link->closed) {
          metrics::CountStoreError("lost");
          self->Close(link, ec.message());
        }
      }
    } catch (const std::exception& e) {
      self->Close(link, e.what());
    }
    link->writing = false;
  }

  // Reads the answers for the life of the connection and hands each to the
  // command that waits for it.
  static net::awaitable<void> Read(std::shared_ptr<Connection> self, std::shared_ptr<Link> link) {
    try {
      std::array<char, 16384> buffer;
      while (!link->closed) {
        auto [ec, n] = link->tls ? co_await link->tls->async_read_some(net::buffer(buffer),
                                                                         net::as_tuple(net::use_awaitable))
                                 : co_await link->socket.async_read_some(net::buffer(buffer),
                                                                         net::as_tuple(net::use_awaitable));
        if (link->closed) break;
        if (ec) {
          metrics::CountStoreError("lost");
          const bool closed = ec == net::error::eof || ec == ssl::error::stream_truncated;
          self->Close(link, closed ? std::string("connection closed") : ec.message());
          break;
        }
        redisReaderFeed(link->reader.get(), buffer.data(), n);
        while (!link->closed) {
          void* parsed = nullptr;
          if (redisReaderGetReply(link->reader.get(), &parsed) != REDIS_OK) {
            metrics::CountStoreError("reply");
            self->Close(link, Format("unreadable answer: %v", link->reader->errstr));
            break;
          }
          if (parsed == nullptr) break;
          std::unique_ptr<redisReply, void (*)(void*)> answer(static_cast<redisReply*>(parsed), &freeReplyObject);
          self->Answer(link, *answer);
        }
      }
    } catch (const std::exception& e) {
      self->Close(link, e.what());
    }
  }

  void Answer(const std::shared_ptr<Link>& link, const redisReply& answer) {
    if (link->waiting.empty()) {
      metrics::CountStoreError("reply");
      Close(link, "an answer to no command");
      return;
    }
    std::shared_ptr<Pending> pending = std::move(link->waiting.front());
    link->waiting.pop_front();
    pending->done = true;
    if (answer.type == REDIS_REPLY_ERROR) {
      pending->error.assign(answer.str, answer.len);
      if (pending->auth || IsAuthError(pending->error)) {
        metrics::CountStoreError("auth");
      } else {
        metrics::CountStoreError("reply");
      }
    } else {
      pending->reply = FromParsed(answer);
    }
    pending->timer.cancel();
    // A master turned replica: the next command asks for the master again.
    if (pending->error.starts_with("READONLY")) Close(link, "the server is a replica now");
  }

  // Ends `link`: every command still waiting on it fails with `why`.
  void Close(const std::shared_ptr<Link>& link, std::string_view why) {
    if (link->closed) return;
    link->closed = true;
    boost::system::error_code ignored;
    link->socket.close(ignored);
    for (const std::shared_ptr<Pending>& pending : std::exchange(link->waiting, {})) {
      pending->done = true;
      if (pending->error.empty()) pending->error = std::string(why);
      pending->timer.cancel();
    }
    if (link_ != link) return;
    // The next command makes a new connection.
    link_ = nullptr;
    Down(Cause(link->address, why), "connection lost");
  }

  // What messages call the store before a connection says which server it is.
  std::string Shown() const {
    if (address_.master.empty()) return base::JoinHostPort(address_.servers.front().host, address_.servers.front().port);
    return Format("sentinel master %v", address_.master);
  }

  // A connection attempt failed: the next waits for the back-off.
  void Failed(std::string cause) {
    ++failures_;
    const int doublings = std::min(failures_ - 1, 16);
    const std::chrono::milliseconds cap = std::min(kRedisMaxBackoff, kRedisFirstBackoff * (int64_t{1} << doublings));
    std::uniform_int_distribution<int64_t> jitter(cap.count() / 2, cap.count());
    retry_at_ = Clock::now() + std::chrono::milliseconds(jitter(random_));
    Down(std::move(cause), "unavailable");
  }

  // The store cannot be reached: said once per outage.
  void Down(std::string cause, std::string_view what) {
    last_error_ = std::move(cause);
    if (outage_) return;
    outage_ = true;
    outage_start_ = Clock::now();
    log::Warn(Format("Transfer spec store %v (%v); reconnecting on demand, waiting %v to %v between failed attempts",
                     what, last_error_, DurationText(kRedisFirstBackoff), DurationText(kRedisMaxBackoff)));
  }

  void Restored() {
    failures_ = 0;
    retry_at_ = {};
    if (!outage_) {
      log::Info(Format("Transfer spec store connected (redis %v)", link_->address));
      return;
    }
    outage_ = false;
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - outage_start_);
    log::Info(Format("Transfer spec store back (redis %v) after %v", link_->address, DurationText(lasted)));
  }

  Strand strand_;
  const config::RedisAddress address_;
  ssl::context tls_context_;
  std::shared_ptr<Link> link_;
  // The connection attempt in progress; cancelled when it has its outcome.
  std::shared_ptr<net::steady_timer> attempt_;
  std::string last_error_;
  // Failed attempts since the store last answered, and when the next may be made.
  int failures_ = 0;
  Clock::time_point retry_at_{};
  bool outage_ = false;
  Clock::time_point outage_start_{};
  std::minstd_rand random_;
};

namespace {

// Redis's own clock, in microseconds. A script that writes nothing runs also
// while Redis holds writes back (CLIENT PAUSE WRITE, as in a failover).
constexpr std::string_view kClockScript =
    "#!lua flags=no-writes\n"
    "local now = redis.call('TIME')\n"
    "return tonumber(now[1]) * 1000000 + tonumber(now[2])\n";

// Takes the spec KEYS[1] unless Redis's clock has passed ARGV[1]
// (microseconds): run later, it leaves the spec and answers LATE.
constexpr std::string_view kTakeScript =
    "local now = redis.call('TIME')\n"
    "if tonumber(now[1]) * 1000000 + tonumber(now[2]) > tonumber(ARGV[1]) then\n"
    "  return redis.status_reply('LATE')\n"
    "end\n"
    "return redis.call('GETDEL', KEYS[1])\n";

}  // namespace

// The operators' view of the store: one DBSIZE in flight at a time, whose
// answer every probe that arrives meanwhile shares, each waiting for it at
// most kRedisProbeBound. A Redis that hangs then costs one command, however
// often the probes ask. Its state lives on its own strand.
class RedisSpecStore::Probe : public std::enable_shared_from_this<Probe> {
 public:
  Probe(const net::any_io_executor& executor, std::shared_ptr<Connection> connection)
      : strand_(net::make_strand(executor)), connection_(std::move(connection)) {}

  // The key count, or nothing when Redis has not answered within the bound.
  net::awaitable<std::optional<int64_t>> Count() {
    auto self = shared_from_this();
    co_return co_await net::co_spawn(strand_, self->CountOnStrand(), net::use_awaitable);
  }

 private:
  struct Waiter {
    explicit Waiter(const Strand& strand) : timer(strand, kRedisProbeBound) {}
    net::steady_timer timer;
    std::optional<int64_t> count;
  };

  net::awaitable<std::optional<int64_t>> CountOnStrand() {
    Waiter waiter(strand_);
    waiters_.push_back(&waiter);
    if (!in_flight_) {
      in_flight_ = true;
      net::co_spawn(strand_, Ask(shared_from_this()), net::detached);
    }
    co_await waiter.timer.async_wait(net::as_tuple(net::use_awaitable));
    std::erase(waiters_, &waiter);
    co_return waiter.count;
  }

  static net::awaitable<void> Ask(std::shared_ptr<Probe> self) {
    std::optional<int64_t> count;
    try {
      std::vector<std::string> command{"DBSIZE"};
      Reply reply = co_await self->connection_->Run(std::move(command));
      if (reply.type == REDIS_REPLY_INTEGER) count = static_cast<int64_t>(reply.integer);
    } catch (const std::exception&) {
      // Unavailable: nothing to count. Counted and logged by the connection.
    }
    // Back on the strand: the waiters still here get the answer.
    self->in_flight_ = false;
    for (Waiter* waiter : self->waiters_) {
      waiter->count = count;
      waiter->timer.cancel();
    }
  }

  Strand strand_;
  std::shared_ptr<Connection> connection_;
  bool in_flight_ = false;
  std::vector<Waiter*> waiters_;
};

RedisSpecStore::RedisSpecStore(net::any_io_executor executor, config::RedisAddress address,
                               const std::string& ca_file, std::chrono::seconds expiry)
    : connection_(std::make_shared<Connection>(executor, std::move(address), ca_file)),
      probe_(std::make_shared<Probe>(executor, connection_)),
      expiry_(expiry) {}

RedisSpecStore::~RedisSpecStore() { connection_->Shutdown(); }

net::awaitable<std::string> RedisSpecStore::Submit(transfer::TransferSpec spec) {
  spec.ID = transfer::NewUUID();
  std::vector<std::string> set{"SET", Key(spec.ID), transfer::ToJson(spec), "EX",
                               std::to_string(expiry_.count())};
  Reply reply = co_await connection_->Run(std::move(set));
  if (reply.type != REDIS_REPLY_STATUS || reply.text != "OK") {
    metrics::CountStoreError("reply");
    Unavailable(Format("SET answered %v", reply.text));
  }
  co_return spec.ID;
}

net::awaitable<std::optional<transfer::TransferSpec>> RedisSpecStore::Find(std::string id) {
  std::vector<std::string> command{"GET", Key(id)};
  Reply reply = co_await connection_->Run(std::move(command));
  if (reply.type != REDIS_REPLY_STRING) co_return std::nullopt;
  co_return transfer::TransferSpecFromJson(reply.text);
}

net::awaitable<bool> RedisSpecStore::Take(std::string id) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::duration_cast;
  const Clock::time_point began = Clock::now();
  std::vector<std::string> clock{"EVAL", std::string(kClockScript), "0"};
  const Reply now = co_await connection_->Run(std::move(clock));
  if (now.type != REDIS_REPLY_INTEGER) {
    metrics::CountStoreError("reply");
    Unavailable("Redis's clock answered no number");
  }
  // Nothing is removed yet: a take with too little time left is not sent.
  const auto left = kRedisCommandTimeout - duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  if (left <= kRedisTakeMargin) {
    metrics::CountStoreError("timeout");
    Unavailable("no time left to take the spec");
  }
  const int64_t deadline = now.integer + duration_cast<std::chrono::microseconds>(left - kRedisTakeMargin).count();
  // Past this, in the gateway's clock, Redis's clock has passed the deadline
  // too: a take not run yet leaves the spec.
  const Clock::time_point settled = Clock::now() + left + kRedisTakeMargin;
  std::vector<std::string> take{"EVAL", std::string(kTakeScript), "1", Key(id), std::to_string(deadline)};
  std::optional<transfer::SpecStoreUnavailable> failure;
  bool late = false;
  try {
    const Reply taken = co_await connection_->Run(std::move(take), left + kRedisTakeMargin);
    if (taken.type != REDIS_REPLY_STATUS) co_return taken.type == REDIS_REPLY_STRING;
    late = true;  // the one status the script answers
  } catch (const transfer::SpecStoreUnavailable& e) {
    failure = e;
  }
  if (late) {
    metrics::CountStoreError("timeout");
    Unavailable("the take reached Redis after its deadline and left the spec");
  }
  // No answer: whether it ran shows once it can no longer run, in whether
  // the spec is still there. Its answer lost, a take that ran leaves a
  // fetch told that the spec is gone rather than to try again.
  net::steady_timer until(co_await net::this_coro::executor, settled);
  co_await until.async_wait(net::as_tuple(net::use_awaitable));
  std::optional<Reply> there;
  try {
    std::vector<std::string> exists{"EXISTS", Key(id)};
    there = co_await connection_->Run(std::move(exists), kRedisTakeMargin);
  } catch (const transfer::SpecStoreUnavailable&) {
  }
  if (!there || there->type != REDIS_REPLY_INTEGER || there->integer != 0) throw *failure;
  log::With("transferID", id).Warn(Format("Transfer spec gone after a take without an answer (%v)", failure->Cause()));
  co_return false;
}

net::awaitable<std::optional<int64_t>> RedisSpecStore::Size() { co_return co_await probe_->Count(); }

net::awaitable<bool> RedisSpecStore::Ready() { co_return (co_await probe_->Count()).has_value(); }

}  // namespace gw::store
