/*
 * Parses the operator's host and port lists and answers whether a host or port is on them.
 * HostAllowlist::Parse sorts each entry into one of three lists: networks (single addresses
 * included), wildcard suffixes and exact names, the last two in lower case. Allows then looks an
 * address up among the networks only, and any other host among the names and suffixes. The first
 * malformed entry throws AllowlistError, so no partly read list is returned. PortAllowlist does
 * the same with ranges, a single port being a range of one.
 */
#include "base/node_allowlist.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/text.h"

namespace gw::base {
namespace {

// The entries of a comma-separated list with the blanks around each
// trimmed; none for blank text. An empty entry is kept (and refused).
std::vector<std::string_view> Entries(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  std::vector<std::string_view> entries;
  // Blank text gives no entries, whereas "a," gives two, the second empty, which both Parse
  // functions refuse.
  if (text.find_first_not_of(kBlanks) == std::string_view::npos) return entries;
  for (std::size_t start = 0;;) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::string_view entry = text.substr(start, comma - start);
    const std::size_t first = entry.find_first_not_of(kBlanks);
    entry = first == std::string_view::npos ? std::string_view()
                                            : entry.substr(first, entry.find_last_not_of(kBlanks) + 1 - first);
    entries.push_back(entry);
    if (comma == text.size()) return entries;
    start = comma + 1;
  }
}

[[noreturn]] void Malformed(std::string_view entry, std::string_view why) {
  throw AllowlistError(Format("entry (%v) %v", entry, why));
}

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsLabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Why `text` is not a sequence of dot-separated labels; nothing when it is.
std::optional<std::string_view> LabelsFault(std::string_view text) {
  for (std::size_t start = 0;;) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view label = text.substr(start, dot - start);
    // This also refuses a leading or a trailing dot, as in "example.com.".
    if (label.empty()) return "has an empty label";
    if (label.size() > 63) return "has a label longer than 63 bytes";
    if (!std::all_of(label.begin(), label.end(), IsLabelByte)) {
      return "holds a byte other than a letter, a digit, \"-\", \"_\" or \".\"";
    }
    if (dot == text.size()) return std::nullopt;
    start = dot + 1;
  }
}

// Why `name` is not a host name the list may hold; nothing when it is one.
std::optional<std::string_view> NameFault(std::string_view name) {
  if (name.size() > 253) return "is longer than 253 bytes";
  if (auto fault = LabelsFault(name)) return fault;
  const std::size_t dot = name.rfind('.');
  if (IsDigits(dot == std::string_view::npos ? name : name.substr(dot + 1))) {
    return "ends in a label of digits only, as no name does";
  }
  return std::nullopt;
}

struct Address {
  int family = 0;
  std::array<uint8_t, 16> bytes{};
};

// `text` read as an IPv4 (dotted quad) or IPv6 address, as inet_pton reads it.
std::optional<Address> ReadAddress(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);  // NUL-terminated, and a NUL inside fails below
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  // The bytes start at zero and an IPv4 address fills only the first four. The other twelve stay
  // zero, which Parse relies on when it compares all sixteen.
  Address address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

int Bits(int family) { return family == AF_INET ? 32 : 128; }

// Whether the first `prefix` bits of `a` and `b` agree.
bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  // A prefix of 20 compares 2 whole bytes, then the top 4 bits of the third with the mask 0xF0.
  const int bytes = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(bytes)) != 0) return false;
  // Besides having nothing left to compare, a prefix of 128 would index byte 16, one past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[bytes] & mask) == (b[bytes] & mask);
}

std::optional<uint16_t> ReadPort(std::string_view text) {
  unsigned value = 0;
  // Five digits at most fit an unsigned, so from_chars cannot overflow and its result needs no
  // check.
  if (!IsDigits(text) || text.size() > 5) return std::nullopt;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

HostAllowlist HostAllowlist::Parse(std::string_view text) {
  HostAllowlist list;
  for (std::string_view entry : Entries(text)) {
    if (entry.empty()) Malformed(entry, "is empty");
    // The slash is looked for first, since no address or name may hold one.
    if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      const std::optional<Address> address = ReadAddress(entry.substr(0, slash));
      if (!address) Malformed(entry, "is not a CIDR range: no IPv4 or IPv6 address before the \"/\"");
      const std::string_view prefix_text = entry.substr(slash + 1);
      // Stays -1 when the text is not one to three digits, and the range check below then refuses
      // it.
      int prefix = -1;
      if (IsDigits(prefix_text) && prefix_text.size() <= 3) {
        std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
      }
      if (prefix < 0 || prefix > Bits(address->family)) {
        Malformed(entry, Format("is not a CIDR range: the prefix length is not 0..%v", Bits(address->family)));
      }
      Network network{address->family, address->bytes, prefix};
      std::array<uint8_t, 16> zero_beyond{};
      for (int bit = 0; bit < prefix; ++bit) {
        // Bits count from the most significant: bit 9 is in byte 1 under the mask 0x80 >> 1 =
        // 0x40.
        const auto mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        zero_beyond[bit / 8] |= static_cast<uint8_t>(network.address[bit / 8] & mask);
      }
      if (zero_beyond != network.address) {
        Malformed(entry, "is not a CIDR range: the address has bits set beyond the prefix length");
      }
      list.networks_.push_back(network);
      continue;
    }
    if (const std::optional<Address> address = ReadAddress(entry)) {
      // A single address becomes a network of full length, 32 or 128 bits, so Allows needs one
      // comparison for both kinds.
      list.networks_.push_back({address->family, address->bytes, Bits(address->family)});
      continue;
    }
    // Wildcards come before plain names because the star is no label byte and NameFault would
    // refuse it.
    if (entry.starts_with("*.")) {
      const std::string_view domain = entry.substr(2);
      if (auto fault = NameFault(domain)) Malformed(entry, Format("is not a wildcard: its domain %v", *fault));
      // The dot kept from the entry: "." + string trips a false -Wrestrict of GCC 12 at -O3.
      list.suffixes_.push_back(AsciiLower(entry.substr(1)));
      continue;
    }
    if (auto fault = NameFault(entry)) {
      Malformed(entry, Format("is neither a host name, a *.domain wildcard, an IPv4 or IPv6 address nor a "
                              "CIDR range: as a name it %v",
                              *fault));
    }
    list.names_.push_back(AsciiLower(entry));
  }
  return list;
}

bool HostAllowlist::Allows(std::string_view host) const {
  if (!restricted()) return true;
  // An address does not fall through to the names: NameFault keeps dotted quads out of them, and a
  // label cannot hold the colon of IPv6. The families must agree, since the bytes of an IPv4 and
  // an IPv6 address mean different things.
  if (const std::optional<Address> address = ReadAddress(host)) {
    return std::any_of(networks_.begin(), networks_.end(), [&](const Network& network) {
      return network.family == address->family && SamePrefix(network.address, address->bytes, network.prefix);
    });
  }
  const std::string lowered = AsciiLower(host);
  if (std::find(names_.begin(), names_.end(), lowered) != names_.end()) return true;
  return std::any_of(suffixes_.begin(), suffixes_.end(), [&](const std::string& suffix) {
    // The suffix keeps its dot, so ".example.com" matches "a.example.com" but not
    // "badexample.com". The domain itself is shorter than the suffix and needs an entry of its
    // own.
    if (lowered.size() <= suffix.size() || !lowered.ends_with(suffix)) return false;
    // What comes before the domain must be labels of a name of its own:
    // ".example.com" or "a..example.com" is none.
    return !LabelsFault(std::string_view(lowered).substr(0, lowered.size() - suffix.size()));
  });
}

PortAllowlist PortAllowlist::Parse(std::string_view text) {
  PortAllowlist list;
  for (std::string_view entry : Entries(text)) {
    if (entry.empty()) Malformed(entry, "is empty");
    const std::size_t dash = entry.find('-');
    // Without a dash, substr up to npos is the whole entry, and low serves as high too.
    // "8000-8010" is cut at index 4 into its two ends.
    const std::optional<uint16_t> low = ReadPort(entry.substr(0, dash));
    const std::optional<uint16_t> high = dash == std::string_view::npos ? low : ReadPort(entry.substr(dash + 1));
    if (!low || !high) Malformed(entry, "is neither a port 1..65535 nor a range LOW-HIGH of such ports");
    // Equal ends are accepted as a range of one port.
    if (*low > *high) Malformed(entry, "is a range whose low end is above its high end");
    list.ranges_.push_back({*low, *high});
  }
  return list;
}

bool PortAllowlist::Allows(int64_t port) const {
  if (!restricted()) return true;
  // Both ends belong to the range. The comparison is made in 64 bits, so a negative or too large
  // port matches nothing instead of wrapping into a range.
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const Range& range) { return port >= range.low && port <= range.high; });
}

}  // namespace gw::base
