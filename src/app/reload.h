// Configuration reload on SIGHUP: both properties files are read again the
// way the start-up reads them; the TLS certificate pair, the CORS origins and
// the node allowlist take effect for the connections and requests that begin
// afterwards (a download by id: those fetched afterwards), while
// those in flight go on with what they began with. Any other changed key is
// logged as needing a restart and keeps its running value; a reload that
// fails changes nothing and says why.
#pragma once

#include <memory>

#include "api/cors.h"
#include "base/live.h"
#include "base/node_allowlist.h"
#include "config/configuration.h"
#include "http/server.h"

namespace boost::asio {
class io_context;
}

namespace gw::app {

// Makes SIGHUP harmless from the first moment of `start` (its default
// action ends the process): until a Reloader takes the signal over, a SIGHUP
// only marks a reload as pending. Main thread, before any other thread.
void HoldHangups();

class Reloader {
 public:
  // Takes SIGHUP over on `io`: from here on a SIGHUP waits for Start.
  // `running` is the configuration the gateway started with; `server` and
  // `cors` and `nodes` are where the reloaded values go. All outlive the
  // process.
  Reloader(boost::asio::io_context& io, http::Server& server, api::LiveCors& cors,
           base::Live<base::NodeAllowlist>& nodes, config::Configuration running);
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Begins acting on SIGHUP: one reload per signal, one at a time, on `io`;
  // a SIGHUP that came earlier (since HoldHangups) makes one reload now.
  // Call once, when the server serves.
  void Start();

  // One reload from the files beside the executable. Returns whether it was
  // applied. Runs on `io`, one at a time.
  bool Reload();

 private:
  struct Watch;
  std::shared_ptr<Watch> watch_;
  http::Server& server_;
  api::LiveCors& cors_;
  base::Live<base::NodeAllowlist>& nodes_;
  config::Configuration running_;
};

}  // namespace gw::app
