// What one accepted connection needs from the server that accepted it: the
// request handler, the limits of its listener, its endpoints, and its place in
// the graceful-shutdown accounting (a notification it subscribes to, and the
// in-flight count the shutdown waits on). Shared by the HTTP/1.1 and HTTP/2
// connection code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "web/handler.h"
#include "web/request.h"

namespace gw::http {

struct ConnectionLimits {
  // Request line plus header fields, in bytes, counted exactly from the
  // request line through the blank line; a larger head is answered 431.
  std::size_t max_header_size = 1'000'000;
  // Largest request body read; a larger one is answered 413. Request bodies
  // are small JSON documents.
  std::size_t max_body_size = std::size_t{64} << 20;
  // Bound on reading one request (head and body). Zero: no bound.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
  // Bound on the wait for the next request of a kept-alive connection. Zero:
  // the read timeout applies instead.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(10);
  // Bound on writing one response, from the end of its request.
  std::chrono::nanoseconds write_timeout = std::chrono::hours(24);
  // Whether a connection serves more than one request.
  bool keep_alive = true;
  // The requests whose body is handed to the handler as it arrives
  // (Request::body_reader), free of max_body_size; nullptr: none.
  StreamsBody streams_body = nullptr;
};

class ConnectionTracker;

// One connection's place in its server's in-flight accounting. Move-only.
// While held, graceful shutdown waits for the connection; Release (or the
// destructor) takes it out, e.g. when the connection closes or is taken over
// by a WebSocket session, which shutdown does not wait for.
class ConnectionLease {
 public:
  ConnectionLease() = default;
  ConnectionLease(ConnectionLease&& other) noexcept;
  ConnectionLease& operator=(ConnectionLease&& other) noexcept;
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease() { Release(); }

  // Sets the function called once when graceful shutdown begins; if it has
  // begun already, `fn` runs before OnShutdown returns. `fn` may run on any
  // thread while the tracker's lock is held: it must only hand the news to
  // the connection (e.g. asio::post to the connection's strand) and must not
  // call back into the lease or tracker.
  void OnShutdown(std::function<void()> fn);
  // Whether graceful shutdown has begun: finish the request in progress,
  // accept no further request on this connection, then close.
  bool shutting_down() const;
  // Leaves the accounting. Idempotent; never throws.
  void Release() noexcept;
  bool held() const { return tracker_ != nullptr; }

 private:
  friend class ConnectionTracker;
  ConnectionLease(std::shared_ptr<ConnectionTracker> tracker, uint64_t id)
      : tracker_(std::move(tracker)), id_(id) {}

  std::shared_ptr<ConnectionTracker> tracker_;
  uint64_t id_ = 0;
};

// The in-flight accounting of one HTTP server (one listener). Thread-safe.
class ConnectionTracker : public std::enable_shared_from_this<ConnectionTracker> {
 public:
  static std::shared_ptr<ConnectionTracker> Create();

  // Enters a connection into the accounting (done by the server at accept).
  ConnectionLease Register();
  // Begins graceful shutdown: notifies every registered connection, once.
  // Idempotent.
  void BeginShutdown();
  bool shutting_down() const;
  // Connections currently held.
  std::size_t size() const;
  // Blocks the calling thread until no connection is held or `deadline`
  // passes; true when drained. Never call it from an io_context thread that
  // the connections need.
  bool WaitDrained(std::chrono::steady_clock::time_point deadline);
  // Sets the function called each time the last held connection leaves
  // (nullptr: none), so that a waiter on an event loop needs no thread of
  // its own. Like a lease's shutdown function, it runs on any thread with
  // the tracker's lock held and must only hand the news on.
  void OnDrained(std::function<void()> fn);

 private:
  friend class ConnectionLease;
  ConnectionTracker() = default;
  void SetCallback(uint64_t id, std::function<void()> fn);
  void Remove(uint64_t id) noexcept;

  mutable std::mutex mu_;
  std::condition_variable drained_;
  bool shutting_down_ = false;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::function<void()>> entries_;
  std::function<void()> on_drained_;
};

// Everything a connection is given by its server. Move-only (holds the lease).
struct ConnectionContext {
  // The request pipeline; shared by every connection of the server.
  std::shared_ptr<const Handler> handler;
  ConnectionLimits limits;
  Endpoint remote;
  Endpoint local;
  bool tls = false;
  // Registered at accept; released when the connection ends or is taken over.
  ConnectionLease lease;
};

}  // namespace gw::http
