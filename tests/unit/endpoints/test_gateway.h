// The parts of the gateway the handlers use, owned by the test: its
// configuration, spec store, management registry, places for transfers and
// room for source file lists, CORS settings and node allowlist.
#pragma once

#include "api/cors.h"
#include "config/configuration.h"
#include "endpoints/handler_context.h"
#include "store/spec_store.h"
#include "transfer/transfer_service.h"
#include "vexa/transfer_slots.h"
#include "vexa/source_file_list.h"
#include "wisp/wisp_manager.h"

namespace gw::testing {

struct TestGateway {
  config::Configuration config;
  transfer::TransferSpecStore specs;
  store::MemorySpecStore store{specs};
  wisp::WispManager registry;
  // One place: a test that takes it sees every transfer refused.
  vexa::TransferSlots slots{1};
  vexa::SourceFileListSpace file_lists{uint64_t{1} << 30};
  // Every origin, as the start-up makes of an empty serverconfig.cors.
  api::LiveCors cors{api::Cors(api::CorsOptions{{"*"}})};

  // Any node, as an empty allowlist.
  base::Live<base::NodeAllowlist> nodes{base::NodeAllowlist{}};

  // No trusted proxies, nothing bounded per client.
  endpoints::ClientShares shares;

  endpoints::HandlerContext context() { return {config, store, registry, slots, file_lists, cors, nodes, shares}; }
};

}  // namespace gw::testing
