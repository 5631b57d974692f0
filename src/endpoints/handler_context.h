// What the operation handlers use of the gateway: the configuration, the
// store of submitted download specs, the management server's registry, the
// places for concurrent transfers, the room for source file lists, and the
// CORS settings and node allowlist in force. The entry point owns them for the life of the
// process; a handler keeps a copy of this record of references.
#pragma once

#include "api/cors.h"
#include "base/live.h"
#include "base/node_allowlist.h"
#include "config/configuration.h"
#include "endpoints/client_shares.h"
#include "stdio/processor_context.h"
#include "store/spec_store.h"
#include "vexa/transfer_slots.h"
#include "vexa/source_file_list.h"
#include "wisp/wisp_manager.h"

namespace gw::endpoints {

struct HandlerContext {
  const config::Configuration& config;
  store::SpecStore& specs;
  wisp::WispManager& registry;
  vexa::TransferSlots& slots;
  vexa::SourceFileListSpace& file_lists;
  // The allowed origins: serverconfig.cors at start, replaced by a reload
  // (config.ServerConfig.Cors keeps the value of the start).
  const api::LiveCors& cors;
  // The nodes a transfer client may be sent to: transferconfig.allowed_hosts
  // and allowed_ports at start, replaced by a reload.
  const base::Live<base::NodeAllowlist>& nodes;
  // What each client address may use (all unbounded by default).
  ClientShares& shares;
  // The deflate workers of ZIP downloads (none: deflated inline).
  stdio::DeflatePool* deflate = nullptr;

  stdio::ProcessorContext processors() const { return {config, registry, deflate}; }
};

}  // namespace gw::endpoints
