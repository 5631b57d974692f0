// A per-connection deadline: when it passes, the connection's socket is shut
// down and its pending operations are cancelled, so whatever awaits them
// fails. One timer per connection; moving the deadline later costs nothing.
// Used only on the connection's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace gw::http {

class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches `socket`, which must outlive the watchdog or Stop().
  static std::shared_ptr<Watchdog> Start(boost::asio::any_io_executor strand,
                                         boost::asio::ip::tcp::socket& socket);

  // Sets the deadline `timeout` from now; zero or negative: no deadline.
  void ExpireAfter(std::chrono::nanoseconds timeout);
  void ExpireAt(Clock::time_point deadline);
  void ExpireNever() { ExpireAt(Clock::time_point::max()); }
  // Whether the deadline passed (and the socket was shut down).
  bool expired() const { return expired_; }
  // Stops watching; the socket is never touched afterwards.
  void Stop();

  explicit Watchdog(boost::asio::any_io_executor strand, boost::asio::ip::tcp::socket& socket)
      : timer_(strand), socket_(&socket) {}

 private:
  void Arm();
  void OnTimer();

  boost::asio::steady_timer timer_;
  boost::asio::ip::tcp::socket* socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool armed_ = false;
  bool expired_ = false;
};

}  // namespace gw::http
