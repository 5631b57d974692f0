// The transport-neutral request that handlers see, whether it arrived over
// HTTP/1.1, HTTPS or HTTP/2. The body has been read completely before the
// handler runs (request bodies here are small JSON documents).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "web/headers.h"

namespace gw::http {

class WebSocketUpgrader;

struct Endpoint {
  std::string address;  // IP literal, without brackets
  uint16_t port = 0;
};

struct Request {
  std::string method;  // as received (HTTP/2: the :method pseudo-header)
  std::string target;  // request-target as received: path plus "?query"
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // the target's query without "?", still encoded
  Headers headers;     // HTTP/2: regular fields only; :authority is mirrored as Host
  std::string body;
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
