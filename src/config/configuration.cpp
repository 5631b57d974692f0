/*
 * Holds the process-wide executable directory, works out the bound on concurrent transfers, takes
 * store addresses apart and gives the settings sections their log text. ParseRedisAddress peels a
 * URL from the left: scheme, credentials, servers, then master and database, using ParseHostPort
 * for each server. The parsers report malformed input as nullopt and neither throw nor log, so the
 * caller words the message. RedactRedisAddress searches the raw text on its own, so it also works
 * on an address the parser refuses.
 */
#include "config/configuration.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <ostream>
#include <utility>

#include "base/format.h"

namespace gw::config {
namespace {
// Empty until SetExecutableDir runs. There is no lock, and ExecutableDir hands out a reference, so
// a later set would change the text under whoever still holds it.
std::string g_executable_dir;
}  // namespace

const std::string& ExecutableDir() { return g_executable_dir; }
void SetExecutableDir(std::string dir) { g_executable_dir = std::move(dir); }

int64_t DefaultMaxConcurrentTransfers() {
  rlimit limit{};
  int64_t descriptors = 1024;  // the usual soft limit, should the query fail
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // RLIM_INFINITY is a huge unsigned value, and the minimum is taken as rlim_t before the cast,
    // so neither case can turn negative in int64_t.
    descriptors = limit.rlim_cur == RLIM_INFINITY
                      ? std::numeric_limits<int32_t>::max()
                      : static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int32_t>::max()));
  }
  // With 1024 descriptors the reserve is 256 and (1024 - 256) / 5 gives 153 transfers. With 100
  // the floor of 64 applies and 36 / 5 gives 7. Below 64 the difference is negative, and the outer
  // max lifts the result to 1.
  const int64_t reserve = std::max<int64_t>(64, descriptors / 4);
  return std::max<int64_t>(1, (descriptors - reserve) / kDescriptorsPerTransfer);
}

int64_t MaxConcurrentTransfers(const TransferConfig& transfer) {
  const int64_t configured = transfer.MaxConcurrentTransfers;
  if (configured > 0) return configured;
  // Worked out on the first call that needs it and then kept, so the bound stays the same for the
  // life of the process even if the descriptor limit is changed later. A negative setting ends up
  // here just as 0 does.
  static const int64_t derived = DefaultMaxConcurrentTransfers();
  return derived;
}

std::optional<HostPort> ParseHostPort(std::string_view text) {
  HostPort parsed;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // "[::1]:6379" gives host "::1" and port "6379". A bracket with nothing after it makes the
    // one-character substr empty, which differs from ":" and is refused, so close + 2 below stays
    // within the text.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    parsed.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    parsed.host = std::string(text.substr(0, colon));
    // A second colon means an IPv6 host without brackets, where "::1:6379" could not be told from
    // a longer address, so it is refused.
    if (parsed.host.find(':') != std::string::npos) return std::nullopt;
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing text such as "80x", and from_chars into an unsigned takes no
  // sign. Port 0 passes here; ParseRedisAddress refuses it itself.
  if (parsed.host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value > 65535) {
    return std::nullopt;
  }
  parsed.port = static_cast<uint16_t>(value);
  return parsed;
}

namespace {

constexpr std::string_view kRedisScheme = "redis://";
constexpr std::string_view kRedisTlsScheme = "rediss://";
constexpr std::string_view kRedisSentinelScheme = "redis-sentinel://";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; nothing for a '%' not followed by two hex digits.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie within the text: "%4" at the end leaves high at -1, which also keeps
    // low from reading past the end. "%40" gives 4 * 16 + 0 = 64, an '@'.
    const int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
    if (low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The whole text must be one non-negative number, so an empty text, "-1" and "2/3" all give
// nothing.
std::optional<int64_t> Database(std::string_view db) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), value);
  if (db.empty() || ec != std::errc() || end != db.data() + db.size() || value < 0) return std::nullopt;
  return value;
}

// The scheme's length, or 0 for none of the Redis schemes.
std::size_t SchemeLength(std::string_view url) {
  for (std::string_view scheme : {kRedisScheme, kRedisTlsScheme, kRedisSentinelScheme}) {
    if (url.starts_with(scheme)) return scheme.size();
  }
  return 0;
}

}  // namespace

std::optional<RedisAddress> ParseRedisAddress(std::string_view url) {
  const std::size_t scheme = SchemeLength(url);
  if (scheme == 0) return std::nullopt;
  RedisAddress parsed;
  parsed.tls = url.starts_with(kRedisTlsScheme);
  const bool sentinel = url.starts_with(kRedisSentinelScheme);
  url.remove_prefix(scheme);
  // The authority ends at the first '/'; its last '@' ends the credentials,
  // whose '/' (and ':' in the user) must be written %2F (%3A).
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const std::size_t colon = credentials.find(':');
    // A lone name before the '@' is refused, while ":secret@" is a password with an empty user.
    // Splitting at the first colon lets the password contain further colons unescaped.
    if (colon == std::string_view::npos) return std::nullopt;
    // Decoding comes after the splitting, so an escaped '@', ':' or '/' cannot be taken for a
    // separator: "u:p%40ss" yields the password "p@ss".
    std::optional<std::string> user = PercentDecoded(credentials.substr(0, colon));
    std::optional<std::string> password = PercentDecoded(credentials.substr(colon + 1));
    if (!user || !password) return std::nullopt;
    parsed.auth = true;
    parsed.user = std::move(*user);
    parsed.password = std::move(*password);
    authority.remove_prefix(at + 1);
  }
  // Each round takes one server up to the next comma. A trailing comma leaves an empty piece that
  // ParseHostPort refuses, and a comma is accepted only for Sentinel.
  while (true) {
    const std::size_t comma = authority.find(',');
    std::optional<HostPort> server = ParseHostPort(authority.substr(0, comma));
    if (!server || server->port == 0) return std::nullopt;
    parsed.servers.push_back(std::move(*server));
    if (comma == std::string_view::npos) break;
    if (!sentinel) return std::nullopt;
    authority.remove_prefix(comma + 1);
  }
  if (sentinel) {
    // "/MASTER" or "/MASTER/DB".
    if (path.size() < 2) return std::nullopt;
    path.remove_prefix(1);
    const std::size_t db_slash = path.find('/');
    parsed.master = std::string(path.substr(0, db_slash));
    if (parsed.master.empty()) return std::nullopt;
    // What remains has the same "/DB" form as in the plain schemes, so the step below serves both:
    // "/main/2" leaves "/2". A bare "/" fails there because the database text is empty.
    path = db_slash == std::string_view::npos ? std::string_view() : path.substr(db_slash);
  }
  if (!path.empty()) {
    std::optional<int64_t> db = Database(path.substr(1));
    if (!db) return std::nullopt;
    parsed.db = *db;
  }
  return parsed;
}

std::string RedactRedisAddress(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t begin = scheme + 3;
  const std::size_t slash = url.find('/', begin);
  // The search stops at the first '/' after the scheme, so an '@' in the path is not taken for the
  // end of credentials.
  const std::size_t at = url.substr(0, slash).rfind('@');
  if (at == std::string_view::npos || at < begin) return std::string(url);
  const std::size_t colon = url.substr(0, at).find(':', begin);
  const std::size_t secret = colon == std::string_view::npos ? begin : colon + 1;
  std::string out(url.substr(0, secret));
  out += "***";
  out += url.substr(at);
  return out;
}

// Fields are listed by hand, so a new one appears in the log only when added here; AdminAddress is
// not printed.
std::ostream& operator<<(std::ostream& out, const ServerConfiguration& c) {
  out << '{' << c.Cert << ' ' << c.Key << ' ' << c.Scheme << ' ' << c.Host << ' ' << c.Port << " [";
  for (std::size_t i = 0; i < c.Cors.size(); ++i) out << (i > 0 ? " " : "") << c.Cors[i];
  return out << "] " << c.InboundDataTimeout << '}';
}

std::ostream& operator<<(std::ostream& out, const VexaConfiguration& c) {
  return out << '{' << c.Dir << ' ' << c.PrivateKeyPath << ' ' << ToText(c.DebugEnabled) << ' '
             << c.LogDir << ' ' << c.DestinationRoot << ' ' << ToText(c.SendStdioTarTotalBytesAndFiles)
             << '}';
}

// Neither the spec store address nor its password is part of this text; keep secrets out when
// extending it, since the loader logs it.
std::ostream& operator<<(std::ostream& out, const TransferConfig& c) {
  return out << Format(
             "TransferConfig: ZipCompression - (%v),SourceFileListTmpDir - (%v), CapTransferPolicy - "
             "(%v), CapMaxTransferRate - (%v), CapMinTransferRate (%v), ManagementServerPort (%v)",
             c.ZipCompression, c.SourceFileListTmpDir, c.CapTransferPolicy, c.CapMaxTransferRate,
             c.CapMinTransferRate, c.ManagementServerPort);
}

}  // namespace gw::config
