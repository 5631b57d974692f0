// Handing memory back after a burst of transfers. The allocator keeps what
// transfers freed (message buffers of every size, spread over the threads'
// arenas) for reuse, which is right while transfers run; once none has run
// for a moment, that memory goes back to the system.
#pragma once

#include <boost/asio/io_context.hpp>

#include "vexa/command.h"

namespace gw::app {

// Looks every two seconds: once no transfer has run or ended for a whole
// look, and one has ended since memory was last handed back, the allocator
// returns its free memory. Runs on `io` for the life of the process.
void StartIdleTrim(boost::asio::io_context& io, const vexa::TransferSlots& slots);

}  // namespace gw::app
