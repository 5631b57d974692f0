// Media types of request and response bodies: parsing a Content-Type value,
// checking it against what an operation consumes, and choosing the response
// type from the Accept header. Pure logic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gw::api {

struct ParsedMediaType {
  std::string type;    // lower case, without parameters ("application/json")
  std::string reason;  // empty on success, else why the value does not parse
};

// Parses "type/subtype; name=value; ..." (RFC 7231 media type syntax).
ParsedMediaType ParseMediaType(std::string_view value);

// Whether a body of `type` (already parsed) is accepted by an operation
// consuming `allowed`: an exact match ignoring case, "*/*", or "type/*".
bool ContentTypeAllowed(const std::vector<std::string>& allowed, std::string_view type);

// The first offer the Accept values admit with the highest quality (most
// specific range on ties); the first offer when there is no Accept header or
// it lists nothing; "" when none is acceptable.
std::string NegotiateContentType(const std::vector<std::string_view>& accept_values,
                                 const std::vector<std::string>& offers);

}  // namespace gw::api
