// Handing memory back after a burst of transfers. The allocator keeps what
// transfers freed (message buffers of every size, spread over the threads'
// arenas) for reuse, which is right while transfers run; once none has run
// for a moment, that memory goes back to the system.
#pragma once

#include <vector>

#include <boost/asio/io_context.hpp>

#include "vexa/transfer_slots.h"

namespace gw::app {

// Fixes the allocator's thresholds for the life of the process (before any
// other thread starts): buffers below 4 MiB come from the arenas, and an
// arena gives back the free memory at its end only beyond 16 MiB while
// transfers run, so that no message buffer is mapped and unmapped anew.
void TuneAllocator();

// Looks every two seconds: once no transfer has run or ended for a whole
// look, and one has ended since memory was last handed back, every arena
// returns its free memory, also what lies at its end. Runs on `io` for the
// life of the process; `loops` are the event loops, each a thread with an
// arena of its own.
void StartIdleTrim(boost::asio::io_context& io, std::vector<boost::asio::io_context*> loops,
                   const vexa::TransferSlots& slots);

}  // namespace gw::app
