/*
 * Runs the listener and its connections as coroutines. Serve binds the port, derives the
 * connection bound from the descriptor limit and spawns acceptLoop, which takes a place in the
 * shared ConnectionCount for each connection it admits and spawns serveConnection on a strand.
 * From there handleConnection runs readLines, which feeds the bytes to a LineReader and passes
 * whole lines to HandleLine. Errors travel upward as exceptions until handleConnection logs them
 * and closes the socket, so one bad connection leaves the accept loop running. All connections
 * share one budget for unfinished lines.
 */
#include "wisp/wisp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/text.h"
#include "base/trim_space.h"
#include "log/logger.h"
#include "sockets/accept_backoff.h"
#include "transfer/json.h"
#include "transfer/service_error.h"
#include "wire/line_reader.h"

namespace gw::wisp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* kReadOperation = "Reading stream from wisp management port";
constexpr const char* kPanic = "Caught Runtime Panic Exception. Exiting WISP transfer. Error message (%v) ";
// Each connection holds a buffer of this size in its coroutine for as long as it runs: at the
// highest bound, 4096 connections, that is 16 MiB together.
constexpr size_t kReadBuffer = 4096;
constexpr int kAliveTimeoutMs = 2000;
constexpr std::size_t kFewestConnections = 16;
constexpr std::size_t kMostConnections = 4096;

// Never destroyed: connections still running on other threads while the
// process exits give their bytes back to it.
LineBudget& UnfinishedLines() {
  static auto* budget = new LineBudget(kUnfinishedLineBudget);
  return *budget;
}

// The open connections of one server, against its bound.
class ConnectionCount {
 public:
  explicit ConnectionCount(std::size_t max) : max_(max) {}
  // Takes a place if one is free. Connections close on other threads meanwhile, so a plain test
  // and increment could lose a change: if open was read as 10 and one closes, the exchange fails,
  // reloads 9 into `open`, and the bound is tested again before 10 is stored.
  bool TryOpen() {
    std::size_t open = open_.load();
    do {
      if (open >= max_) return false;
    } while (!open_.compare_exchange_weak(open, open + 1));
    return true;
  }
  // Must be called once for each TryOpen that returned true. The count is unsigned, so one call
  // too many at zero would wrap it to a huge value and every later TryOpen would refuse.
  void Close() { open_.fetch_sub(1); }
  std::size_t Max() const { return max_; }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> open_{0};
};

// The end of a spawned task: whatever escaped it is logged here rather than
// thrown into the event loop.
void LogEscaped(std::exception_ptr failure) {
  // A null pointer is how co_spawn reports a coroutine that returned normally.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::Error(Format(kPanic, e.what()));
  } catch (...) {
    log::Error(Format(kPanic, "unknown exception"));
  }
}

// The transfer id of a user-string line; throws ServiceError when the rest
// of the line is not a JSON object of string members (or null).
std::string TransferIdOf(std::string_view line) {
  constexpr std::string_view kPrefix = "UserStr:";
  // The prefix is optional: a bare JSON object is read the same way. From
  // "UserStr:{"transferID":"a1"}" and its line break, the object alone remains after trimming and
  // the result is a1.
  if (line.starts_with(kPrefix)) line.remove_prefix(kPrefix.size());
  line = base::TrimSpace(line);
  std::string failure;
  std::string id;
  try {
    const boost::json::value value = json::Parse(line);
    if (const auto* object = value.if_object()) {
      // Every member is checked before the id is looked up, so a number in an unrelated member
      // rejects the whole line even when transferID itself is fine.
      for (const auto& member : *object) {
        if (!member.value().is_string() && !member.value().is_null()) {
          failure = "member \"" + std::string(member.key()) + "\" is not a string";
          break;
        }
      }
      if (failure.empty()) {
        if (const auto* found = object->if_contains("transferID"); found && found->is_string()) {
          id = std::string(found->get_string());
        }
      }
    } else if (!value.is_null()) {
      failure = "user string is not a JSON object";
    }
  } catch (const std::exception& e) {
    // Parse errors join the shape errors in `failure`, so both leave through the single log and
    // throw below.
    failure = e.what();
  }
  if (failure.empty()) return id;
  log::Error(Format("Internal Error in mapping/unmarshalling (%v) wisp message, error message %v", "UserStr", failure));
  throw transfer::ServiceError(
      Format("Internal Error in mapping/unmarshalling (%v) wisp message, error message %v", "UserStr", failure),
      kReadOperation)
      .HTTPStatusCode(500);
}

// Handles one complete line (its "\n" included); `identified` turns true
// with the first valid user-string line.
void HandleLine(const std::string& line, std::string& transfer_id, bool& identified, bool debug_enabled) {
  if (line.find("UserStr") != std::string::npos) {
    // Assigned before `identified` is set: a line that fails to parse throws here and the
    // connection never counts as identified. A later user-string line replaces the id.
    transfer_id = TransferIdOf(line);
    identified = true;
  }
  if (debug_enabled) {
    log::With("transferID", transfer_id).Info("WISP Message Received:" + line);
  }
}

asio::awaitable<void> readLines(tcp::socket& socket, bool debug_enabled) {
  using namespace asio::experimental::awaitable_operators;
  std::array<char, kReadBuffer> buf;
  LineReader reader(UnfinishedLines(), kMaxManagementLine);
  std::string transfer_id;
  bool identified = false;
  // Armed once, outside the loop, so a client that sends a few bytes at a time does not gain more
  // time with each read.
  asio::steady_timer deadline(co_await asio::this_coro::executor, kUserStringTimeout);
  // Captures the locals by reference; they live in the coroutine's frame and so survive its
  // suspensions. Feed may set `identified` through it, which changes how the next pass reads.
  const auto on_line = [&](const std::string& line) { HandleLine(line, transfer_id, identified, debug_enabled); };
  for (;;) {
    boost::system::error_code ec;
    size_t n = 0;
    if (identified) {
      std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    } else {
      // Whichever finishes first decides, and the other operation is cancelled. as_tuple turns
      // errors into values, so a failed read also counts as finished rather than leaving the wait
      // to run on to the deadline.
      auto first = co_await (socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (first.index() == 1) {
        log::Warn(Format("Closing a connection to the wisp management port that sent no user string within %v "
                         "seconds",
                         kUserStringTimeout.count()));
        co_return;
      }
      std::tie(ec, n) = std::get<0>(first);
    }
    // Bytes are fed before `ec` is examined, so lines completed by this read are handled even if
    // the connection is ending.
    switch (reader.Feed(std::string_view(buf.data(), n), on_line)) {
      case LineReader::Status::kOk: break;
      case LineReader::Status::kLineTooLong:
        log::With("transferID", transfer_id)
            .Error(Format("Closing a connection to the wisp management port: its line passed %v bytes",
                          kMaxManagementLine));
        co_return;
      case LineReader::Status::kOverBudget:
        log::With("transferID", transfer_id)
            .Error(Format("Closing a connection to the wisp management port: the unfinished lines of all its "
                          "connections reached %v bytes",
                          kUnfinishedLineBudget));
        co_return;
    }
    if (ec == asio::error::eof) co_return;  // an unterminated fragment is dropped
    if (ec) {
      log::Error(Format("Internal Error in reading data from wisp management port, error message %v", ec.message()));
      throw transfer::ServiceError(
          Format("Internal Error in reading data from vexa management port, Error message %v", ec.message()),
          kReadOperation)
          .HTTPStatusCode(500);
    }
  }
}

// One admitted connection: its place under the bound is given back however
// it ends.
asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<ConnectionCount> count,
                                      bool debug_enabled) {
  // The destructor gives the place back on a normal end and on an exception alike, after
  // handleConnection has closed the socket. `count` is a parameter, so it outlives this reference
  // to it.
  struct Place {
    ConnectionCount& count;
    ~Place() { count.Close(); }
  } place{*count};
  co_await handleConnection(std::move(socket), debug_enabled);
}

// A connection was accepted: a shortage of descriptors, if one was on, is over.
void EndShortage(sockets::AcceptBackoff& backoff) {
  if (auto episode = backoff.Reset()) {
    log::Info(sockets::BackoffEndedText("the WISP transfer management server", *episode));
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<ConnectionCount> count,
                                 bool debug_enabled) {
  sockets::AcceptBackoff backoff;
  bool refusing = false;  // the bound was met; logged once until a connection is admitted again
  for (;;) {
    // co_await is not allowed inside a catch handler, so failures are only noted in these two
    // variables and the waiting is done after the try block.
    boost::system::error_code failure;
    bool pause = false;
    try {
      // A strand per connection keeps its handlers from running at the same time when several
      // threads run the executor, which the parallel read and timer in readLines rely on.
      tcp::socket socket(asio::make_strand(acceptor->get_executor()));
      auto [ec] = co_await acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor ends the loop; without this test the aborted accept would be retried
      // as a failure.
      if (!acceptor->is_open()) co_return;
      if (ec) {
        failure = ec;
      } else if (!count->TryOpen()) {
        // Even a connection about to be refused was accepted, so descriptors are available again.
        EndShortage(backoff);
        if (!refusing) {
          log::Warn(Format("Closing new connections to the wisp management port: %v are open, the most served at once",
                           count->Max()));
        }
        refusing = true;
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        EndShortage(backoff);
        refusing = false;
        // Fetched beforehand because the arguments of one call are evaluated in no fixed order,
        // and the socket is moved away in another of them.
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, serveConnection(std::move(socket), count, debug_enabled), LogEscaped);
      }
    } catch (const std::exception& e) {
      log::Error(Format(kPanic, e.what()));
      pause = true;
    }
    if (failure) {
      // A shortage of descriptors is logged once, as it begins; other
      // failures concern one connection and are logged each time.
      const bool shortage = sockets::ResourceShortage(failure.value());
      const auto wait = backoff.Next(shortage);
      if (!shortage || backoff.began()) {
        log::Error(Format("Error in accepting connections on the WISP transfer management server, error message (%v)",
                          failure.message()));
      }
      asio::steady_timer timer(acceptor->get_executor(), wait);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } else if (pause) {
      // Pausing after an exception too keeps one that recurs on every pass from becoming a busy
      // loop.
      asio::steady_timer timer(acceptor->get_executor(), backoff.Next());
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace

asio::awaitable<void> handleConnection(tcp::socket socket, bool debug_enabled) {
  // Collects the reason from whichever handler ran, so that logging and closing happen in one
  // place for every outcome. It stays empty when readLines simply returned, as it does after a
  // timeout or an overlong line, which it has logged itself.
  std::string failure;
  try {
    co_await readLines(socket, debug_enabled);
  } catch (const transfer::ServiceError& e) {
    failure = e.Error();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) log::Error(Format(kPanic, failure));
  boost::system::error_code ignored;
  socket.close(ignored);
}

std::size_t MaxConnectionsFor(uint64_t descriptors) {
  if (descriptors == RLIM_INFINITY) return kMostConnections;
  // With 1024 descriptors this gives 341; with 30 the third is 10 and is raised to 16; with 20000
  // it is 6666 and is cut to 4096.
  return std::clamp<uint64_t>(descriptors / 3, kFewestConnections, kMostConnections);
}

void WispServer::Serve(const asio::any_io_executor& executor) {
  log::Info("Launching WISP Transfer Management Server");
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  try {
    // make_address takes numeric addresses only and does not resolve names. Its exception, like
    // that of stoul for a port that is not a number, becomes the FatalError below.
    const tcp::endpoint endpoint(asio::ip::make_address(Host), static_cast<uint16_t>(std::stoul(Port)));
    acceptor->open(endpoint.protocol());
    // Has to come between open and bind: the option needs an open socket and takes effect when the
    // address is bound.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
    ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
    // Read back from the socket because with port "0" the system has just picked the number.
    listening_port_ = acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    throw log::FatalError(
        Format("Error in initializing wisp transfer management server. Wisp Sever (%v). Error Message (%v)",
               base::JoinHostPort(Host, Port), e.what()));
  }
  // Zeroed first, so if getrlimit fails the limit counts as 0 and the bound becomes the minimum of
  // 16.
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  max_connections_ = MaxConnectionsFor(descriptors.rlim_cur);
  log::Info(Format("WISP Transfer Management Server listening on %v, serving at most %v connections at once",
                   base::JoinHostPort(Host, std::to_string(listening_port_)), max_connections_));
  // Returns without waiting for the loop, which runs once `executor` is being run. The loop
  // receives copies and shared pointers, nothing of this object, so changing DebugEnabled
  // afterwards has no effect on it.
  asio::co_spawn(executor,
                 acceptLoop(std::move(acceptor), std::make_shared<ConnectionCount>(max_connections_), DebugEnabled),
                 LogEscaped);
}

std::optional<std::string> WispServer::IsServerAlive() const {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(Host, ec);
  if (ec) return ec.message();
  const tcp::endpoint endpoint(address, static_cast<uint16_t>(std::atoi(Port.c_str())));
  // Non-blocking, so that connect returns at once and the poll below can bound the wait.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  std::optional<std::string> failure;
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    // EINPROGRESS only means the handshake is still under way. The socket turns writable when it
    // ends, in success or in failure, so the outcome has to be fetched with SO_ERROR; a poll
    // result of 0 means the two seconds ran out.
    if (errno != EINPROGRESS) {
      failure = std::strerror(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kAliveTimeoutMs);
      int err = 0;
      socklen_t len = sizeof err;
      if (ready == 0) {
        failure = "connection timed out";
      } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        failure = std::strerror(errno);
      } else if (err != 0) {
        failure = std::strerror(err);
      }
    }
  }
  ::close(fd);
  // When the listener admits this probe, readLines sees the stream end before any line and returns
  // without logging.
  return failure;
}

std::string TransferIdOfUserString(std::string_view line) { return TransferIdOf(line); }

}  // namespace gw::wisp
