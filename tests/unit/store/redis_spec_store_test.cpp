// The Redis store's handling of what a server answers, against a scripted
// server on loopback: error answers, nil, answers of the wrong type, answers
// split over many reads or sent together, answers that cannot be parsed and
// answers to no command.
#include "store/redis_spec_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "support/log_capture.h"
#include "support/run_to_end.h"
#include "transfer/transfer_service.h"
#include "transfer/transfer_spec.h"

namespace gw::store {
namespace {

namespace net = boost::asio;
using Command = std::vector<std::string>;
using testing::RunToEnd;

// What the scripted server sends back for one command; kHangUp closes the
// connection instead.
inline const std::string kHangUp = "<hang up>";

// A server speaking the protocol's framing on 127.0.0.1 from a thread of its
// own, one connection at a time. It answers each command with what
// `answer` returns, either in one write or (split) one byte per write, and
// with `batch` > 1 holds the answers back until that many commands came, to
// send them together.
class ScriptedRedis {
 public:
  using Answer = std::function<std::string(const Command&)>;

  explicit ScriptedRedis(Answer answer, bool split = false, std::size_t batch = 1)
      : answer_(std::move(answer)), split_(split), batch_(batch) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedRedis() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  config::RedisAddress Address() const {
    config::RedisAddress address;
    address.servers.push_back({"127.0.0.1", port_});
    return address;
  }
  std::vector<Command> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  int connections() const { return connections_; }
  // Connections the store closed.
  int closed_by_peer() const { return closed_by_peer_; }

 private:
  // Waits up to 20 ms for `fd` to be readable; false when it is not (yet).
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }

  void Serve() {
    while (!stop_) {
      if (!Readable(listener_)) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Converse(fd);
      ::close(fd);
    }
  }

  // Reads commands and answers them until the peer or the script hangs up.
  void Converse(int fd) {
    std::string in;
    std::string held;
    std::size_t held_count = 0;
    while (!stop_) {
      if (!Readable(fd)) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        ++closed_by_peer_;
        return;
      }
      in.append(buffer, static_cast<std::size_t>(n));
      while (std::optional<Command> command = Parse(in)) {
        {
          std::lock_guard lock(mutex_);
          commands_.push_back(*command);
        }
        const std::string answer = answer_(*command);
        if (answer == kHangUp) return;
        held += answer;
        if (++held_count < batch_) continue;
        Send(fd, std::exchange(held, {}));
        held_count = 0;
      }
    }
  }

  void Send(int fd, const std::string& bytes) {
    if (!split_) {
      (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      return;
    }
    for (char c : bytes) {
      (void)::send(fd, &c, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }

  // One command (an array of bulk strings) off the front of `in`, or
  // nothing while it is incomplete.
  static std::optional<Command> Parse(std::string& in) {
    std::size_t at = 0;
    auto number = [&](char kind) -> std::optional<std::size_t> {
      if (at >= in.size() || in[at] != kind) return std::nullopt;
      const std::size_t end = in.find("\r\n", at);
      if (end == std::string::npos) return std::nullopt;
      std::size_t value = 0;
      std::from_chars(in.data() + at + 1, in.data() + end, value);
      at = end + 2;
      return value;
    };
    const std::optional<std::size_t> count = number('*');
    if (!count) return std::nullopt;
    Command command;
    for (std::size_t i = 0; i < *count; ++i) {
      const std::optional<std::size_t> length = number('$');
      if (!length || in.size() < at + *length + 2) return std::nullopt;
      command.push_back(in.substr(at, *length));
      at += *length + 2;
    }
    in.erase(0, at);
    return command;
  }

  Answer answer_;
  const bool split_;
  const std::size_t batch_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_by_peer_{0};
  mutable std::mutex mutex_;
  std::vector<Command> commands_;
};

std::string Bulk(const std::string& text) { return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n"; }

transfer::TransferSpec SampleSpec() {
  transfer::TransferSpec spec;
  spec.ID = "2b0c6f8e-0d7e-4c55-9b1e-3f1f0c1d2e3f";
  spec.RemoteHost = "node.example";
  spec.RemoteUser = "u";
  spec.Direction = "send";
  spec.Path = {{"/big.bin", "", 123456789}};
  return spec;
}

// The error counter of one cause, as the admin listener would show it.
double StoreErrors(std::string_view cause) {
  const std::string name = "httpgateway_spec_store_errors_total{cause=\"" + std::string(cause) + "\"} ";
  std::istringstream lines(metrics::Render({}));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name)) return std::stod(line.substr(name.size()));
  }
  ADD_FAILURE() << "no sample " << name;
  return -1;
}

// The store's cause of a refusal, or "" when `op` did not throw one.
template <typename T>
std::string CauseOf(net::io_context& io, net::awaitable<T> op) {
  try {
    RunToEnd(io, std::move(op));
  } catch (const transfer::SpecStoreUnavailable& e) {
    return e.Cause();
  }
  return "";
}

class RedisSpecStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<RedisSpecStore> Store(const ScriptedRedis& server) {
    return std::make_unique<RedisSpecStore>(io_.get_executor(), server.Address(), "", std::chrono::seconds(60));
  }
  testing::LogCapture log_;
  net::io_context io_;
};

// GET: the spec's JSON, whole or in pieces of one byte; nil and an answer of
// another type find nothing; an error answer refuses with the server's words.
TEST_F(RedisSpecStoreTest, FindReadsEachKindOfAnswer) {
  const std::string json = transfer::ToJson(SampleSpec());
  struct Case {
    const char* name;
    std::string answer;
    bool split;
    std::optional<std::string> found;  // the spec's JSON found
    std::string cause;                 // or the refusal's cause
  };
  const Case cases[] = {
      {"spec", Bulk(json), false, json, ""},
      {"spec split over reads", Bulk(json), true, json, ""},
      {"nil", "$-1\r\n", false, std::nullopt, ""},
      {"nil split", "$-1\r\n", true, std::nullopt, ""},
      {"integer", ":1\r\n", false, std::nullopt, ""},
      {"array", "*1\r\n$2\r\nab\r\n", false, std::nullopt, ""},
      {"error", "-ERR out of luck\r\n", false, std::nullopt, "ERR out of luck"},
      {"error split", "-ERR out of luck\r\n", true, std::nullopt, "ERR out of luck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRedis server([&](const Command&) { return c.answer; }, c.split);
    auto store = Store(server);
    if (!c.cause.empty()) {
      EXPECT_NE(CauseOf(io_, store->Find("abc")).find(c.cause), std::string::npos);
      continue;
    }
    const std::optional<transfer::TransferSpec> found = RunToEnd(io_, store->Find("abc"));
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      EXPECT_EQ(transfer::ToJson(*found), *c.found);
    }
    EXPECT_EQ(server.commands(), (std::vector<Command>{{"GET", std::string(kRedisKeyPrefix) + "abc"}}));
  }
}

// SET: only the status OK stores the spec; anything else refuses it and
// counts as an unexpected answer.
TEST_F(RedisSpecStoreTest, SubmitWantsTheStatusOk) {
  {
    ScriptedRedis server([](const Command&) { return std::string("+OK\r\n"); }, true);
    auto store = Store(server);
    const std::string id = RunToEnd(io_, store->Submit(SampleSpec()));
    ASSERT_EQ(id.size(), 36u);
    ASSERT_EQ(server.commands().size(), 1u);
    const Command set = server.commands()[0];
    ASSERT_EQ(set.size(), 5u);
    EXPECT_EQ(set[0], "SET");
    EXPECT_EQ(set[1], std::string(kRedisKeyPrefix) + id);
    EXPECT_EQ(transfer::TransferSpecFromJson(set[2]).ID, id);
    EXPECT_EQ(set[3], "EX");
    EXPECT_EQ(set[4], "60");
  }
  const struct {
    const char* answer;
    const char* cause;
  } refused[] = {
      {"-OOM command not allowed\r\n", "OOM command not allowed"},
      {"+QUEUED\r\n", "SET answered QUEUED"},
      {"$2\r\nOK\r\n", "SET answered OK"},  // a string, not the status
      {":1\r\n", "SET answered"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.answer);
    ScriptedRedis server([&](const Command&) { return std::string(c.answer); });
    auto store = Store(server);
    const double before = StoreErrors("reply");
    EXPECT_NE(CauseOf(io_, store->Submit(SampleSpec())).find(c.cause), std::string::npos);
    EXPECT_EQ(StoreErrors("reply"), before + 1);
  }
}

// Take: Redis's clock first, then the script with a deadline in that clock
// (microseconds, the command's time less the margin ahead); the script's
// answers: the spec taken, nil for none, LATE for too late. A clock that is
// no number refuses before anything is taken.
TEST_F(RedisSpecStoreTest, TakeReadsTheClockThenTheScriptsAnswer) {
  constexpr int64_t kNow = 1'700'000'000'000'000;
  const struct {
    const char* name;
    std::string clock;
    std::string taken;
    std::optional<bool> result;
    std::string cause;
  } cases[] = {
      {"taken", ":" + std::to_string(kNow) + "\r\n", Bulk("{}"), true, ""},
      {"none", ":" + std::to_string(kNow) + "\r\n", "$-1\r\n", false, ""},
      {"late", ":" + std::to_string(kNow) + "\r\n", "+LATE\r\n", std::nullopt, "after its deadline"},
      {"clock no number", Bulk("1700000000"), "", std::nullopt, "clock answered no number"},
      {"clock refused", "-NOSCRIPT no scripts\r\n", "", std::nullopt, "NOSCRIPT no scripts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRedis server([&](const Command& command) {
      return command.size() > 3 && command[3] == std::string(kRedisKeyPrefix) + "abc" ? c.taken : c.clock;
    });
    auto store = Store(server);
    if (c.result) {
      EXPECT_EQ(RunToEnd(io_, store->Take("abc")), *c.result);
    } else {
      EXPECT_NE(CauseOf(io_, store->Take("abc")).find(c.cause), std::string::npos);
    }
    const std::vector<Command> sent = server.commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0][0], "EVAL");
    EXPECT_EQ(sent[0].back(), "0");  // no keys: the clock only
    if (c.taken.empty()) {
      EXPECT_EQ(sent.size(), 1u);  // nothing taken
      continue;
    }
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[1].size(), 5u);
    EXPECT_EQ(sent[1][2], "1");
    const int64_t deadline = std::stoll(sent[1][4]);
    const auto ahead = std::chrono::microseconds(deadline - kNow);
    EXPECT_GT(ahead, kRedisCommandTimeout - kRedisTakeMargin - std::chrono::seconds(1));
    EXPECT_LE(ahead, kRedisCommandTimeout - kRedisTakeMargin);
  }
}

// Answers to commands in flight together, arriving in one read, go to their
// commands in the order the commands were sent.
TEST_F(RedisSpecStoreTest, AnswersSentTogetherReachTheirOwnCommands) {
  ScriptedRedis server(
      [](const Command& command) {
        return command[1].ends_with("one") ? std::string("$-1\r\n") : Bulk(transfer::ToJson(SampleSpec()));
      },
      false, 2);
  auto store = Store(server);
  auto one = net::co_spawn(io_, store->Find("one"), net::use_future);
  auto two = net::co_spawn(io_, store->Find("two"), net::use_future);
  io_.restart();
  while (two.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
         one.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io_.run_one();
  }
  EXPECT_FALSE(one.get().has_value());
  const std::optional<transfer::TransferSpec> found = two.get();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(transfer::ToJson(*found), transfer::ToJson(SampleSpec()));
  EXPECT_EQ(server.connections(), 1);
}

// An answer that does not parse, one more answer than commands, and a
// server that hangs up each end the connection: the command waiting fails
// (or, its answer read first, succeeds) and the next one connects anew.
TEST_F(RedisSpecStoreTest, ABrokenConversationEndsTheConnection) {
  const struct {
    const char* name;
    std::string first;
    std::string cause;  // of the first command, "" for its success
  } cases[] = {
      {"unparsable", "!!!\r\n", "unreadable answer"},
      {"bulk length no number", "$x\r\n", "unreadable answer"},
      {"answer to no command", "$-1\r\n+EXTRA\r\n", ""},
      {"hang-up", kHangUp, "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> answered{0};
    ScriptedRedis server([&](const Command&) { return answered++ == 0 ? c.first : std::string("$-1\r\n"); });
    auto store = Store(server);
    if (c.cause.empty()) {
      // The extra answer, read with the first, closes the connection.
      EXPECT_FALSE(RunToEnd(io_, store->Find("abc")).has_value());
    } else {
      EXPECT_NE(CauseOf(io_, store->Find("abc")).find(c.cause), std::string::npos);
    }
    EXPECT_FALSE(RunToEnd(io_, store->Find("abc")).has_value());
    EXPECT_EQ(server.connections(), 2);
  }
}

// A store given up while connected closes its connection when the loop
// next runs (and nothing of it is touched after).
TEST_F(RedisSpecStoreTest, AStoreGoneClosesItsConnection) {
  ScriptedRedis server([](const Command&) { return std::string("$-1\r\n"); });
  auto store = Store(server);
  EXPECT_FALSE(RunToEnd(io_, store->Find("abc")).has_value());
  store.reset();
  io_.restart();
  while (server.closed_by_peer() == 0 && io_.run_one_for(std::chrono::seconds(5))) {
  }
  for (int i = 0; i < 100 && server.closed_by_peer() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.closed_by_peer(), 1);
}

// DBSIZE for the operators' probes: a number is the count, anything else
// none, and the store is not ready.
TEST_F(RedisSpecStoreTest, SizeIsTheNumberDbsizeAnswers) {
  const struct {
    const char* answer;
    std::optional<int64_t> size;
  } cases[] = {
      {":42\r\n", 42},
      {":0\r\n", 0},
      {"-LOADING Redis is loading the dataset in memory\r\n", std::nullopt},
      {"$2\r\n42\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedRedis server([&](const Command&) { return std::string(c.answer); }, true);
    auto store = Store(server);
    EXPECT_EQ(RunToEnd(io_, store->Size()), c.size);
    EXPECT_EQ(server.commands().front(), Command{"DBSIZE"});
  }
}

// The credentials go first on a connection and their refusal is counted as
// such; the command behind them is not sent.
TEST_F(RedisSpecStoreTest, RefusedCredentialsRefuseTheCommand) {
  ScriptedRedis server([](const Command& command) {
    return command[0] == "AUTH" ? std::string("-WRONGPASS invalid username-password pair\r\n")
                                : std::string("$-1\r\n");
  });
  config::RedisAddress address = server.Address();
  address.auth = true;
  address.user = "gw";
  address.password = "secret";
  RedisSpecStore store(io_.get_executor(), address, "", std::chrono::seconds(60));
  const double before = StoreErrors("auth");
  EXPECT_NE(CauseOf(io_, store.Find("abc")).find("AUTH: WRONGPASS"), std::string::npos);
  EXPECT_EQ(StoreErrors("auth"), before + 1);
  EXPECT_EQ(server.commands(), (std::vector<Command>{{"AUTH", "gw", "secret"}}));
}

}  // namespace
}  // namespace gw::store
