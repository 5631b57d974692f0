// The gateway's settings record, filled once at start-up from the two
// properties files beside the executable and read-only afterwards (no lock).
// The entry point owns it and hands it (or the part they need) to the layers.
// A configuration reload never writes it: what a reload may change (the TLS
// certificate pair, the CORS origins) lives where it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace gw::config {

struct ServerConfiguration {
  std::string Cert;
  std::string Key;
  std::string Scheme;
  std::string Host;
  int64_t Port = 0;
  std::vector<std::string> Cors;
  int64_t InboundDataTimeout = 0;
  // "HOST:PORT" of the operators' listener (metrics, health); empty: none.
  std::string AdminAddress{};
};

struct VexaConfiguration {
  std::string Dir;
  std::string PrivateKeyPath;
  bool DebugEnabled = false;
  std::string LogDir;
  std::string DestinationRoot;
  bool SendStdioTarTotalBytesAndFiles = false;
  // Derived at start-up (not a key): Dir joined with "vexa".
  std::string ExecutablePath{};
};

struct TransferConfig {
  int64_t ZipCompression = 0;
  std::string SourceFileListTmpDir;
  std::string CapTransferPolicy;
  int64_t CapMaxTransferRate = 0;
  int64_t CapMinTransferRate = 0;
  std::string ScpPassphrase;
  int64_t ManagementServerPort = 0;
  // 0: the default bound (see MaxConcurrentTransfers).
  int64_t MaxConcurrentTransfers = 0;
  // Where submitted specs wait for their download: empty for the gateway's
  // own memory, or a Redis address (ParseRedisAddress) for a store several
  // gateways share. Holds the password: log RedactRedisAddress of it.
  std::string SpecStore{};
  // PEM file of the certificate authorities a rediss:// server's certificate
  // is checked against; empty for the system's store.
  std::string SpecStoreCaFile{};
  // From transferconfig.spec_store_password, its _file key or the systemd
  // credential spec_store_password; sent with AUTH when not empty.
  std::string SpecStorePassword{};
  // Seconds an unfetched spec stays, in either store.
  int64_t SpecExpiry = 86400;
  // Bounds of the in-memory store: specs, and the bytes they hold together
  // (transfer::HeldBytes).
  int64_t SpecStoreMaxEntries = 100000;
  int64_t SpecStoreMaxBytes = 256 << 20;
  // Bytes the source file lists that exist at once may hold together; a
  // download whose list would go beyond them is refused.
  int64_t SourceFileListMaxBytes = int64_t{1} << 30;

  // The nodes a transfer client may be sent to, as the keys' texts
  // (comma-separated; empty: any), read by AllowedNodes (config/checks.h).
  std::string AllowedHosts{};
  std::string AllowedPorts{};
  // Threads that deflate large ZIP entries for all downloads together; 0:
  // one per core the process may use.
  int64_t ZipThreads = 0;
};

// Fair shares per client address, all off by default: which peers are
// proxies whose forwarded client address counts, and the bounds each client
// address is held to. Read by the request pipeline and the endpoints
// (config/checks.h: configureClientShares, TrustedProxies).
struct ClientShareConfig {
  // serverconfig.trusted_proxies: comma-separated addresses and CIDR ranges
  // (empty: no proxy is trusted, the peer is the client).
  std::string TrustedProxies{};
  // serverconfig.forwarded_header: "X-Forwarded-For" or "Forwarded".
  std::string ForwardedHeader = "X-Forwarded-For";
  // serverconfig.client_request_rate: API requests per second one client
  // address may make (0: unbounded); serverconfig.client_request_burst: how
  // many it may make at once (0: the rate rounded up, at least 1).
  double RequestRate = 0;
  int64_t RequestBurst = 0;
  // transferconfig.max_transfers_per_client and
  // transferconfig.max_specs_per_client (0: unbounded).
  int64_t MaxTransfersPerClient = 0;
  int64_t MaxSpecsPerClient = 0;
};

struct Configuration {
  ServerConfiguration ServerConfig;
  VexaConfiguration VexaConfig;
  gw::config::TransferConfig TransferConfig;
  ClientShareConfig ClientShares{};
  // Every key of either properties file with the text it was read as (the
  // override's value substituted, else the default's as written): what a
  // reload compares to tell which keys changed, whatever reads them.
  std::map<std::string, std::string, std::less<>> Values{};
};

// Text forms for the log. The server and client sections are their field
// values in order, blank-separated in braces (a list in brackets, booleans
// true/false); the transfer section has its own form, which leaves the
// passphrase out.
std::ostream& operator<<(std::ostream& out, const ServerConfiguration& c);
std::ostream& operator<<(std::ostream& out, const VexaConfiguration& c);
std::ostream& operator<<(std::ostream& out, const TransferConfig& c);

// Descriptors the gateway holds for one transfer: its ends of the child's
// three pipes, the child's process descriptor and the client's connection.
inline constexpr int64_t kDescriptorsPerTransfer = 5;

// How many transfer children may run at once when the configuration leaves
// it to the gateway: what the soft descriptor limit (RLIMIT_NOFILE) leaves
// after a quarter of it (at least 64) is kept for listeners, connections
// waiting for a request, logging and the management server, at
// kDescriptorsPerTransfer each; at least 1.
int64_t DefaultMaxConcurrentTransfers();
// The bound in force: transfer.MaxConcurrentTransfers when above 0, else
// DefaultMaxConcurrentTransfers().
int64_t MaxConcurrentTransfers(const TransferConfig& transfer);

// An address "HOST:PORT" (an IPv6 host in brackets) taken apart; nothing
// when malformed (no host, a port outside 0..65535).
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> ParseHostPort(std::string_view text);

// A Redis store address taken apart, one of
//   redis://[[USER]:PASSWORD@]HOST:PORT[/DB]
//   rediss://[[USER]:PASSWORD@]HOST:PORT[/DB]            (TLS)
//   redis-sentinel://[[USER]:PASSWORD@]HOST:PORT[,HOST:PORT...]/MASTER[/DB]
// USER and PASSWORD percent-decoded. Nothing when malformed: no host, a port
// outside 1..65535, a database that is not a number, a bad %-escape, a
// user without a password, a Sentinel address without its master's name.
struct RedisAddress {
  bool tls = false;
  // The server; with Sentinel the sentinels, asked in this order.
  std::vector<HostPort> servers;
  // Sentinel: the name the sentinels know the master by; else empty.
  std::string master;
  // Sent with AUTH on each connection when `auth`.
  bool auth = false;
  std::string user;
  std::string password;
  int64_t db = 0;
};
std::optional<RedisAddress> ParseRedisAddress(std::string_view url);
// The text with the password of a URL in it replaced by "***", for logs and
// messages; also for text that does not parse.
std::string RedactRedisAddress(std::string_view url);

// Directory of the running executable (symbolic links resolved), recorded
// by loadEnv for the loader.
const std::string& ExecutableDir();
void SetExecutableDir(std::string dir);

}  // namespace gw::config
