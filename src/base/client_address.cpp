/*
 * Turns the peer's address and the forwarding header's field values into one client address.
 * ClientAddress checks the peer against the proxy list, has the values split into hops by
 * XForwardedForHops or ForwardedHops, and walks those hops from the right. Both splitters hand
 * each node to ReadNode, which relies on CanonicalAddress, so the same address compares equal
 * however it was written. Malformed input becomes a hop without an address instead of an error,
 * and that hop keeps its position because the walk has to stop there. No state is kept between
 * calls.
 */
#include "base/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.h"

namespace gw::base {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  // Text of blanks only has no first byte to cut from; the early return keeps npos out of substr.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) + 1 - first);
}

// A port 0..65535 in decimal digits.
bool IsPort(std::string_view text) {
  // At most five digits and nothing else, so the stoul below can neither throw nor overflow.
  // Leading zeros pass: "00080" is port 80.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoul(std::string(text)) <= 65535;
}

// An address as a forwarding header writes a node: IPv4, IPv6 (bare or in
// brackets), "[IPv6]:PORT" or "IPv4:PORT".
ForwardedHop ReadNode(std::string_view node) {
  if (node.starts_with('[')) {
    // For "[::1]:443" the bracket closes at index 4, the address is "::1" and the rest ":443". The
    // rest must be empty or a colon with a port.
    const std::size_t close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = node.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && IsPort(rest.substr(1)))) return std::nullopt;
    // The colon is looked for in the bracketed text, not in the result: an IPv4-mapped address
    // comes back in IPv4 form, without a colon, and is still valid in brackets.
    std::optional<std::string> address = CanonicalAddress(node.substr(1, close - 1));
    // Brackets hold IPv6 only.
    if (!address || node.substr(1, close - 1).find(':') == std::string_view::npos) return std::nullopt;
    return address;
  }
  // The whole text is tried first, so that a bare IPv6 address is not cut at one of its own
  // colons.
  if (std::optional<std::string> address = CanonicalAddress(node)) return address;
  // "IPv4:PORT": exactly one colon (more would be IPv6, which needs brackets
  // for a port).
  const std::size_t colon = node.find(':');
  if (colon == std::string_view::npos || node.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  if (!IsPort(node.substr(colon + 1))) return std::nullopt;
  const std::string_view host = node.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> address = CanonicalAddress(host);
  if (!address || address->find(':') != std::string::npos) return std::nullopt;
  return address;
}

// The parts of `text` between the separators `sep` that stand outside
// quoted strings (a backslash inside one quotes the next byte). An
// unterminated quoted string runs to the end; `closed` tells.
std::vector<std::string_view> SplitOutsideQuotes(std::string_view text, char sep, bool* closed = nullptr) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        // Steps over the escaped byte, so an escaped quote does not end the string. A backslash as
        // the last byte moves past the end and leaves the string open.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The part after the last separator is added even when empty, so n separators give n + 1 parts.
  parts.push_back(text.substr(start));
  if (closed) *closed = !quoted;
  return parts;
}

bool IsTokenByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenByte); }

// A parameter value: a token as it stands, a quoted string unquoted;
// nothing when it is neither.
std::optional<std::string> ReadValue(std::string_view value) {
  if (IsToken(value)) return std::string(value);
  // A lone quote is its own front and back; the size test keeps it from passing as an empty quoted
  // string.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    char c = value[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      // In a value of the four bytes quote, a, backslash, quote, the backslash is at index 2 and 2
      // + 2 reaches the size: the last quote is escaped and nothing closes the string.
      if (i + 2 >= value.size()) return std::nullopt;  // the closing quote escaped
      c = value[++i];
    }
    out += c;
  }
  return out;
}

// The hop one Forwarded element names.
ForwardedHop ElementHop(std::string_view element) {
  ForwardedHop hop;
  bool seen_for = false;
  // One bad pair voids the whole element, even beside a good "for". That includes the empty pair a
  // trailing semicolon leaves, and blanks around the equals sign, which make the name or the value
  // no token.
  for (std::string_view pair : SplitOutsideQuotes(element, ';')) {
    pair = TrimBlanks(pair);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = pair.substr(0, equals);
    const std::optional<std::string> value = ReadValue(pair.substr(equals + 1));
    if (!IsToken(name) || !value) return std::nullopt;
    if (!EqualsIgnoreCase(name, "for")) continue;
    // A parameter given twice leaves the hop in doubt.
    if (seen_for) return std::nullopt;
    seen_for = true;
    hop = ReadNode(*value);
  }
  return hop;
}

}  // namespace

std::optional<std::string> CanonicalAddress(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so text of that length is already too long.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  // inet_pton stops at the first NUL and would accept an address followed by other bytes.
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1) {
    return std::string(::inet_ntop(AF_INET, bytes.data(), out, sizeof out));
  }
  if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  // Ten zero bytes and two of 0xFF mark an IPv4-mapped address, whose IPv4 part is the last four
  // bytes, at offset 12. Written as IPv4, such a client shares one count with its plain IPv4 form.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0) {
    return std::string(::inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out));
  }
  return std::string(::inet_ntop(AF_INET6, bytes.data(), out, sizeof out));
}

std::vector<ForwardedHop> XForwardedForHops(const std::vector<std::string_view>& values) {
  std::vector<ForwardedHop> hops;
  for (std::string_view value : values) {
    for (std::size_t start = 0;;) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      const std::string_view element = TrimBlanks(value.substr(start, comma - start));
      // An unreadable element is kept as an empty hop. Dropping it would let the walk go on to
      // addresses further left that no trusted proxy vouches for.
      if (!element.empty()) hops.push_back(ReadNode(element));
      if (comma == value.size()) break;
      start = comma + 1;
    }
  }
  return hops;
}

std::vector<ForwardedHop> ForwardedHops(const std::vector<std::string_view>& values) {
  std::vector<ForwardedHop> hops;
  for (std::string_view value : values) {
    // Quoting is tracked per field value, so an open quote in one value does not swallow the next.
    bool closed = true;
    std::vector<std::string_view> elements = SplitOutsideQuotes(value, ',', &closed);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const std::string_view element = TrimBlanks(elements[i]);
      if (element.empty()) continue;
      // An unterminated quoted string makes the last element malformed.
      hops.push_back(!closed && i + 1 == elements.size() ? std::nullopt : ElementHop(element));
    }
  }
  return hops;
}

std::string ClientAddress(std::string_view peer, const HostAllowlist& trusted_proxies, ForwardingHeader header,
                          const std::vector<std::string_view>& values) {
  std::optional<std::string> canonical_peer = CanonicalAddress(peer);
  // Without a canonical form the peer cannot be matched against the list, so the header is
  // ignored.
  if (!canonical_peer) return std::string(peer);
  const auto trusted = [&](const std::string& address) {
    // An unrestricted list allows every host, so Allows alone would trust every peer.
    return trusted_proxies.restricted() && trusted_proxies.Allows(address);
  };
  if (!trusted(*canonical_peer) || values.empty()) return *canonical_peer;
  const std::vector<ForwardedHop> hops =
      header == ForwardingHeader::kForwarded ? ForwardedHops(values) : XForwardedForHops(values);
  std::string client = *std::move(canonical_peer);
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    if (!*hop) return client;  // the last trusted proxy could not tell who sent it
    client = **hop;
    if (!trusted(client)) return client;
  }
  return client;
}

}  // namespace gw::base
