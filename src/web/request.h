// The transport-neutral request that handlers see, whether it arrived over
// HTTP/1.1, HTTPS or HTTP/2. The body has been read completely before the
// handler runs (request bodies here are small JSON documents).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>

#include "web/headers.h"

namespace gw::http {

class WebSocketUpgrader;

struct Endpoint {
  std::string address;  // IP literal, without brackets
  uint16_t port = 0;
};

// The body of a request that the handler reads as it arrives, without the
// request-body size limit. A transport that answers "Expect: 100-continue"
// does so on the first read, so a handler that refuses the request without
// reading sends no 100. A body left unread when the handler returns makes
// the transport close the connection after the response.
class BodyTimeout : public std::runtime_error {
 public:
  BodyTimeout() : std::runtime_error("no request body data within the idle bound") {}
};

// MoveToPipe's pipe failed (its reader is gone); the client's side is not
// at fault.
class PipeRefused : public std::runtime_error {
 public:
  explicit PipeRefused(boost::system::error_code ec)
      : std::runtime_error("the pipe refused the body's bytes: " + ec.message()), code_(ec) {}
  boost::system::error_code code() const { return code_; }

 private:
  boost::system::error_code code_;
};

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the next bytes of the body into `buffer` (not empty); returns how
  // many, 0 once the body is complete. Waits at most `idle` for a byte
  // (zero: no bound). Throws boost::system::system_error when the client has
  // gone or sent a malformed body, and BodyTimeout when `idle` passed (the
  // connection is kept for the answer).
  virtual boost::asio::awaitable<std::size_t> ReadSome(std::span<char> buffer,
                                                       std::chrono::nanoseconds idle) = 0;
  // Moves up to `max` bytes of the body from the connection straight into
  // the pipe `pipe_fd` inside the kernel, without passing through memory of
  // ours, where the transport can (plain HTTP/1.1 with a Content-Length,
  // nothing of the body read ahead). Returns nothing when it cannot now
  // (ReadSome then), 0 when the pipe has no room (wait until it has), else
  // how many bytes moved. Waits for the client as ReadSome does and throws
  // what it throws; throws PipeRefused when the pipe failed.
  virtual boost::asio::awaitable<std::optional<std::size_t>> MoveToPipe(int pipe_fd, std::size_t max,
                                                                        std::chrono::nanoseconds idle) {
    (void)pipe_fd, (void)max, (void)idle;
    co_return std::nullopt;
  }
};

// Which requests have their bodies streamed: decided by the method and the
// still-encoded path as soon as the head is in.
using StreamsBody = bool (*)(std::string_view method, std::string_view path);

struct Request {
  std::string method;  // as received (HTTP/2: the :method pseudo-header)
  std::string target;  // request-target as received: path plus "?query"
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // the target's query without "?", still encoded
  Headers headers;     // HTTP/2: regular fields only; :authority is mirrored as Host
  std::string body;  // empty when body_reader is set
  // Set for a request whose body is streamed; belongs to the connection and
  // lives as long as the request.
  BodyReader* body_reader = nullptr;
  // Content-Length as sent, when the request carried one.
  std::optional<uint64_t> content_length;
  int version = 11;     // 10, 11 or 20
  bool tls = false;     // arrived over TLS
  Endpoint remote;      // the peer's address and port
  Endpoint local;       // the address and port the connection was accepted on
  // The client's address for the per-client shares: the peer, or the client
  // a trusted proxy forwarded (endpoints::ClientShareLayer); empty until the
  // pipeline sets it.
  std::string client;
  // Set for an HTTP/1.1 request that may be taken over as a WebSocket; the
  // upgrader belongs to the connection and lives as long as the request.
  WebSocketUpgrader* upgrader = nullptr;
};

}  // namespace gw::http
