// The transport-neutral request that handlers see, whether it arrived over
// HTTP/1.1, HTTPS or HTTP/2. The body has been read completely before the
// handler runs (request bodies here are small JSON documents).
#pragma once

#include <boost/asio/awaitable.hpp>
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
