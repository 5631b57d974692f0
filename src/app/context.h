// The application context: what the layers of the gateway share, built once
// at start-up by the entry point and handed down as the parts each layer
// needs (the configuration, the spec store, the management registry, the
// places for concurrent transfers, the room for source file lists, the CORS
// settings and node allowlist in force). The logger stays process-wide (log::), and the
// start-up sets its configured form.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "api/cors.h"
#include "base/assert.h"
#include "config/configuration.h"
#include "endpoints/handler_context.h"
#include "stdio/deflate_pool.h"
#include "store/spec_store.h"
#include "transfer/transfer_service.h"
#include "vexa/transfer_slots.h"
#include "vexa/source_file_list.h"
#include "wisp/wisp_manager.h"
#include "wisp/wisp_server.h"

namespace gw::app {

struct Context {
  config::Configuration config;
  transfer::TransferSpecStore specs;
  // What the handlers keep specs in: `specs`, or the configured shared store
  // (OpenSpecStore).
  std::unique_ptr<store::SpecStore> spec_store;
  wisp::WispManager registry;
  // Bounded by the configuration, so made after it.
  std::optional<vexa::TransferSlots> slots;
  std::optional<vexa::SourceFileListSpace> file_lists;
  // The management server, on 127.0.0.1 and the configured port.
  wisp::WispServer management{"127.0.0.1", "0"};
  // The allowed origins in force: serverconfig.cors of the start, replaced
  // by a reload.
  std::optional<api::LiveCors> cors;
  // The node allowlist in force: transferconfig.allowed_hosts and
  // allowed_ports of the start, replaced by a reload.
  std::optional<base::Live<base::NodeAllowlist>> nodes;
  // What each client address may use.
  std::optional<endpoints::ClientShares> shares;
  // The deflate workers all ZIP downloads share (transferconfig.zip_threads).
  std::optional<stdio::DeflatePool> deflate;

  endpoints::HandlerContext handlers() {
    GW_ASSERT(slots.has_value() && file_lists.has_value(),
              "the handlers are made after the start-up has bounded the transfers and the file lists");
    GW_ASSERT(spec_store != nullptr, "the handlers are made after the spec store is open");
    GW_ASSERT(cors.has_value() && nodes.has_value() && shares.has_value(), "the handlers are made after the start-up");
    return {config, *spec_store, registry, *slots, *file_lists, *cors, *nodes, *shares, deflate ? &*deflate : nullptr};
  }

  // Makes spec_store from the configuration: the in-memory store, or the
  // shared one on the event loop of `executor` (connected on first use).
  void OpenSpecStore(const boost::asio::any_io_executor& executor);
};

// The CORS settings for serverconfig.cors `origins`.
api::Cors CorsSettings(const std::vector<std::string>& origins);

// Readies the spec store ("Initializing TransferSpec Store"), then runs the
// start-up steps: the executable directory, both properties files, the
// server and client checks, the logger's configured form, the transfer
// checks, emptying the source file list directory, and "Gateway Config
// Initialization Complete.". Returns the context, which is never destroyed
// (the process leaves without running destructors). Throws log::FatalError
// for the step that ends the start-up. Main thread only, before any other
// thread exists.
Context& BuildContext();

}  // namespace gw::app
