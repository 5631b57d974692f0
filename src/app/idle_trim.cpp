#include "app/idle_trim.h"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>

namespace gw::app {

namespace net = boost::asio;

namespace {

constexpr std::chrono::seconds kLook{2};

net::awaitable<void> TrimWhenIdle(const vexa::TransferSlots& slots) {
  net::steady_timer timer(co_await net::this_coro::executor);
  uint64_t seen = 0;           // transfers ended at the last look
  uint64_t trimmed_after = 0;  // ... when memory was last handed back
  for (;;) {
    timer.expires_after(kLook);
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    // Quiet for a whole look: the sessions of the last transfers have
    // closed and freed what they held.
    const uint64_t ended = slots.Released();
    if (slots.InUse() == 0 && ended == seen && ended != trimmed_after) {
      ::malloc_trim(0);
      trimmed_after = ended;
    }
    seen = ended;
  }
}

}  // namespace

void StartIdleTrim(net::io_context& io, const vexa::TransferSlots& slots) {
  net::co_spawn(io, TrimWhenIdle(slots), net::detached);
}

}  // namespace gw::app
