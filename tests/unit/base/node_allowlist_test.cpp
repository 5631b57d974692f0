/*
 * Pins down the allowlist texts for hosts and ports: which entries parse, what a parsed list
 * admits, and how a bad entry is reported. Each test parses a comma-separated text and then either
 * asks Allows about values at the edges of an entry or expects an AllowlistError. Host entries are
 * names, wildcards, addresses or address ranges, and the form of the host asked about decides
 * which of them can match. A blank text gives an unrestricted list that admits everything, while
 * an empty element between commas is an error.
 */
#include "base/node_allowlist.h"

#include <gtest/gtest.h>

#include <string>

namespace gw::base {
namespace {

TEST(HostAllowlist, MatchesHostsAsGiven) {
  const HostAllowlist list = HostAllowlist::Parse(
      " node.example , Other-Node_1.Example.COM,*.corp.example, 192.0.2.10, 10.8.0.0/13, "
      "2001:db8::/32, fd00::7, node");
  struct Case {
    // Taken as it stands, without trimming: a leading blank or a trailing dot in the host makes it
    // differ from the entry, although blanks around an entry are accepted.
    const char* host;
    bool allowed;
  } cases[] = {
      // exact names, without regard to ASCII case
      {"node.example", true},
      {"NODE.Example", true},
      {"other-node_1.example.com", true},
      {"node", true},
      {"node.example.", false},  // compared as given: the trailing dot makes another text
      {" node.example", false},
      {"node.examplex", false},
      {"xnode.example", false},
      {"sub.node.example", false},  // an exact name admits no subdomain
      {"other.example", false},
      // wildcards: subdomains at any depth, not the domain itself
      {"a.corp.example", true},
      {"A.B.Corp.Example", true},
      {"corp.example", false},
      {".corp.example", false},
      {"a..corp.example", false},
      {"acorp.example", false},
      {"a.corp.example.evil", false},
      {"a b.corp.example", false},
      // addresses and ranges, with their edges
      {"192.0.2.10", true},
      {"192.0.2.11", false},
      {"10.8.0.0", true},
      {"10.15.255.255", true},
      {"10.7.255.255", false},
      {"10.16.0.0", false},
      {"2001:db8::1", true},
      {"2001:DB8:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", true},
      {"2001:db9::", false},
      {"fd00::7", true},
      {"FD00:0:0::0007", true},  // the same address written otherwise
      {"fd00::8", false},
      {"[fd00::7]", false},  // brackets are no address
      {"::ffff:192.0.2.10", false},  // another family: not the IPv4 entry
      // number forms that a resolver may read as an address match nothing
      {"10.8.1", false},
      {"3232236042", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(list.Allows(c.host), c.allowed);
  }
}

TEST(HostAllowlist, AnAddressNeverMatchesANameEntry) {
  // A name entry that ends like an address still is a name: the host
  // 10.0.0.1 reads as an address and is matched against ranges only.
  EXPECT_THROW(HostAllowlist::Parse("*.0.1"), AllowlistError);
  // A wildcard must not admit an address, so a list made of names alone refuses both address
  // families.
  const HostAllowlist list = HostAllowlist::Parse("*.example");
  EXPECT_FALSE(list.Allows("10.0.0.1"));
  EXPECT_FALSE(list.Allows("::1"));
}

TEST(HostAllowlist, CidrEdges) {
  struct Case {
    const char* entry;
    const char* host;
    bool allowed;
  } cases[] = {
      {"0.0.0.0/0", "203.0.113.7", true},
      {"0.0.0.0/0", "::1", false},  // another family
      {"::/0", "2001:db8::1", true},
      {"::/0", "127.0.0.1", false},
      {"192.0.2.128/25", "192.0.2.128", true},
      {"192.0.2.128/25", "192.0.2.255", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.7/32", "192.0.2.7", true},
      {"192.0.2.7/32", "192.0.2.6", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"2001:db8:8000::/33", "2001:db8:ffff::", true},
      {"2001:db8:8000::/33", "2001:db8:7fff::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.host);
    EXPECT_EQ(HostAllowlist::Parse(c.entry).Allows(c.host), c.allowed);
  }
}

TEST(HostAllowlist, BlankTextAllowsEveryHost) {
  for (const char* text : {"", "  ", "\t"}) {
    SCOPED_TRACE(text);
    const HostAllowlist list = HostAllowlist::Parse(text);
    // Allows cannot tell a blank list from one that happens to admit the host, so restricted() is
    // the way to learn whether a limit was configured.
    EXPECT_FALSE(list.restricted());
    EXPECT_TRUE(list.Allows("anything.example"));
    EXPECT_TRUE(list.Allows("10.0.0.1"));
  }
  EXPECT_TRUE(HostAllowlist::Parse("node").restricted());
}

TEST(HostAllowlist, MalformedEntriesAreNamed) {
  struct Case {
    // An owned string, because the last row is built at run time: a label of 64 letters, one above
    // the limit of 63.
    std::string text;
    const char* named;  // the entry the error names
  } cases[] = {
      {"node.example,,other", "entry () is empty"},
      {"node.example,", "entry () is empty"},
      {"*", "entry (*)"},
      {"*.", "entry (*.)"},
      {"a.*.example", "entry (a.*.example)"},
      {"*example.com", "entry (*example.com)"},
      {"**.example.com", "entry (**.example.com)"},
      {"node..example", "entry (node..example)"},
      {"node.example.", "entry (node.example.)"},
      {"node/example", "entry (node/example)"},
      {"node:22", "entry (node:22)"},
      {"[::1]", "entry ([::1])"},
      {"10.0.0", "entry (10.0.0)"},
      {"256.0.0.1", "entry (256.0.0.1)"},
      {"10.0.0.0/33", "entry (10.0.0.0/33)"},
      {"::/129", "entry (::/129)"},
      {"10.0.0.0/", "entry (10.0.0.0/)"},
      {"10.0.0.0/-1", "entry (10.0.0.0/-1)"},
      {"10.0.0.1/8", "bits set beyond the prefix"},
      {"2001:db8::1/32", "bits set beyond the prefix"},
      {"name.example/24", "entry (name.example/24)"},
      {"h\xC3\xA9.example", "entry (h\xC3\xA9.example)"},
      {"ok.example, bad entry", "entry (bad entry)"},
      {std::string(64, 'a') + ".example", "longer than 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      HostAllowlist::Parse(c.text);
      // Reached when Parse returned instead of throwing. The failure is not fatal, so the
      // remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const AllowlistError& e) {
      // A substring is enough, since the message may carry a reason beside the entry. With several
      // entries it must name the bad one, as in "ok.example, bad entry".
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

TEST(PortAllowlist, PortsAndRanges) {
  // 1-1 shows that a range may hold a single port; its ends may be equal but not reversed, as 10-5
  // is refused below.
  const PortAllowlist list = PortAllowlist::Parse("22, 33001-33010 ,65535,1-1");
  struct Case {
    // Wider than a port on purpose: 65536 + 22 would become 22 if it were cut to 16 bits, and
    // would then be admitted.
    int64_t port;
    bool allowed;
  } cases[] = {
      {22, true},     {21, false},    {23, false},    {33001, true}, {33005, true},  {33010, true},
      {33000, false}, {33011, false}, {65535, true},  {1, true},     {0, false},     {-22, false},
      {65536 + 22, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(list.Allows(c.port), c.allowed);
  }
  EXPECT_TRUE(list.restricted());
  EXPECT_FALSE(PortAllowlist::Parse(" ").restricted());
  EXPECT_TRUE(PortAllowlist::Parse("").Allows(12345));
}

TEST(PortAllowlist, MalformedEntriesAreNamed) {
  // Covers numbers outside 1 to 65535, empty elements, open or reversed ranges, signs, hexadecimal
  // and inner blanks.
  for (const char* text : {"0", "65536", "22,", ",22", "a", "22-", "-22", "10-5", "1-2-3", "+22", "22 23",
                           "100000", "0x16", "2 2"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(PortAllowlist::Parse(text), AllowlistError);
  }
  try {
    // The valid 22 comes first, so the error has to single out the second entry rather than quote
    // the whole text.
    PortAllowlist::Parse("22,10-5");
    ADD_FAILURE() << "accepted";
  } catch (const AllowlistError& e) {
    EXPECT_NE(std::string(e.what()).find("entry (10-5)"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace gw::base
