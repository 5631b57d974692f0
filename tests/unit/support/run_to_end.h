// Runs a coroutine to its end from a test's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <utility>

namespace gw::testing {

// Runs `op` on the test's `io` until `op` completes, leaving the rest of the
// loop's work where it is; returns its value, rethrows what it threw.
template <typename T>
T RunToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return future.get();
}

// Runs `op` on a loop of its own until no work is left (whatever `op`
// spawned has ended too); returns its value, rethrows what it threw.
template <typename T>
T RunToEnd(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace gw::testing
