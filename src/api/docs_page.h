// The human-readable documentation page of the API, rendered once from the
// document and served from memory.
#pragma once

#include <string>
#include <string_view>

namespace gw::api {

// A self-contained HTML page of the API `document` (title, every operation
// with its parameters and responses, the definitions) that links to the
// machine-readable document at `spec_url`. It loads nothing else, so it reads
// the same without internet access and without scripts.
std::string RenderDocsPage(std::string_view document, std::string_view spec_url);

// The page's Content-Security-Policy: it loads nothing, runs no script, and
// its one inline style is admitted by its SHA-256 hash.
std::string DocsPagePolicy();

}  // namespace gw::api
