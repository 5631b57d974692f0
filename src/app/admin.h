// The operators' listener (serverconfig.admin_address): GET /metrics in the
// Prometheus text format, /healthz (the process answers) and /readyz (the API
// listeners serve and the spec store answers: 200, else 503). Plain HTTP/1.1,
// one request per connection, apart from the API's own listeners and surface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "config/configuration.h"
#include "store/spec_store.h"
#include "vexa/transfer_slots.h"

namespace gw::app {

// What the listener reads when it answers; the store and the slots must
// outlive the loop.
struct AdminSources {
  // Whether the API listeners serve.
  std::function<bool()> serving;
  store::SpecStore& store;
  // The in-memory store's bound on specs; nothing for a shared store.
  std::optional<int64_t> store_entries_max;
  const vexa::TransferSlots& slots;
};

// Binds `address` and serves on `io` until the process ends. Warns when the
// address is not a loopback one (anyone who reaches it reads the metrics).
// Throws log::FatalError when it cannot listen.
void ServeAdmin(boost::asio::io_context& io, const config::HostPort& address, AdminSources sources);

}  // namespace gw::app
