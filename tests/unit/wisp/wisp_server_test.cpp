/*
 * Checks the WISP management port from three sides: how one connection's lines are read, labelled
 * and logged, how the server starts, listens and reports failure, and how the registry maps
 * transfer ids to queues. The connection tests push bytes through a real loopback socket into
 * handleConnection and then compare the captured log, flattened by Lines, with the expected text.
 * The server tests step the same io_context by hand, because a listening server goes on accepting.
 * The registry test needs no sockets and adds threads of its own.
 */
#include "wisp/wisp_server.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "../config/test_support.h"
#include "log/logger.h"
#include "wisp/wisp_manager.h"

namespace gw::wisp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using config::testing::LogCapture;

// Format fills the single %v; the trailing space is part of the expected message.
constexpr const char* kPanic = "Caught Runtime Panic Exception. Exiting WISP transfer. Error message (%v) ";

// "level|transferID|message" for every entry.
std::vector<std::string> Lines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    // "-" means the entry has no transferID field at all, while an empty id, as in "info||text",
    // means the field is there but blank. The expected lines rely on that difference.
    std::string id = "-";
    for (const auto& f : e.fields) {
      if (f.key == "transferID") id = f.value;
    }
    out.push_back(std::string(log::LevelName(e.level)) + "|" + id + "|" + e.message);
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so io_ starts fresh there, but the cases looped
// over inside one test share it.
class WispTest : public ::testing::Test {
 protected:
  // Feeds `data` to handleConnection over a real loopback connection, closes
  // the client side and runs the handler to its end.
  void Feed(const std::string& data) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_);
    // The kernel completes the handshake from the listen backlog, so a blocking connect can come
    // before accept on the same thread.
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    asio::co_spawn(io_, handleConnection(std::move(server), debug_), asio::detached);
    // A writer thread: the data may exceed what the socket buffers hold.
    std::thread writer([&] {
      // The handler may stop reading early, as with an overlong line, and the write can then fail.
      // The error code absorbs that; an exception leaving the thread function would end the
      // process.
      boost::system::error_code ec;
      asio::write(client, asio::buffer(data), ec);
      // Ending the send side gives the handler its end of input, without which a connection that
      // sent only good lines would keep io_.run() waiting.
      client.shutdown(tcp::socket::shutdown_send, ec);
    });
    // A finished run() leaves the context stopped, and without restart() the next Feed of the same
    // test would return from run() at once, with its handler never started.
    io_.restart();
    io_.run();  // returns once the handler has ended
    // The thread borrows client and data by reference, so it has to end before Feed returns.
    writer.join();
  }

  asio::io_context io_;
  // vexaconfig.debug_enabled for Feed.
  bool debug_ = false;
};

TEST_F(WispTest, LinesAreLabelledByTheUserStringAndLoggedOnlyInDebugMode) {
  const std::string id_line = R"(UserStr:{"transferID":"t-1","other":"x"})"
                              "\n";
  // The length limit counts the newline: kMaxManagementLine - 1 letters plus "\n" are still logged
  // whole. The 3 MiB line is past it, so neither that line nor "next" after it is logged.
  struct Case {
    const char* name;
    bool debug;
    std::string data;
    std::vector<std::string> logged;
  } cases[] = {
      {"labelled from the user-string line on", true, "before\n" + id_line + "Type: STATS\r\n",
       {"info||WISP Message Received:before\n", "info|t-1|WISP Message Received:" + id_line,
        "info|t-1|WISP Message Received:Type: STATS\r\n"}},
      {"a later user string without the id clears the label", true,
       id_line + "UserStr: {\"x\":\"y\"} \n" + "UserStr:null\nz\n",
       {"info|t-1|WISP Message Received:" + id_line, "info||WISP Message Received:UserStr: {\"x\":\"y\"} \n",
        "info||WISP Message Received:UserStr:null\n", "info||WISP Message Received:z\n"}},
      {"a null transfer id is empty", true, "UserStr:{\"transferID\":null}\n",
       {"info||WISP Message Received:UserStr:{\"transferID\":null}\n"}},
      {"debug off leaves no trace", false, id_line + "Type: DONE\n", {}},
      {"an unterminated last line is dropped", true, id_line + "partial",
       {"info|t-1|WISP Message Received:" + id_line}},
      {"a line longer than the read buffer is read whole", true, std::string(10000, 'a') + "\nnext\n",
       {"info||WISP Message Received:" + std::string(10000, 'a') + "\n", "info||WISP Message Received:next\n"}},
      {"a line of the longest length is read whole", true, id_line + std::string(kMaxManagementLine - 1, 'b') + "\n",
       {"info|t-1|WISP Message Received:" + id_line,
        "info|t-1|WISP Message Received:" + std::string(kMaxManagementLine - 1, 'b') + "\n"}},
      {"a longer line ends the connection", true, id_line + std::string(3 << 20, 'a') + "\nnext\n",
       {"info|t-1|WISP Message Received:" + id_line,
        "error|t-1|Closing a connection to the wisp management port: its line passed 65536 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    debug_ = c.debug;
    LogCapture log;
    Feed(c.data);
    // Comparing whole vectors checks the order too, and that no extra entry was logged.
    EXPECT_EQ(Lines(log), c.logged);
  }
}

TEST_F(WispTest, AnUnreadableUserStringEndsTheConnection) {
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"not at the start", "note UserStr:{\"transferID\":\"t\"}\n"},
      {"numeric member", "UserStr:{\"transferID\":\"t\",\"n\":1}\n"},
      {"not an object", "UserStr:[\"t\"]\n"},
      {"broken JSON", "UserStr:{\"transferID\":\n"},
  };
  debug_ = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The extra line would add a third entry if reading went on after the failure.
    Feed(c.line + "after\n");
    const auto lines = Lines(log);
    ASSERT_EQ(lines.size(), 2u) << log.Dump();  // nothing after the failure is read
    const std::string mapping = "error|-|Internal Error in mapping/unmarshalling (UserStr) wisp message, error message ";
    EXPECT_EQ(lines[0].substr(0, mapping.size()), mapping);
    // The parser's own wording is not fixed here. It is cut from the first entry and must reappear
    // inside the panic text of the second.
    const std::string failure = lines[0].substr(mapping.size());
    EXPECT_EQ(lines[1], "error|-|" + Format(kPanic, "Error occured in service implementation. Operation : Reading "
                                                    "stream from wisp management port, Error Code : 4, Parameters "
                                                    "map[], Embedded Error Message Internal Error in "
                                                    "mapping/unmarshalling (UserStr) wisp message, error message " +
                                                        failure));
  }
}

TEST_F(WispTest, TheServerListensAndAFailedConnectionLeavesTheOthersServed) {
  LogCapture log;
  WispServer server("127.0.0.1", "0");
  server.DebugEnabled = true;
  server.Serve(io_.get_executor());
  ASSERT_NE(server.ListeningPort(), 0);
  // The server was asked for port "0", meaning any free one, so the number really bound is copied
  // into Port before IsServerAlive is called. An empty optional from it means alive.
  server.Port = std::to_string(server.ListeningPort());
  EXPECT_EQ(server.IsServerAlive(), std::nullopt);

  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.ListeningPort());
  tcp::socket good(io_), bad(io_);
  good.connect(endpoint);
  bad.connect(endpoint);
  asio::write(good, asio::buffer(std::string("UserStr:{\"transferID\":\"g\"}\n")));
  asio::write(bad, asio::buffer(std::string("UserStr:{\"transferID\":5}\n")));
  // Counts the log lines so far that begin with the prefix; each call flattens the log again, so
  // it sees entries added by the latest run_one().
  auto count = [&](const std::string& prefix) {
    int n = 0;
    for (const auto& line : Lines(log)) n += line.starts_with(prefix);
    return n;
  };
  while (count("error|-|Caught Runtime Panic") == 0 || count("info|g|") == 0) io_.run_one();
  // Sent only after the other connection has failed, so its arrival under label "g" shows that
  // this one kept both its service and its id.
  asio::write(good, asio::buffer(std::string("still here\n")));
  while (count("info|g|WISP Message Received:still here\n") == 0) io_.run_one();
  EXPECT_TRUE(log.Has(log::Level::Info, "Launching WISP Transfer Management Server"));
  // Both errors come from the bad connection: the mapping failure and the panic line that wraps
  // it.
  EXPECT_EQ(count("error|"), 2) << log.Dump();

  // This server never calls Serve, and the check counts on nothing listening on loopback port 1.
  WispServer nobody("127.0.0.1", "1");
  EXPECT_NE(nobody.IsServerAlive(), std::nullopt);
}

TEST_F(WispTest, AServerThatCannotListenReportsItToItsCaller) {
  // Stays open for the whole test, which keeps its port occupied while the first case tries to
  // bind it.
  tcp::acceptor taken(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(taken.local_endpoint().port());
  struct Case {
    const char* name;
    std::string host;
    std::string port;
    std::string address;  // as the message names it
  } cases[] = {
      {"port in use", "127.0.0.1", port, "127.0.0.1:" + port},
      {"not an address", "localhost", "0", "localhost:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    WispServer server(c.host, c.port);
    try {
      server.Serve(io_.get_executor());
      ADD_FAILURE() << "Serve returned";
    } catch (const log::FatalError& e) {
      EXPECT_EQ(e.level(), log::Level::Fatal);
      // Only the start is compared, since the error text after it depends on the cause.
      // "localhost" has to fail as well: the host must be a literal address and is not looked up.
      const std::string prefix = "Error in initializing wisp transfer management server. Wisp Sever (" +
                                 c.address + "). Error Message (";
      EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
    }
    EXPECT_EQ(server.ListeningPort(), 0);
    for (const auto& e : log.entries()) EXPECT_NE(e.level, log::Level::Fatal) << e.message;  // the caller logs it
  }
}

TEST_F(WispTest, TheRegistryKeepsTheLatestQueuePerTransfer) {
  WispManager registry;
  auto first = std::make_shared<transfer::MessageQueue>();
  auto second = std::make_shared<transfer::MessageQueue>();
  registry.RegisterCallback("r-1", first);
  registry.RegisterCallback("r-1", second);
  EXPECT_EQ(registry.Callback("r-1"), second);
  // Removing an unknown id must leave the other entries alone.
  registry.DeRegisterCallback("unknown");
  EXPECT_EQ(registry.Callback("r-1"), second);
  registry.DeRegisterCallback("r-1");
  EXPECT_EQ(registry.Callback("r-1"), nullptr);

  // Concurrent transfers register and deregister under the one mutex.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while threads run; registry is shared by reference
    // and outlives them through the joins below.
    threads.emplace_back([t, &registry] {
      for (int i = 0; i < 500; ++i) {
        // Ids such as "2-17" belong to one thread, so the outcome does not depend on scheduling.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        registry.RegisterCallback(id, std::make_shared<transfer::MessageQueue>());
        // Even numbers are removed again: "0-2" must be gone afterwards, while "3-499" stays until
        // ClearCallbacks.
        if (i % 2 == 0) registry.DeRegisterCallback(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(registry.Callback("0-2"), nullptr);
  EXPECT_NE(registry.Callback("3-499"), nullptr);
  registry.ClearCallbacks();
  EXPECT_EQ(registry.Callback("3-499"), nullptr);
}

}  // namespace
}  // namespace gw::wisp
