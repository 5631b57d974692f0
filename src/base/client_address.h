// Which client a request comes from, for the per-client shares: the peer's
// address, or, when the peer is one of the operator's trusted proxies, the
// client address the proxies forwarded in X-Forwarded-For or Forwarded
// (RFC 7239). Pure logic: the request pipeline hands in the peer and the
// header's field values; the headers are outside input and never throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/node_allowlist.h"

namespace gw::base {

// The IP literal `text` (IPv6 without brackets) in one text form per
// address: inet_ntop's, an IPv4-mapped IPv6 address as its IPv4 address.
// Nothing when `text` is no address.
std::optional<std::string> CanonicalAddress(std::string_view text);

// One hop a forwarding header names, leftmost (the first proxy's client)
// first: its address in canonical form, or nothing when the hop names none
// ("unknown", an obfuscated identifier, a malformed element).
using ForwardedHop = std::optional<std::string>;

// The hops of X-Forwarded-For field values: comma-separated addresses,
// blanks around each ignored; an IPv6 address may stand in brackets, and
// either may carry ":PORT" (brackets needed for IPv6). Empty elements are
// skipped, as a list's empty elements are.
std::vector<ForwardedHop> XForwardedForHops(const std::vector<std::string_view>& values);
// The hops of Forwarded field values: comma-separated elements of
// ";"-separated name=value pairs (values tokens or quoted strings, names
// without regard to case), the hop being the element's "for" parameter
// (IPv4, "[IPv6]", either with ":PORT"). An element without "for", with a
// "for" that names no address, or that does not parse is a hop with no
// address. Commas and semicolons inside quoted strings belong to the value.
std::vector<ForwardedHop> ForwardedHops(const std::vector<std::string_view>& values);

enum class ForwardingHeader { kXForwardedFor, kForwarded };

// The client of a request from `peer` (an IP literal): the peer itself unless
// it is in `trusted_proxies` (addresses and CIDR ranges; an unrestricted
// list trusts nobody). From a trusted peer, the header's hops are walked
// from the right: the first address that is not a trusted proxy is the
// client; a hop that names no address ends the walk at the last trusted
// proxy reached (the one who could not tell); when every hop is a trusted
// proxy the leftmost is the client. No header, or none with a hop: the peer.
// The result is canonical (CanonicalAddress), or `peer` as given when that
// is no address.
std::string ClientAddress(std::string_view peer, const HostAllowlist& trusted_proxies, ForwardingHeader header,
                          const std::vector<std::string_view>& values);

}  // namespace gw::base
