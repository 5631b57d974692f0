// The human-readable documentation page of the API, rendered once from the
// document's title and served from memory.
#pragma once

#include <string>
#include <string_view>

namespace gw::api {

// An HTML page titled `title` whose viewer loads the document from `spec_url`.
std::string RenderDocsPage(std::string_view title, std::string_view spec_url);

}  // namespace gw::api
