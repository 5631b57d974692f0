/*
 * Turns an API document into routes and picks the route for a request. RoutesFromDocument joins
 * the base path to each template and normalises the result; the Router constructor splits the
 * templates into segments once, and Match normalises and splits the request path the same way, so
 * both sides compare segment by segment. Decoding comes last, on single captured segments, so an
 * encoded slash (%2F) never adds a segment. The route in a RouteMatch points into the Router's own
 * list and is valid only as long as that list.
 */
#include "api/router.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cstdint>
#include <stdexcept>


namespace gw::api {
namespace {

// Empty pieces are dropped: "/a//b/" gives "a" and "b", and "/" gives nothing. The views point
// into `path`, whose characters must outlive them.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A missing key or a value that is no array gives an empty list, which RoutesFromDocument replaces
// with its default.
std::vector<std::string> StringList(const boost::json::object& op, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* v = op.if_contains(key); v && v->is_array()) {
    for (const auto& item : v->as_array()) {
      if (item.is_string()) out.emplace_back(item.as_string());
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string NormalizePath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t leading_dotdots = 0;  // unrooted paths keep leading ".."
  for (std::string_view seg : SplitSegments(path)) {
    if (seg == ".") continue;
    if (seg == "..") {
      // Only a real segment beyond the leading ".." run can be removed: "a/../../b" loses "a",
      // keeps the second ".." and ends as "../b". A rooted path drops the surplus, so "/../a" is
      // "/a".
      if (kept.size() > leading_dotdots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
        ++leading_dotdots;
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  // Returned rather than assigned: GCC 12 reports a false -Wstringop-overflow
  // on assigning a one-character literal to a string in a Release build.
  if (out.empty()) return ".";
  return out;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must lie inside the input: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65,
    // the letter "A".
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::vector<Route> RoutesFromDocument(std::string_view document) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(document, ec);
  // Valid JSON that is not an object is refused too, whereas an object without a `paths` object
  // gives an empty table and no exception.
  if (ec || !doc.is_object()) throw std::runtime_error("API document does not parse");
  const auto& root = doc.as_object();
  std::string base = "/";
  if (const auto* b = root.if_contains("basePath"); b && b->is_string()) {
    base = std::string(b->as_string());
  }
  const std::vector<std::string> kDefault = {"application/json"};
  std::vector<Route> routes;
  const auto* paths = root.if_contains("paths");
  if (!paths || !paths->is_object()) return routes;
  for (const auto& [path, item] : paths->as_object()) {
    if (!item.is_object()) continue;
    for (const auto& [method, op] : item.as_object()) {
      if (!op.is_object()) continue;
      const auto& operation = op.as_object();
      Route r;
      r.method = ToUpper(method);
      // The added slash may double one already there; normalising folds it: "/v1" and "/files"
      // make "/v1//files", then "/v1/files".
      r.path = NormalizePath(base + "/" + std::string(path));
      if (const auto* id = operation.if_contains("operationId"); id && id->is_string()) {
        r.operation_id = std::string(id->as_string());
      }
      r.consumes = StringList(operation, "consumes");
      r.produces = StringList(operation, "produces");
      if (r.consumes.empty()) r.consumes = kDefault;
      if (r.produces.empty()) r.produces = kDefault;
      routes.push_back(std::move(r));
    }
  }
  return routes;
}

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {
  for (const Route& r : routes_) {
    std::vector<std::string> segs;
    for (std::string_view s : SplitSegments(r.path)) segs.emplace_back(s);
    templates_.push_back(std::move(segs));
  }
}

bool Router::MatchPath(const Route& route, const std::vector<std::string_view>& segments,
                       std::vector<std::pair<std::string, std::string>>* params) const {
  // The index is the route's distance from the start of `routes_`, so `route` must be an element
  // of that vector, not a copy.
  const auto& tmpl = templates_[&route - routes_.data()];
  if (tmpl.size() != segments.size()) return false;
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    const std::string& t = tmpl[i];
    // "{}" is too short to be a parameter and stays a literal, so no parameter has an empty name.
    if (t.size() > 2 && t.front() == '{' && t.back() == '}') {
      std::string value;
      // A failed decode leaves partial output in `value`, hence the overwrite with the raw
      // segment.
      if (!PercentDecode(segments[i], value)) value = std::string(segments[i]);
      found.emplace_back(t.substr(1, t.size() - 2), std::move(value));
    } else if (t != segments[i]) {
      return false;
    }
  }
  // Written only once every segment has matched, so a failed attempt leaves the caller's list
  // untouched.
  if (params) *params = std::move(found);
  return true;
}

RouteMatch Router::Match(std::string_view method, std::string_view path) const {
  // Methods are case-sensitive (RFC 9110 9.1): "get" is a method of its own,
  // unknown here, and answered like any other unknown method.
  const std::string clean = NormalizePath(path);
  const auto segments = SplitSegments(clean);
  RouteMatch match;
  // A literal segment wins over a parameter at the same place: try routes
  // with fewer parameters first.
  const Route* best = nullptr;
  std::size_t best_params = SIZE_MAX;
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    std::vector<std::pair<std::string, std::string>> params;
    // The strict comparison lets the earlier route win a tie. The count has to be saved before
    // `params` is moved from.
    if (MatchPath(r, segments, &params) && params.size() < best_params) {
      best = &r;
      best_params = params.size();
      match.params = std::move(params);
    }
  }
  if (best) {
    match.route = best;
    return match;
  }
  // Reached only when no route of this method fits the path. Each other method that fits is added
  // once; a list still empty afterwards means that no route has the path.
  for (const Route& r : routes_) {
    if (r.method == method) continue;
    if (MatchPath(r, segments, nullptr) &&
        std::find(match.allowed.begin(), match.allowed.end(), r.method) == match.allowed.end()) {
      match.allowed.push_back(r.method);
    }
  }
  std::sort(match.allowed.begin(), match.allowed.end());
  match.params.clear();
  return match;
}

}  // namespace gw::api
