// Header fields that keep a browser from reading the gateway's own answers
// (its JSON, the API document, the docs page) as anything but what they say
// they are. Download responses carry the node's bytes and keep their own
// fields: nothing here is set on them.
#pragma once

#include <string>
#include <string_view>

#include "web/headers.h"

namespace gw::http {
class ResponseWriter;
}

namespace gw::api {

// "X-Content-Type-Options: nosniff": the answer is only ever its declared
// Content-Type (no JSON run as a script or a style sheet).
void SetNoSniff(http::Headers& headers);

// The Content-Security-Policy of a page that loads nothing and runs no
// script, whose only styling is one inline <style> element holding exactly
// `style`: everything refused but that element (by its SHA-256 hash), no
// base URI, no form target, framed only by its own origin.
std::string SelfContainedPagePolicy(std::string_view style);

}  // namespace gw::api
