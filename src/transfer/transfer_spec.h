// The transfer description a browser or application sends as JSON: node,
// credentials, paths, direction and options. Read from JSON by the download
// submission and the WebSocket upload, kept by the store, completed by the
// tag builder and turned into the transfer client's arguments.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/node_allowlist.h"

namespace gw::transfer {

struct Path {
  std::string Source;       // "source"
  std::string Destination;  // "destination"
  int64_t FileSize = 0;     // "file_size"

  bool operator==(const Path&) const = default;
};

using PathList = std::vector<Path>;

struct TransferSpec {
  std::string ID;                           // "id"
  int64_t Timestamp = 0;                    // "timestamp"
  std::string RemoteHost;                   // "remote_host"
  std::string Token;                        // "token" (secret)
  std::string RemoteUser;                   // "remote_user"
  std::string RemotePassword;               // "remote_password" (secret)
  std::string Authentication;               // "authentication"
  int64_t WispPort = 0;                     // "wisp_port"
  int64_t SSHPort = 0;                      // "ssh_port"
  std::string Direction;                    // "direction"
  bool CreateDir = false;                   // "create_dir"
  std::string DestinationRoot;              // "destination_root"
  std::string SourceRoot;                   // "source_root"
  std::string RatePolicy;                   // "rate_policy"
  int64_t TargetRateKbps = 0;               // "target_rate_kbps"
  int64_t MinRateKbps = 0;                  // "min_rate_kbps"
  boost::json::value Tags;                  // "tags"; null when absent
  bool LockRatePolicy = false;              // "lock_rate_policy"
  int64_t TargetRateCapKbps = 0;            // "target_rate_cap_kbps"
  bool LockTargetRate = false;              // "lock_target_rate"
  bool LockMinRate = false;                 // "lock_min_rate"
  std::string Resume;                       // "resume"
  std::string Cipher;                       // "cipher"
  std::string Cookie;                       // "cookie" (masked in text form)
  int64_t DgramSize = 0;                    // "dgram_size"
  std::string ContentProtectionPassphrase;  // "content_protection_passphrase" (secret)
  std::string ContentProtection;            // "content_protection"
  PathList Path;                            // "paths"
  bool ZipRequired = false;                 // "zip_required"
  std::string DownloadName;                 // "download_name"
  bool ObfuscateFileName = false;           // "obfuscate_file_names"

  bool operator==(const TransferSpec&) const = default;
};

// Reads a spec from JSON text / a parsed value. Keys select fields by JSON
// name (exact match preferred, else ignoring ASCII letter case); unknown keys
// are ignored; null leaves a field at its zero value; a value of the wrong
// type (string for a number, fraction for an integer, number for a string,
// integer out of the 64-bit range) fails the whole reading. A top-level null
// gives an empty spec. Throws json::JsonError with the reason.
TransferSpec TransferSpecFromJson(std::string_view text);
TransferSpec TransferSpecFromValue(const boost::json::value& value);

// Compact JSON (json.h rules): every field under its JSON name, in
// declaration order; absent tags as null. Throws json::JsonError when the tags
// hold a non-finite number.
std::string ToJson(const TransferSpec& spec);
// [{"source":..,"destination":..,"file_size":..},...]; an empty list is [].
std::string ToJson(const PathList& paths);
// The tags document as the transfer client receives it: object keys sorted,
// except the gateway's own section under "orvane"/"http-gateway", a record
// whose members keep their order. Throws json::JsonError.
std::string TagsToJson(const boost::json::value& tags);

// Text form for log lines and error parameters:
// &{<ID> <Timestamp> ... <ObfuscateFileName>} with the token, password,
// passphrase and cookie written as **** when not empty, tags as
// map[key:value ...] (<nil> when absent), paths as [{source destination size}].
std::string ToText(const TransferSpec& spec);
// The "%v" form: ToText.
std::ostream& operator<<(std::ostream& out, const TransferSpec& spec);
// map[k:v ...] / [a b] / <nil> form of a tags value.
std::string TagsText(const boost::json::value& tags);

// The memory a spec holds, estimated the same way on every call: its record,
// the bytes of every text, a record per path, and per node of the tags a
// value (and a member record with its key's bytes). Allocator overhead and
// spare capacity are left out. Never throws.
std::size_t HeldBytes(const TransferSpec& spec);

// A text of a spec that the transfer client could not receive unchanged. A
// NUL ends an argument or environment value early (the rest is silently
// lost); a line feed or carriage return in a path name splits the line it is
// framed in (a "File: " line of the upload stream, a line of the download's
// source file list) and lets a client inject further records.
struct UnpassableValue {
  std::string member;          // JSON path: "token", "paths[2].source"
  std::string_view character;  // "a NUL", "a line feed", "a carriage return"

  bool operator==(const UnpassableValue&) const = default;
};
// The first such text in `spec`, in field order, or nothing. Every text is
// checked for NUL; the path names and the source root (which prefixes each
// line of a source file list) for line breaks as well. The tags are passed
// on as encoded JSON and need no check.
std::optional<UnpassableValue> FindUnpassableValue(const TransferSpec& spec);
// The character of `text` that keeps it from being passed on ("a NUL", ...);
// `framed_in_line` adds line feed and carriage return.
std::optional<std::string_view> UnpassableCharacter(std::string_view text, bool framed_in_line);
// "<member> holds <character>, which cannot be passed to the transfer client"
std::string UnpassableText(std::string_view member, std::string_view character);

// A member of a spec that names a node the transfer client would be sent
// to and the gateway's allowlist does not admit.
struct RefusedNode {
  std::string_view member;  // "remote_host", "ssh_port" or "wisp_port"
  std::string_view what;    // "host" or "port"

  bool operator==(const RefusedNode&) const = default;
};
// The first such member of `spec`, in the order remote_host, ssh_port,
// wisp_port, or nothing. The host is compared exactly as the client gets it
// (untrimmed, unresolved). A member the client does not get (a blank host, a
// port of 0) leaves the client's own default and is not checked.
std::optional<RefusedNode> FindRefusedNode(const TransferSpec& spec, const base::NodeAllowlist& allowed);
// "<member> names a <what> this gateway does not serve"
std::string RefusedNodeText(std::string_view member, std::string_view what);

// True when `text` holds no character other than white space (ASCII and
// Unicode spaces).
bool IsBlank(std::string_view text);

}  // namespace gw::transfer
