// The Redis store addresses of transferconfig.spec_store taken apart, and
// their passwords kept out of what is logged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/configuration.h"

namespace gw::config {
namespace {

// One URL and the parts expected of it. The fields after valid have defaults, so a refused row
// needs only its text and false.
struct AddressCase {
  std::string url;
  bool valid;
  bool tls = false;
  std::vector<std::string> servers{};  // host:port, as ParseHostPort took them
  std::string master{};
  bool auth = false;
  std::string user{};
  std::string password{};
  int64_t db = 0;
};

TEST(RedisAddress, ParsesEachFormAndRefusesMalformedOnes) {
  const AddressCase cases[] = {
      {"redis://127.0.0.1:6379", true, false, {"127.0.0.1:6379"}},
      {"redis://cache.internal:6380/3", true, false, {"cache.internal:6380"}, "", false, "", "", 3},
      {"redis://[::1]:6379/0", true, false, {"::1:6379"}},
      {"redis://:s3cret@10.0.0.5:6379/2", true, false, {"10.0.0.5:6379"}, "", true, "", "s3cret", 2},
      {"redis://gw:pw@h:1", true, false, {"h:1"}, "", true, "gw", "pw"},
      // An empty password is still sent; "@" inside the credentials and the
      // escapes of what the URL reserves.
      {"redis://gw:@h:1", true, false, {"h:1"}, "", true, "gw", ""},
      {"redis://:p@ss@h:1", true, false, {"h:1"}, "", true, "", "p@ss"},
      {"redis://us%3Aer:p%2Fw%25%40x%00y@h:1", true, false, {"h:1"}, "", true, "us:er",
       std::string("p/w%@x\0y", 8)},
      {"rediss://:pw@redis.example:6380/1", true, true, {"redis.example:6380"}, "", true, "", "pw", 1},
      {"redis-sentinel://10.0.0.1:26379/mymaster", true, false, {"10.0.0.1:26379"}, "mymaster"},
      {"redis-sentinel://u:p@a:1,b:2,[::1]:3/main/4", true, false, {"a:1", "b:2", "::1:3"}, "main", true, "u",
       "p", 4},
      // Malformed.
      {"", false},
      {"http://h:1", false},
      {"redis://h", false},
      {"redis://h:0", false},
      {"redis://h:65536", false},
      {"redis://:1", false},
      {"redis://h:1/", false},
      {"redis://h:1/x", false},
      {"redis://h:1/-1", false},
      {"redis://h:1/+1", false},
      {"redis://h:1/1/2", false},
      {"redis://a:1,b:2", false},
      {"redis://pw@h:1", false},  // credentials without ':'
      {"redis://:p%4@h:1", false},
      {"redis://:p%zz@h:1", false},
      {"redis://:p/w@h:1", false},  // '/' must be %2F
      {"redis-sentinel://a:1", false},
      {"redis-sentinel://a:1/", false},
      {"redis-sentinel://a:1//2", false},
      {"redis-sentinel://a:1,/m", false},
      {"redis-sentinel://a:1/m/x", false},
      {"REDIS://h:1", false},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<RedisAddress> parsed = ParseRedisAddress(c.url);
    // A mismatch ends the test here, so an empty result on the next line is an expected refusal.
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!parsed) continue;
    EXPECT_EQ(parsed->tls, c.tls);
    std::vector<std::string> servers;
    // The host is held without the brackets of an IPv6 address, so [::1]:6379 is joined here as
    // ::1:6379.
    for (const HostPort& server : parsed->servers) servers.push_back(server.host + ":" + std::to_string(server.port));
    EXPECT_EQ(servers, c.servers);
    EXPECT_EQ(parsed->master, c.master);
    EXPECT_EQ(parsed->auth, c.auth);
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->db, c.db);
  }
}

// Redaction has to work on text that ParseRedisAddress refuses, since a mistyped address may be
// logged as well. It masks up to the last "@", so nothing of p@ss is left over. Without a ":" the
// whole credential is masked, as it may be the password itself.
TEST(RedisAddress, RedactionHidesThePasswordAlsoOfMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"redis://h:1/2", "redis://h:1/2"},
      {"redis://:s3cret@h:1/2", "redis://:***@h:1/2"},
      {"redis://gw:s3cret@h:1", "redis://gw:***@h:1"},
      {"rediss://gw:p@ss@h:1", "rediss://gw:***@h:1"},
      {"redis-sentinel://gw:s3cret@a:1,b:2/m", "redis-sentinel://gw:***@a:1,b:2/m"},
      // Malformed: no ':' in the credentials, no port; still nothing shown.
      {"redis://s3cret@h", "redis://***@h"},
      {"redis://:s3cret@", "redis://:***@"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(RedactRedisAddress(url), shown);
  }
}

}  // namespace
}  // namespace gw::config
