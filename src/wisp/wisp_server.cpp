#include "wisp/wisp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "config/configuration.h"
#include "log/logger.h"
#include "transfer/json.h"
#include "transfer/service_error.h"
#include "vexa/trim_space.h"

namespace gw::wisp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* kReadOperation = "Reading stream from wisp management port";
// Lines are consumed whole whatever their length, but only this much of one
// is kept: a client cannot make the gateway hold an endless line.
constexpr size_t kMaxKeptLine = 1 << 20;
constexpr int kAliveTimeoutMs = 2000;

std::string HostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// The transfer id of a user-string line; throws ServiceError when the rest
// of the line is not a JSON object of string members (or null).
std::string TransferIdOf(std::string_view line) {
  constexpr std::string_view kPrefix = "UserStr:";
  if (line.starts_with(kPrefix)) line.remove_prefix(kPrefix.size());
  line = vexa::TrimSpace(line);
  std::string failure;
  std::string id;
  try {
    const boost::json::value value = json::Parse(line);
    if (const auto* object = value.if_object()) {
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
    failure = e.what();
  }
  if (failure.empty()) return id;
  log::Error(Format("Internal Error in mapping/unmarshalling (%v) wisp message, error message %v", "UserStr", failure));
  throw transfer::ServiceError(
      Format("Internal Error in mapping/unmarshalling (%v) wisp message, error message %v", "UserStr", failure),
      kReadOperation)
      .HTTPStatusCode(500);
}

// Handles one complete line (its "\n" included).
void HandleLine(const std::string& line, std::string& transfer_id) {
  if (line.find("UserStr") != std::string::npos) transfer_id = TransferIdOf(line);
  if (config::Config().VexaConfig.DebugEnabled) {
    log::With("transferID", transfer_id).Info("WISP Message Received:" + line);
  }
}

asio::awaitable<void> readLines(tcp::socket& socket) {
  std::array<char, 4096> buf;
  std::string line;
  bool overlong = false;  // the current line passed kMaxKeptLine
  std::string transfer_id;
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    std::string_view data(buf.data(), n);
    while (!data.empty()) {
      const size_t lf = data.find('\n');
      const std::string_view piece = data.substr(0, lf == std::string_view::npos ? data.size() : lf + 1);
      data.remove_prefix(piece.size());
      const size_t room = kMaxKeptLine - std::min(kMaxKeptLine, line.size());
      overlong = overlong || piece.size() > room;
      line.append(piece.substr(0, room));
      if (lf == std::string_view::npos) break;
      if (overlong && line.back() != '\n') line.push_back('\n');
      HandleLine(line, transfer_id);
      line.clear();
      overlong = false;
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

}  // namespace

asio::awaitable<void> handleConnection(tcp::socket socket) {
  std::string failure;
  try {
    co_await readLines(socket);
  } catch (const transfer::ServiceError& e) {
    failure = e.Error();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log::Error(Format("Caught Runtime Panic Exception. Exiting WISP transfer. Error message (%v) ", failure));
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

void WispServer::Serve(const asio::any_io_executor& executor) {
  log::Info("Launching WISP Transfer Management Server");
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  try {
    const tcp::endpoint endpoint(asio::ip::make_address(Host), static_cast<uint16_t>(std::stoul(Port)));
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
    ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
    listening_port_ = acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    log::Fatal(Format("Error in initializing wisp transfer management server. Wisp Sever (%v). Error Message (%v)",
                      HostPort(Host, Port), e.what()));
  }
  asio::co_spawn(executor, acceptLoop(std::move(acceptor)), asio::detached);
}

asio::awaitable<void> WispServer::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted && !acceptor->is_open()) co_return;
    if (ec) {
      log::Error(Format("Error in accepting connections on the WISP transfer management server, error message (%v)",
                        ec.message()));
      continue;
    }
    asio::co_spawn(acceptor->get_executor(), handleConnection(std::move(socket)), asio::detached);
  }
}

std::optional<std::string> WispServer::IsServerAlive() const {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(Host, ec);
  if (ec) return ec.message();
  const tcp::endpoint endpoint(address, static_cast<uint16_t>(std::atoi(Port.c_str())));
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  std::optional<std::string> failure;
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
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
  return failure;
}

void WispServer::RegisterCallback(const std::string& transfer_id, std::shared_ptr<MessageQueue> queue) {
  std::lock_guard lock(mutex_);
  callbacks_[transfer_id] = std::move(queue);
}

void WispServer::DeRegisterCallback(const std::string& transfer_id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(transfer_id);
}

std::shared_ptr<MessageQueue> WispServer::Callback(const std::string& transfer_id) const {
  std::lock_guard lock(mutex_);
  auto it = callbacks_.find(transfer_id);
  return it == callbacks_.end() ? nullptr : it->second;
}

void WispServer::ClearCallbacks() {
  std::lock_guard lock(mutex_);
  callbacks_.clear();
}

WispServer& Server() {
  static WispServer server("127.0.0.1", "0");
  return server;
}

void Initialize(const asio::any_io_executor& executor) {
  log::Info("Initializing Wisp Transfer Manager");
  WispServer& server = Server();
  server.ClearCallbacks();
  server.Port = std::to_string(config::Config().TransferConfig.ManagementServerPort);
  server.Serve(executor);
}

std::string TransferIdOfUserString(std::string_view line) { return TransferIdOf(line); }

}  // namespace gw::wisp
