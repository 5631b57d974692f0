// The operators' listener (serverconfig.admin_address): GET /metrics in the
// Prometheus text format, /healthz (the process answers) and /readyz (the API
// listeners serve and the spec store answers: 200, else 503). Plain HTTP/1.1,
// one request per connection, apart from the API's own listeners and surface.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>

#include "config/configuration.h"
#include "store/spec_store.h"

namespace gw::app {

// Binds `address` and serves on `io` until the process ends; `serving` tells
// whether the API listeners serve. Throws log::FatalError when it cannot
// listen. `store` must outlive the loop.
void ServeAdmin(boost::asio::io_context& io, const config::HostPort& address, std::function<bool()> serving,
                store::SpecStore& store);

}  // namespace gw::app
