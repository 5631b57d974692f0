// The router over the gateway's own API document, against any method and
// request path. Input: the method, one space, the path as sent (still
// percent-encoded). Normalisation must be idempotent and leave no empty,
// "." or ".." segment in a rooted path; a match must be of the method asked
// for, exactly as sent, with one value per template parameter; percent-decoding must invert
// percent-encoding.
#include <algorithm>
#include <string>

#include "api/api_document.h"
#include "api/router.h"
#include "fuzz_support.h"

namespace {

using gw::api::Router;

const Router* router = nullptr;

void CheckNormalized(std::string_view path) {
  const std::string clean = gw::api::NormalizePath(path);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(gw::api::NormalizePath(clean) == clean);
  const bool rooted = !path.empty() && path.front() == '/';
  FUZZ_CHECK(rooted == (clean.front() == '/'));
  if (clean == "/" || clean == ".") return;
  FUZZ_CHECK(clean.back() != '/');
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  // Split into segments; in a rooted path none may be "." or "..", in a
  // relative one ".." may only lead.
  std::size_t start = rooted ? 1 : 0;
  bool leading = true;
  while (start <= clean.size()) {
    std::size_t end = std::min(clean.find('/', start), clean.size());
    const std::string_view seg = std::string_view(clean).substr(start, end - start);
    FUZZ_CHECK(!seg.empty() && seg != ".");
    if (seg == "..") {
      FUZZ_CHECK(!rooted && leading);
    } else {
      leading = false;
    }
    start = end + 1;
  }
}

void CheckPercent(std::string_view text) {
  std::string decoded;
  if (!gw::api::PercentDecode(text, decoded)) return;
  FUZZ_CHECK(decoded.size() <= text.size());
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : decoded) {
    encoded += '%';
    encoded += kHex[c >> 4];
    encoded += kHex[c & 15];
  }
  std::string again;
  FUZZ_CHECK(gw::api::PercentDecode(encoded, again));
  FUZZ_CHECK(again == decoded);
}

void CheckMatch(std::string_view method, std::string_view path) {
  const gw::api::RouteMatch match = router->Match(method, path);
  // Methods are case-sensitive: a route matches its method exactly, and a
  // method in another case is not among the allowed ones either.
  if (match.route) {
    FUZZ_CHECK(match.route->method == method);
    FUZZ_CHECK(match.allowed.empty());
    const auto parameters = std::count(match.route->path.begin(), match.route->path.end(), '{');
    FUZZ_CHECK(static_cast<std::size_t>(parameters) == match.params.size());
    return;
  }
  FUZZ_CHECK(match.params.empty());
  FUZZ_CHECK(std::is_sorted(match.allowed.begin(), match.allowed.end()));
  FUZZ_CHECK(std::adjacent_find(match.allowed.begin(), match.allowed.end()) == match.allowed.end());
  FUZZ_CHECK(std::find(match.allowed.begin(), match.allowed.end(), method) == match.allowed.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  router = new Router(gw::api::RoutesFromDocument(gw::api::ApiDocument()));
  FUZZ_CHECK(!router->routes().empty());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t space = text.find(' ');
  const std::string_view method = space == std::string_view::npos ? "GET" : text.substr(0, space);
  const std::string_view path = space == std::string_view::npos ? text : text.substr(space + 1);
  CheckNormalized(path);
  CheckPercent(path);
  CheckMatch(method, path);
  return 0;
}
