// A transfer whose child and client both keep up never waits on its own: its
// reads find data and its writes find room, so its coroutine would keep the
// event loop to itself for as long as the transfer lasts, and every other
// connection of that loop (small requests, new connections, timers) would
// wait for its end. LoopTurn gives the loop back once the coroutine has run
// a slice without waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace gw::http {

class LoopTurn {
 public:
  // Long enough that the trip costs nothing measurable, short enough that a
  // small request behind a busy transfer is still answered at once.
  static constexpr std::chrono::microseconds kSlice{2000};

  // Whether the slice is used up; then co_await Yield().
  bool Due() const { return std::chrono::steady_clock::now() - since_ >= kSlice; }

  // Lets the loop run what is ready (its reactor included) before the
  // coroutine goes on.
  boost::asio::awaitable<void> Yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    since_ = std::chrono::steady_clock::now();
  }

 private:
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

}  // namespace gw::http
