// The management server: a loopback TCP listener to which every running
// transfer client connects with its management lines. It drains each
// connection, learns the transfer id from the user-string line and logs the
// lines when client debugging is on. The registry of the running transfers'
// message queues is wisp_manager.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transfer/message_queue.h"

namespace gw::wisp {


// A client's management lines are short texts: a connection whose line grows
// past this without a line break is closed.
constexpr std::size_t kMaxManagementLine = 64 * 1024;
// What the unfinished lines of all connections may hold together; the
// connection whose line finds no room left is closed.
constexpr std::size_t kUnfinishedLineBudget = 4 * 1024 * 1024;
// A client sends its user-string line as soon as it has connected; a
// connection that has sent no valid one by then is closed.
constexpr std::chrono::seconds kUserStringTimeout{5};

// How many management connections are served at once for a limit of
// `descriptors` open files: a third of them (every transfer holds at least
// three, two pipes to its child and its management connection, so no more
// transfers can run), at least 16 and at most 4096.
std::size_t MaxConnectionsFor(uint64_t descriptors);

class WispServer {
 public:
  WispServer(std::string host, std::string port) : Host(std::move(host)), Port(std::move(port)) {}

  std::string Host;
  std::string Port;  // decimal; "0" lets the system choose
  // Every management line is logged (vexaconfig.debug_enabled).
  bool DebugEnabled = false;

  // Listens on Host:Port and accepts connections on `executor` for as long
  // as it runs, each handled by a coroutine of its own on a strand. At most
  // MaxConnections() are served at once: a connection beyond them is closed
  // at once. Failed accepts are retried after a pause that grows while they
  // go on. Throws log::FatalError (the start-up failure with its message)
  // when it cannot listen.
  void Serve(const boost::asio::any_io_executor& executor);
  // The port actually listened on, after Serve.
  uint16_t ListeningPort() const { return listening_port_; }
  // MaxConnectionsFor the process's descriptor limit, after Serve.
  std::size_t MaxConnections() const { return max_connections_; }

  // Connects to Host:Port and closes at once: the failure, or nothing when
  // the server answers. Synchronous, at most two seconds.
  std::optional<std::string> IsServerAlive() const;


 private:
  uint16_t listening_port_ = 0;
  std::size_t max_connections_ = 0;
};

// Reads and handles one management connection's lines until it ends; every
// failure is logged and ends only this connection. The connection also ends
// when it sends no valid user-string line within kUserStringTimeout, or when
// its unfinished line passes kMaxManagementLine or the budget of all
// connections (kUnfinishedLineBudget). Every line is logged when
// `debug_enabled`.
boost::asio::awaitable<void> handleConnection(boost::asio::ip::tcp::socket socket, bool debug_enabled);

// The transfer id of a user-string line ("UserStr:" and a JSON object of
// string members, "transferID" among them; null or no such member: "").
// Throws transfer::ServiceError (500) when the rest of the line is not such
// an object; the failure is also logged.
std::string TransferIdOfUserString(std::string_view line);

}  // namespace gw::wisp
