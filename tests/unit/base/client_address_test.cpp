/*
 * Feeds forwarding header values to the two hop parsers and to ClientAddress, and compares the
 * text that comes back. The first table fixes how field values become an ordered list of hops, in
 * which an element without a usable address still keeps its place. The second fixes how that list,
 * the connection's peer and the list of trusted proxies decide on one client address. The second
 * depends on the first: the choice goes from right to left, so a lost or reordered hop would
 * change the client.
 */
#include "base/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw::base {
namespace {

// The views point into string literals, which outlive the initializer list, so the returned vector
// stays valid. The braces choose the iterator-pair constructor, because a pointer to const char*
// does not convert to a string_view.
std::vector<std::string_view> Values(std::initializer_list<const char*> values) {
  return {values.begin(), values.end()};
}

// Every hop as text, "-" for one that names no address.
std::string HopsText(const std::vector<ForwardedHop>& hops) {
  std::string text;
  for (const ForwardedHop& hop : hops) {
    if (!text.empty()) text += ' ';
    // The dash keeps the position and count of hops visible: eight unusable elements must give
    // eight dashes, so a parser that dropped one would fail the comparison.
    text += hop ? *hop : "-";
  }
  return text;
}

TEST(ForwardingHeaders, ReadEveryHopOfEveryField) {
  struct Case {
    const char* name;
    bool forwarded;  // else X-Forwarded-For
    std::vector<std::string_view> values;
    // Hops from left to right, running on across the fields, joined by one blank. Empty list
    // elements leave no mark, unlike elements that name no address.
    const char* hops;
  } cases[] = {
      {"one address", false, Values({"192.0.2.1"}), "192.0.2.1"},
      {"blanks and empty elements", false, Values({" 192.0.2.1 ,, \t198.51.100.2 ,"}), "192.0.2.1 198.51.100.2"},
      {"fields in order", false, Values({"192.0.2.1, 192.0.2.2", "192.0.2.3"}), "192.0.2.1 192.0.2.2 192.0.2.3"},
      {"ports and brackets", false, Values({"192.0.2.1:8080, [2001:DB8::1]:443, [2001:db8::2], 2001:db8::3"}),
       "192.0.2.1 2001:db8::1 2001:db8::2 2001:db8::3"},
      {"IPv4-mapped IPv6 reads as IPv4", false, Values({"::ffff:192.0.2.9"}), "192.0.2.9"},
      {"what names no address", false,
       Values({"unknown, example.com, 192.0.2.1:99999, [192.0.2.1], [::1, 1.2.3, ::1:80x, 192.0.2.1:80:80"}),
       "- - - - - - - -"},
      {"Forwarded: for of each element, any case", true,
       Values({"for=192.0.2.60;proto=http;by=203.0.113.43, FOR=198.51.100.17"}), "192.0.2.60 198.51.100.17"},
      {"Forwarded: quoted IPv6 with port, IPv4 with port", true,
       Values({R"(for="[2001:db8:cafe::17]:4711", for="192.0.2.1:80")"}), "2001:db8:cafe::17 192.0.2.1"},
      {"Forwarded: commas and semicolons inside quotes", true,
       Values({R"(by="a,b;c";for=192.0.2.5, for=192.0.2.6)"}), "192.0.2.5 192.0.2.6"},
      {"Forwarded: fields in order", true, Values({"for=192.0.2.1", "for=192.0.2.2"}), "192.0.2.1 192.0.2.2"},
      {"Forwarded: elements that name no address", true,
       Values({R"(for=unknown, for=_hidden, proto=https, for=2001:db8::1, for="[2001:db8::1", for=192.0.2.1;for=192.0.2.2, for, =1, for=192.0.2.1 x)"}),
       "- - - - - - - - -"},
      {"Forwarded: an unterminated quote spoils its element only", true,
       Values({R"(for=192.0.2.1, for="192.0.2.2)"}), "192.0.2.1 -"},
      {"Forwarded: escapes in a quoted string", true, Values({R"(for="192.0.2.\7")"}), "192.0.2.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HopsText(c.forwarded ? ForwardedHops(c.values) : XForwardedForHops(c.values)), c.hops);
  }
}

TEST(ClientAddress, TakesTheForwardedClientOnlyFromTrustedProxies) {
  const HostAllowlist proxies = HostAllowlist::Parse("127.0.0.1, 10.0.0.0/8, fd00::/8");
  constexpr auto kXff = ForwardingHeader::kXForwardedFor;
  constexpr auto kFwd = ForwardingHeader::kForwarded;
  struct Case {
    const char* name;
    const char* peer;
    // Says how the values are read. A bare address read as Forwarded has no for parameter, so the
    // peer remains the result.
    ForwardingHeader header;
    // No values at all means the header is absent, while a single blank value is a header without
    // elements; both leave the peer as the client.
    std::vector<std::string_view> values;
    const char* client;
  } cases[] = {
      {"untrusted peer: a forged header changes nothing", "192.0.2.50", kXff, Values({"198.51.100.1"}),
       "192.0.2.50"},
      {"untrusted peer, Forwarded", "192.0.2.50", kFwd, Values({"for=198.51.100.1"}), "192.0.2.50"},
      {"trusted peer without the header", "127.0.0.1", kXff, {}, "127.0.0.1"},
      {"trusted peer, the header empty", "127.0.0.1", kXff, Values({" "}), "127.0.0.1"},
      {"trusted peer", "127.0.0.1", kXff, Values({"198.51.100.1"}), "198.51.100.1"},
      {"the right-most untrusted address, not what the client wrote before it", "127.0.0.1", kXff,
       Values({"203.0.113.9, 198.51.100.1, 10.1.2.3"}), "198.51.100.1"},
      {"every hop trusted: the left-most", "127.0.0.1", kXff, Values({"10.0.0.1, 10.0.0.2"}), "10.0.0.1"},
      {"a hop naming none: the last trusted proxy", "127.0.0.1", kXff, Values({"198.51.100.1, unknown, 10.0.0.2"}),
       "10.0.0.2"},
      {"the other header is not read", "127.0.0.1", kFwd, Values({"198.51.100.1"}), "127.0.0.1"},
      {"Forwarded through two proxies", "fd00::1", kFwd, Values({R"(for="[2001:db8::5]:1", for=10.9.9.9)"}),
       "2001:db8::5"},
      {"IPv4-mapped peer matches the IPv4 range", "::ffff:10.0.0.7", kXff, Values({"198.51.100.1"}),
       "198.51.100.1"},
      {"the peer in canonical form", "2001:DB8:0::1", kXff, {}, "2001:db8::1"},
      {"the forwarded client in canonical form", "127.0.0.1", kXff, Values({"2001:DB8:0:0::1"}), "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientAddress(c.peer, proxies, c.header, c.values), c.client);
  }
  // Nobody is trusted without a list.
  EXPECT_EQ(ClientAddress("127.0.0.1", HostAllowlist(), kXff, Values({"198.51.100.1"})), "127.0.0.1");
}

}  // namespace
}  // namespace gw::base
