// What the stream processors need of the gateway besides their transfer: the
// configuration (the client command, the ZIP level), the registry of the
// management server's message queues and the deflate workers. The entry
// point owns them for the life of the process; processors only refer to them.
#pragma once

#include "config/configuration.h"
#include "wisp/wisp_manager.h"

namespace gw::stdio {

class DeflatePool;

struct ProcessorContext {
  const config::Configuration& config;
  wisp::WispManager& registry;
  // Where large ZIP entries are deflated; none: every entry is deflated on
  // the download's own thread.
  DeflatePool* deflate = nullptr;
};

}  // namespace gw::stdio
