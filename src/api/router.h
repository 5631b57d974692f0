// The route table derived from the API document, and the routing decision for
// a request: a matched operation with its path parameters, the methods allowed
// on a path that exists only for other methods (405), or nothing (404).
// Pure logic: no I/O.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw::api {

struct Route {
  std::string method;         // upper case
  std::string path;           // full, normalised template: /orvane/http-gwy/v1/download/{id}
  std::string operation_id;   // e.g. "getGatewayConfig"
  std::vector<std::string> consumes;
  std::vector<std::string> produces;
};

struct RouteMatch {
  const Route* route = nullptr;  // null: no route for this method and path
  // Path parameters, percent-decoded (a value that does not decode is kept).
  std::vector<std::pair<std::string, std::string>> params;
  // When `route` is null: the other methods that have this path, sorted.
  std::vector<std::string> allowed;
};

// Lexical normalisation of a URL path: duplicate slashes, "." and ".."
// segments and a trailing slash are removed ("" gives ".").
std::string NormalizePath(std::string_view path);

// Percent-decoding of a path segment; false when an escape is malformed.
bool PercentDecode(std::string_view in, std::string& out);

// The operations of an OpenAPI 2.0 document, one route per method and path.
// Operations without their own media types get "application/json".
// Throws std::runtime_error when the document does not parse.
std::vector<Route> RoutesFromDocument(std::string_view document);

class Router {
 public:
  explicit Router(std::vector<Route> routes);

  // `path` is the request's path still percent-encoded; `method` as sent,
  // compared exactly with the routes' upper-case methods.
  RouteMatch Match(std::string_view method, std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  bool MatchPath(const Route& route, const std::vector<std::string_view>& segments,
                 std::vector<std::pair<std::string, std::string>>* params) const;

  std::vector<Route> routes_;
  std::vector<std::vector<std::string>> templates_;  // per route, its segments
};

}  // namespace gw::api
