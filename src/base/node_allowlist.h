// Which nodes the transfer client may be sent to: the operator's list of
// hosts (exact names, "*.domain" wildcards, IPv4 and IPv6 addresses, CIDR
// ranges) and of ports (single ports and ranges). Pure logic: the
// configuration parses the lists, the endpoints ask them before a client
// starts. An empty list allows everything, as if there were none.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gw::base {

// A malformed entry: what() names it and says why.
class AllowlistError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class HostAllowlist {
 public:
  // Allows every host.
  HostAllowlist() = default;
  // Comma-separated entries, blanks around each ignored; blank text allows
  // every host. An entry is
  //   - a host name (letters, digits, "-" and "_" in dot-separated labels of
  //     at most 63 bytes, 253 in all; the last label not all digits, as no
  //     top-level domain is, so that a number form of an address such as
  //     "10.1" can never match a name), compared without regard to ASCII
  //     case;
  //   - "*.domain": any name that ends in ".domain" after at least one
  //     label of its own (a subdomain, not the domain itself);
  //   - an IPv4 or IPv6 address (IPv6 without brackets), or a CIDR range
  //     ADDRESS/PREFIX with no bit set beyond the prefix.
  // Throws AllowlistError for the first malformed entry (an empty one too).
  static HostAllowlist Parse(std::string_view text);

  bool restricted() const { return !names_.empty() || !suffixes_.empty() || !networks_.empty(); }
  // Whether the list holds host names or wildcards (beside addresses).
  bool names() const { return !names_.empty() || !suffixes_.empty(); }
  // Whether `host`, exactly as given, is allowed. A host that reads as an
  // IPv4 or IPv6 address is matched against the addresses and ranges only,
  // anything else against the names and wildcards only; nothing is
  // resolved. Always true when not restricted.
  bool Allows(std::string_view host) const;

 private:
  struct Network {
    int family = 0;  // AF_INET or AF_INET6
    std::array<uint8_t, 16> address{};
    int prefix = 0;  // leading bits that must match
  };
  std::vector<std::string> names_;     // lowered
  std::vector<std::string> suffixes_;  // lowered, with the leading dot: ".example.com"
  std::vector<Network> networks_;
};

class PortAllowlist {
 public:
  // Allows every port.
  PortAllowlist() = default;
  // Comma-separated ports 1..65535 and ranges LOW-HIGH (LOW <= HIGH),
  // blanks around each ignored; blank text allows every port. Throws
  // AllowlistError for the first malformed entry (an empty one too).
  static PortAllowlist Parse(std::string_view text);

  bool restricted() const { return !ranges_.empty(); }
  // Whether `port` is in one of the ranges; always true when not restricted.
  bool Allows(int64_t port) const;

 private:
  struct Range {
    uint16_t low = 0, high = 0;
  };
  std::vector<Range> ranges_;
};

// The two lists the gateway holds the transfer client to.
struct NodeAllowlist {
  HostAllowlist hosts;
  PortAllowlist ports;
};

}  // namespace gw::base
