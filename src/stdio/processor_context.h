// What the stream processors need of the gateway besides their transfer: the
// configuration (the client command, the ZIP level) and the registry of the
// management server's message queues. The entry point owns both for the life
// of the process; processors only refer to them.
#pragma once

#include "config/configuration.h"
#include "wisp/wisp_manager.h"

namespace gw::stdio {

struct ProcessorContext {
  const config::Configuration& config;
  wisp::WispManager& registry;
};

}  // namespace gw::stdio
