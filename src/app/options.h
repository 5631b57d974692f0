// The command-line option parser of `start`: one long option per server
// setting, with its help text, default and environment variable.
#pragma once

#include <optional>

#include "http/server.h"

namespace gw::app {

inline constexpr const char* kTitle = "Vadric Orvane HTTP Gateway";
inline constexpr const char* kDescription = "This is the Public API for Vadric Orvane HTTP Gateway";

// Parses argv[1..] into the server's settings (positional arguments, the
// command word among them, are ignored; everything after "--" is
// positional). On a help request prints the usage text to standard output
// and returns 0; on any other failure prints the parser's message to
// standard error and returns 1; on success returns nothing.
std::optional<int> ParseServerOptions(http::ServerOptions& server, int argc, const char* const* argv);

}  // namespace gw::app
