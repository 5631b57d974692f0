#include "store/redis_spec_store.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "transfer/uuid.h"

namespace gw::store {

namespace net = boost::asio;
using Strand = net::strand<net::any_io_executor>;

namespace {

constexpr std::string_view kUnavailableMessage = "The transfer spec store is unavailable. Try again later.";

[[noreturn]] void Unavailable(std::string cause) {
  throw transfer::SpecStoreUnavailable(std::string(kUnavailableMessage), std::move(cause));
}

struct Reply {
  int type = REDIS_REPLY_NIL;
  std::string text;
  long long integer = 0;
};

// A command waiting for its answer. The reply callback fills it and wakes the
// waiting coroutine by cancelling the timer; the timer running out first
// means no answer came.
struct Pending {
  explicit Pending(const Strand& strand) : timer(strand) {}
  net::steady_timer timer;
  bool done = false;
  std::string error;
  Reply reply;
};

// Hands one hiredis connection's socket to the event loop. hiredis says
// whether it wants to read or to write; a wait on the socket, completing on
// the connection's strand, gives the socket back to hiredis while it still
// wants it. hiredis owns the descriptor and closes it itself.
class SocketEvents : public std::enable_shared_from_this<SocketEvents> {
 public:
  SocketEvents(redisAsyncContext* context, const Strand& strand)
      : context_(context), socket_(strand, context->c.fd) {}

  static void Attach(redisAsyncContext* context, const Strand& strand) {
    auto events = std::make_shared<SocketEvents>(context, strand);
    events->self_ = events;
    context->ev.data = events.get();
    context->ev.addRead = [](void* p) { static_cast<SocketEvents*>(p)->Want(false, true); };
    context->ev.delRead = [](void* p) { static_cast<SocketEvents*>(p)->Want(false, false); };
    context->ev.addWrite = [](void* p) { static_cast<SocketEvents*>(p)->Want(true, true); };
    context->ev.delWrite = [](void* p) { static_cast<SocketEvents*>(p)->Want(true, false); };
    context->ev.cleanup = [](void* p) { static_cast<SocketEvents*>(p)->Close(); };
  }

 private:
  struct Direction {
    bool wanted = false;
    bool armed = false;
  };

  Direction& Of(bool write) { return write ? write_ : read_; }

  void Want(bool write, bool wanted) {
    Of(write).wanted = wanted;
    if (wanted) Arm(write);
  }

  void Arm(bool write) {
    Direction& direction = Of(write);
    if (direction.armed || closed_) return;
    direction.armed = true;
    socket_.async_wait(write ? net::posix::stream_descriptor::wait_write : net::posix::stream_descriptor::wait_read,
                       [self = shared_from_this(), write](boost::system::error_code ec) { self->Ready(write, ec); });
  }

  void Ready(bool write, boost::system::error_code ec) {
    Direction& direction = Of(write);
    direction.armed = false;
    if (closed_ || ec == net::error::operation_aborted || !direction.wanted) return;
    // Either call may end the connection, which closes this (Close).
    if (write) {
      redisAsyncHandleWrite(context_);
    } else {
      redisAsyncHandleRead(context_);
    }
    if (!closed_ && direction.wanted) Arm(write);
  }

  void Close() {
    closed_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    socket_.release();
    // The waits still queued hold their own references.
    auto last = std::move(self_);
  }

  redisAsyncContext* context_;
  net::posix::stream_descriptor socket_;
  Direction read_;
  Direction write_;
  bool closed_ = false;
  std::shared_ptr<SocketEvents> self_;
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

}  // namespace

// The one connection to the server. Everything that touches hiredis runs on
// the strand: the commands, the socket's waits and hiredis's callbacks.
class RedisSpecStore::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(net::any_io_executor executor, std::string host, uint16_t port, int64_t db)
      : strand_(net::make_strand(executor)),
        host_(std::move(host)),
        port_(port),
        db_(db),
        address_(base::JoinHostPort(host_, port_)) {}

  ~Connection() {
    if (context_ != nullptr) {
      context_->data = nullptr;
      redisAsyncFree(context_);
    }
  }

  // Runs one command; throws SpecStoreUnavailable when it gets no answer
  // within `timeout` or an error answer.
  net::awaitable<Reply> Run(std::vector<std::string> args,
                            std::chrono::milliseconds timeout = kRedisCommandTimeout) {
    auto self = shared_from_this();
    co_return co_await net::co_spawn(strand_, self->RunOnStrand(std::move(args), timeout), net::use_awaitable);
  }

 private:
  net::awaitable<Reply> RunOnStrand(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    co_await Connected();
    if (context_ == nullptr) Unavailable(last_error_);
    std::shared_ptr<Pending> pending = co_await Execute(context_, args, timeout);
    if (!pending->error.empty()) Unavailable(Cause(pending->error));
    co_return std::move(pending->reply);
  }

  // Makes the connection when there is none. One attempt at a time: the
  // commands that arrive meanwhile wait for its outcome, so that none is sent
  // ahead of the database's selection.
  net::awaitable<void> Connected() {
    // Woken after one attempt, a command may find the next one under way:
    // its connection is set before its SELECT is answered.
    bool waited = false;
    while (auto attempt = attempt_) {
      co_await attempt->async_wait(net::as_tuple(net::use_awaitable));
      waited = true;
    }
    // Outside an attempt a connection is ready; after a failed one, the
    // command fails with it.
    if (context_ != nullptr || waited) co_return;
    attempt_ = std::make_shared<net::steady_timer>(strand_, net::steady_timer::time_point::max());
    try {
      co_await Connect();
    } catch (const std::exception& e) {
      metrics::CountStoreError("connect");
      last_error_ = Cause(e.what());
    }
    std::exchange(attempt_, nullptr)->cancel();
  }

  // Sends one command on `context` and waits for its answer, or for
  // `timeout`, which gives the connection up. The error, if any, is in the
  // result.
  net::awaitable<std::shared_ptr<Pending>> Execute(redisAsyncContext* context, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds timeout = kRedisCommandTimeout) {
    auto pending = std::make_shared<Pending>(strand_);
    pending->timer.expires_after(timeout);
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    auto* holder = new std::shared_ptr<Pending>(pending);
    if (redisAsyncCommandArgv(context, &OnReply, holder, static_cast<int>(argv.size()), argv.data(),
                              lengths.data()) != REDIS_OK) {
      delete holder;
      pending->error = "the connection is closing";
      co_return pending;
    }
    co_await pending->timer.async_wait(net::as_tuple(net::use_awaitable));
    if (!pending->done) {
      metrics::CountStoreError("timeout");
      pending->error = Format("no answer within %v s", std::chrono::duration<double>(timeout).count());
      Drop(context, pending->error);
    }
    co_return pending;
  }

  // Gives up a connection that hiredis still holds open.
  void Drop(redisAsyncContext* context, std::string_view why) {
    if (context_ != context) return;  // already lost: hiredis frees it itself
    Lost(context, why);
    context->data = nullptr;
    // Answers every command still waiting on it.
    redisAsyncFree(context);
  }

  net::awaitable<void> Connect() {
    std::string ip = host_;
    boost::system::error_code ec;
    net::ip::make_address(host_, ec);
    if (ec) {
      // hiredis would resolve a name with a blocking call.
      net::ip::tcp::resolver resolver(strand_);
      auto [resolve_error, results] = co_await resolver.async_resolve(
          host_, std::to_string(port_), net::as_tuple(net::use_awaitable));
      if (resolve_error || results.empty()) {
        metrics::CountStoreError("connect");
        last_error_ = Cause(Format("cannot resolve %v: %v", host_, resolve_error.message()));
        co_return;
      }
      ip = results.begin()->endpoint().address().to_string();
    }
    redisAsyncContext* context = redisAsyncConnect(ip.c_str(), port_);
    if (context == nullptr) {
      metrics::CountStoreError("connect");
      last_error_ = Cause("cannot allocate a connection");
      co_return;
    }
    if (context->err != 0) {
      metrics::CountStoreError("connect");
      last_error_ = Cause(context->errstr);
      redisAsyncFree(context);
      co_return;
    }
    context->data = this;
    SocketEvents::Attach(context, strand_);
    redisAsyncSetConnectCallback(context, &OnConnect);
    redisAsyncSetDisconnectCallback(context, &OnDisconnect);
    context_ = context;
    if (db_ == 0) co_return;
    // Answered before any other command is sent: commands pipelined behind a
    // refused SELECT would run in database 0.
    const std::vector<std::string> command{"SELECT", std::to_string(db_)};
    std::shared_ptr<Pending> select = co_await Execute(context, command);
    if (select->error.empty()) co_return;
    // A connection lost meanwhile has said why; a refusal is said here.
    Drop(context, Format("SELECT %v: %v", db_, select->error));
  }

  std::string Cause(std::string_view what) const { return Format("redis %v: %v", address_, what); }

  // The connection `context` is gone or going: the next command makes a new one.
  void Lost(const redisAsyncContext* context, std::string_view why) {
    if (context_ == context) context_ = nullptr;
    last_error_ = Cause(why);
    log::Warn(Format("Transfer spec store connection lost (%v)", last_error_));
  }

  static std::string ErrorText(const redisAsyncContext* context, std::string_view otherwise) {
    return context->err != 0 && context->errstr[0] != '\0' ? std::string(context->errstr) : std::string(otherwise);
  }

  static void OnConnect(const redisAsyncContext* context, int status) {
    auto* self = static_cast<Connection*>(context->data);
    if (self == nullptr) return;
    if (status != REDIS_OK) {
      metrics::CountStoreError("connect");
      self->Lost(context, ErrorText(context, "cannot connect"));
    } else {
      log::Info(Format("Transfer spec store connected (redis %v)", self->address_));
    }
  }

  static void OnDisconnect(const redisAsyncContext* context, int status) {
    // Not called for a connection given up here (Drop): its cause is counted
    // already.
    auto* self = static_cast<Connection*>(context->data);
    if (self == nullptr) return;
    metrics::CountStoreError("lost");
    self->Lost(context, status == REDIS_OK ? std::string("connection closed")
                                           : ErrorText(context, "connection closed"));
  }

  static void OnReply(redisAsyncContext* context, void* reply, void* privdata) {
    std::unique_ptr<std::shared_ptr<Pending>> holder(static_cast<std::shared_ptr<Pending>*>(privdata));
    Pending& pending = **holder;
    pending.done = true;
    auto* answer = static_cast<redisReply*>(reply);
    if (answer == nullptr) {
      if (pending.error.empty()) pending.error = ErrorText(context, "connection closed");
    } else if (answer->type == REDIS_REPLY_ERROR) {
      pending.error = std::string(answer->str, answer->len);
      if (IsAuthError(pending.error)) {
        metrics::CountStoreError("auth");
      } else {
        metrics::CountStoreError("reply");
      }
    } else {
      pending.reply.type = answer->type;
      if (answer->str != nullptr) pending.reply.text.assign(answer->str, answer->len);
      pending.reply.integer = answer->integer;
    }
    pending.timer.cancel();
  }

  Strand strand_;
  const std::string host_;
  const uint16_t port_;
  const int64_t db_;
  const std::string address_;
  redisAsyncContext* context_ = nullptr;
  // The connection attempt in progress; cancelled when it has its outcome.
  std::shared_ptr<net::steady_timer> attempt_;
  std::string last_error_;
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

RedisSpecStore::RedisSpecStore(net::any_io_executor executor, std::string host, uint16_t port, int64_t db,
                               std::chrono::seconds expiry)
    : connection_(std::make_shared<Connection>(executor, std::move(host), port, db)),
      probe_(std::make_shared<Probe>(executor, connection_)),
      expiry_(expiry) {}

RedisSpecStore::~RedisSpecStore() = default;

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
