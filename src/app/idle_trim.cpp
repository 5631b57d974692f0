#include "app/idle_trim.h"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace gw::app {

namespace net = boost::asio;

namespace {

constexpr std::chrono::seconds kLook{2};
constexpr int kMmapThreshold = 4 << 20;
constexpr int kTrimThreshold = 16 << 20;
// Freed, a block this large makes the allocator look at its arena's end.
constexpr std::size_t kNudge = 128 << 10;

// malloc_trim gives back the free pages inside every arena, but the free
// memory at the end of a thread's arena only goes back when that thread
// frees a large block while the end is beyond the trim threshold. So the
// threshold is lowered, each loop thread frees such a block in its own
// arena, and the last one puts the threshold back.
void TrimArenas(const std::vector<net::io_context*>& loops) {
  ::malloc_trim(0);
  ::mallopt(M_TRIM_THRESHOLD, 0);
  auto left = std::make_shared<std::atomic<std::size_t>>(loops.size());
  for (net::io_context* loop : loops) {
    net::post(*loop, [left] {
      void* block = std::malloc(kNudge);
      if (block != nullptr) static_cast<volatile char*>(block)[0] = 0;  // kept: the free is the point
      std::free(block);
      if (left->fetch_sub(1) == 1) ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    });
  }
}

net::awaitable<void> TrimWhenIdle(std::vector<net::io_context*> loops, const vexa::TransferSlots& slots) {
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
      TrimArenas(loops);
      trimmed_after = ended;
    }
    seen = ended;
  }
}

}  // namespace

void TuneAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void StartIdleTrim(net::io_context& io, std::vector<net::io_context*> loops, const vexa::TransferSlots& slots) {
  net::co_spawn(io, TrimWhenIdle(std::move(loops), slots), net::detached);
}

}  // namespace gw::app
