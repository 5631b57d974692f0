// The gateway's REST interface as an OpenAPI 2.0 document built into the
// executable. The same text is published byte for byte at "/swagger.json" and
// read once to build the router's route table.
#pragma once

#include <string_view>

namespace gw::api {

// The document's basePath; every operation path is under it.
inline constexpr std::string_view kBasePath = "/orvane/http-gwy/";

// The pretty-printed document (two-space indentation, no final line end).
std::string_view ApiDocument();

}  // namespace gw::api
