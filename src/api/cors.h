// Cross-origin (CORS) handling: which browser origins may call the gateway,
// the answer to preflight requests and the headers of actual requests. The
// origin matcher is shared with the WebSocket upload, which checks the
// upgrade's Origin against the same list. The settings in force can be
// replaced while serving (a configuration reload).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/live.h"
#include "web/handler.h"
#include "web/headers.h"
#include "web/request.h"

namespace gw::api {

// Whether `origin` is admitted by `allowed`: an entry "*" admits everything;
// other entries are compared in lower case, exactly, or, for an entry with a
// "*", by the parts before and after its first "*" (prefix and suffix, not
// overlapping).
bool OriginAllowed(const std::vector<std::string>& allowed, std::string_view origin);

// Header name in canonical form: the first letter and every letter after "-"
// or "_" in upper case, all other letters in lower case.
std::string CanonicalHeaderKey(std::string_view name);

struct CorsOptions {
  std::vector<std::string> allowed_origins;
  std::vector<std::string> allowed_methods = {"GET", "OPTIONS", "POST"};
  std::vector<std::string> allowed_headers = {"Origin",        "X-Requested-With",
                                              "Content-Type",  "Accept",
                                              "Authorization", "X-csrf-token"};
};

class Cors {
 public:
  explicit Cors(CorsOptions options);

  bool OriginAllowed(std::string_view origin) const;
  // OPTIONS with an Access-Control-Request-Method header.
  static bool IsPreflight(const http::Request& request);
  // Response headers for a preflight request (always at least Vary).
  void PreflightHeaders(const http::Request& request, http::Headers& out) const;
  // Response headers for any other request (always at least Vary: Origin).
  void ActualRequestHeaders(const http::Request& request, http::Headers& out) const;

 private:
  bool MethodAllowed(std::string_view method) const;
  bool HeaderAllowed(std::string_view canonical) const;

  std::vector<std::string> origins_;
  bool all_origins_ = false;
  std::vector<std::string> methods_;
  std::vector<std::string> headers_;  // canonical
};

// The CORS settings in force, read by every request and replaced whole by a
// configuration reload (a few hundred bytes each time the origins change).
using LiveCors = base::Live<Cors>;

// The CORS layer around `next`: answers preflight requests itself (200, empty
// body), adds the headers of actual requests and passes them on. Each request
// uses the settings in force when it arrives.
http::Handler CorsLayer(const LiveCors& cors, http::Handler next);
// The same with fixed settings.
http::Handler CorsLayer(Cors cors, http::Handler next);

}  // namespace gw::api
