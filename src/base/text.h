// Small text helpers every folder shares: ASCII case folding (header names,
// media types, origins, file extensions and spec keys compare without regard
// to ASCII case) and the host:port form of a listening address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gw::base {

// `text` with the ASCII letters A-Z lowered; every other byte unchanged.
std::string AsciiLower(std::string_view text);

// Equal when lowered as AsciiLower does.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// "host:port"; a host with a ":" (an IPv6 literal) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace gw::base
