/*
 * Decides which cross-origin response headers a request earns, and wraps a handler so that they
 * are set before it runs. The constructor of Cors brings the configured lists into one letter
 * case, and the const checks then compare against those lists without changing them. CorsLayer
 * sorts each request into one of two paths: a preflight is answered on the spot, while anything
 * else gets its headers and goes on to the wrapped handler. A refusal shows only as missing
 * Access-Control headers, never as an error status, because it is the browser that enforces the
 * rule.
 */
#include "api/cors.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "web/response_writer.h"

namespace gw::api {
namespace {

// Used on the configured method names only; a request's method is never converted.
std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char above 0x7F can have.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Both arguments must already be in the same letter case. Only the first "*" is a wildcard; a
// later one belongs to the suffix and has to appear literally in the origin.
bool EntryMatches(std::string_view entry, std::string_view origin) {
  const std::size_t star = entry.find('*');
  if (star == std::string_view::npos) return entry == origin;
  std::string_view prefix = entry.substr(0, star), suffix = entry.substr(star + 1);
  // The length test stops prefix and suffix from sharing characters: for the entry "ab*bc" the
  // origin "abc" passes both the prefix and the suffix test, but 3 is less than 2 + 2, so it is
  // refused. The "*" may stand for nothing, so "abbc" matches.
  return origin.size() >= prefix.size() + suffix.size() && origin.starts_with(prefix) &&
         origin.ends_with(suffix);
}

// Splits at commas and spaces and returns the names in canonical form, in the order sent and with
// duplicates kept. An empty list, or one of separators only, gives an empty result.
std::vector<std::string> SplitHeaderList(std::string_view list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ')) ++i;
    std::size_t j = i;
    while (j < list.size() && list[j] != ',' && list[j] != ' ') ++j;
    // After trailing separators i is already at the end and j equals i; the test keeps an empty
    // name out, which HeaderAllowed would otherwise refuse along with the whole preflight.
    if (j > i) out.push_back(CanonicalHeaderKey(list.substr(i, j - i)));
    i = j;
  }
  return out;
}

}  // namespace

// Lowers the entries on each call, so it can be given a list straight from the configuration. An
// empty list admits nothing.
bool OriginAllowed(const std::vector<std::string>& allowed, std::string_view origin) {
  const std::string lower = base::AsciiLower(origin);
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
    return entry == "*" || EntryMatches(base::AsciiLower(entry), lower);
  });
}

// Applying it twice changes nothing, so configured and requested names meet in one form:
// "X-csrf-token" and "x-csrf-token" both become "X-Csrf-Token".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // Any character other than these two ends the upper-case position, digits included: "x-1a"
    // becomes "X-1a".
    upper = c == '-' || c == '_';
  }
  return out;
}

// The options are taken by value, so the method list can be moved out while the other lists are
// still read below.
Cors::Cors(CorsOptions options) : methods_(std::move(options.allowed_methods)) {
  for (auto& origin : options.allowed_origins) {
    // The flag spares the list search for each request and also selects the literal "*" as the
    // answer in place of the request's own origin.
    if (origin == "*") all_origins_ = true;
    origins_.push_back(base::AsciiLower(origin));
  }
  for (auto& m : methods_) m = Upper(m);
  // Added whatever the configuration says, so a list without "Origin" still admits it. With the
  // default list it is stored twice, which does not matter to a search.
  headers_.push_back("Origin");
  for (const auto& h : options.allowed_headers) headers_.push_back(CanonicalHeaderKey(h));
}

bool Cors::OriginAllowed(std::string_view origin) const {
  // The api:: qualifier is required, since the member of the same name hides the free function
  // here.
  return all_origins_ || api::OriginAllowed(origins_, origin);
}

// An OPTIONS request without that header, or with an empty one, is an ordinary request and reaches
// the wrapped handler.
bool Cors::IsPreflight(const http::Request& request) {
  if (request.method != "OPTIONS") return false;
  const auto method = request.headers.Get("Access-Control-Request-Method");
  return method && !method->empty();
}

// Exactly as sent: methods are case-sensitive, and the router answers a
// method in another case as an unknown one.
bool Cors::MethodAllowed(std::string_view method) const {
  // Admitted even when the configured methods leave it out.
  if (method == "OPTIONS") return true;
  return std::find(methods_.begin(), methods_.end(), method) != methods_.end();
}

// Expects a name that has been through CanonicalHeaderKey; in any other form an admitted header
// would not be found.
bool Cors::HeaderAllowed(std::string_view canonical) const {
  return std::find(headers_.begin(), headers_.end(), canonical) != headers_.end();
}

// All or nothing: one refused origin, method or header name returns before the first
// Access-Control header is set, so the browser never sees a partial grant.
void Cors::PreflightHeaders(const http::Request& request, http::Headers& out) const {
  // Added before any check, because a refusal depends on these request headers as much as a grant
  // does and a shared cache must keep the answers apart.
  out.Add("Vary", "Origin");
  out.Add("Vary", "Access-Control-Request-Method");
  out.Add("Vary", "Access-Control-Request-Headers");
  const auto origin = request.headers.Get("Origin");
  if (!origin || origin->empty() || !OriginAllowed(*origin)) return;
  const std::string method(request.headers.Get("Access-Control-Request-Method").value_or(""));
  if (!MethodAllowed(method)) return;
  const auto requested = SplitHeaderList(request.headers.Get("Access-Control-Request-Headers").value_or(""));
  for (const auto& h : requested) {
    if (!HeaderAllowed(h)) return;
  }
  // The origin goes back as the browser sent it, not in the lower case used for matching, since
  // the browser compares it with its own.
  out.Set("Access-Control-Allow-Origin", all_origins_ ? "*" : std::string(*origin));
  // Names only the method asked for, not the whole configured list.
  out.Set("Access-Control-Allow-Methods", method);
  // With no header names requested, Access-Control-Allow-Headers is left out altogether.
  if (!requested.empty()) {
    std::string joined;
    for (const auto& h : requested) {
      if (!joined.empty()) joined += ", ";
      joined += h;
    }
    out.Set("Access-Control-Allow-Headers", std::move(joined));
  }
}

// Only sets headers and reports no verdict; CorsLayer runs the wrapped handler in either case.
void Cors::ActualRequestHeaders(const http::Request& request, http::Headers& out) const {
  out.Add("Vary", "Origin");
  const auto origin = request.headers.Get("Origin");
  if (!origin || origin->empty() || !OriginAllowed(*origin) || !MethodAllowed(request.method)) {
    return;
  }
  out.Set("Access-Control-Allow-Origin", all_origins_ ? "*" : std::string(*origin));
}

// The handler keeps a reference to `cors`, which must therefore outlive it and every request still
// running in it.
http::Handler CorsLayer(const LiveCors& cors, http::Handler next) {
  return [&cors, next = std::move(next)](http::Request& request,
                                         http::ResponseWriter& writer) -> boost::asio::awaitable<void> {
    // Read once: the request is answered by one version from start to end.
    const Cors& settings = cors.Current();
    if (Cors::IsPreflight(request)) {
      // A refused preflight also gets the 200 below, with only the Vary headers to show for it.
      settings.PreflightHeaders(request, writer.headers());
      co_await writer.Send(200, "", "");
      co_return;
    }
    // Must come before `next`, which may send the response and its headers.
    settings.ActualRequestHeaders(request, writer.headers());
    co_await next(request, writer);
  };
}

http::Handler CorsLayer(Cors cors, http::Handler next) {
  // On the heap so that the address held by the inner layer stays the same when the handler is
  // moved or copied. The returned lambda owns a share, and copies of it use the same settings.
  auto fixed = std::make_shared<const LiveCors>(std::move(cors));
  return [fixed, layer = CorsLayer(*fixed, std::move(next))](http::Request& request,
                                                             http::ResponseWriter& writer) {
    return layer(request, writer);
  };
}

}  // namespace gw::api
