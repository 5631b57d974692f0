// Transfer tags: the small JSON document of metadata that the transfer client
// passes on to the node. SetTransferTag settles the transfer id, keeps the
// submitter's tags and adds the gateway's section (who asked, what, how it is
// packed) under "orvane"/"http-gateway" while the document stays small
// enough for the client's command line. Also the path anonymiser of uploads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "transfer/transfer_spec.h"

namespace gw::transfer {

// Largest base64 estimate (length * 4 / 3) a tags document may reach.
inline constexpr std::size_t kMaxTagsBase64 = 4000;

// Whether a tags document whose JSON is `json_length` bytes long goes on the
// transfer client's command line (the command builder leaves a longer one
// out). SetTransferTag's own test is one byte stricter (below kMaxTagsBase64).
constexpr bool TagsFitCommandLine(std::size_t json_length) { return json_length * 4 / 3 <= kMaxTagsBase64; }

// One end of the HTTP connection.
struct SocketAddress {
  std::string address;  // IP literal without brackets; empty when unknown
  uint16_t port = 0;
};

// What the tag builder needs of the HTTP request of a transfer (for an upload
// the request that opened the WebSocket). Filled by the caller from
// request.remote, request.local and request.headers.fields().
struct TagRequest {
  SocketAddress remote;
  SocketAddress local;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ClientConnection {
  std::string PeerIPAddress;
  std::string PeerTCPPort;
  std::string LocalIPAddress;
  std::string LocalTCPPort;
  std::string XForwardedFor;
  std::string XRealIP;
  std::string XForwardedHost;
  std::string XForwardedProto;
  std::string Forwarded;
  std::string UserAgent;
};

struct TransferRequest {
  std::string Direction;
  std::string TargetRate;
  std::string FileCount;
  std::string EncryptionAtRest;
  std::string FileNamesObfuscation;
};

struct Archiver {
  std::string Method;
  std::string CompressionRatio;
};

struct TransferTag {
  std::string UUID;
  gw::transfer::ClientConnection ClientConnection;
  gw::transfer::TransferRequest TransferRequest;
  gw::transfer::Archiver Archiver;
};

// Sets spec.ID and spec.Tags (see the header comment); `zip_compression` is
// the configured ZIP level the archiver section reports. Returns the error
// text when the tags cannot be written as JSON, else nothing. Throws
// std::system_error when a fresh id cannot be drawn.
std::optional<std::string> SetTransferTag(TransferSpec& spec, const TagRequest& request, int64_t zip_compression);

// Replaces tags that could never reach the transfer client by a stand-in of
// bounded size (about 3 KB, plus a submitted "xfer_id"), so that a stored
// spec does not keep them: the download's SetTransferTag and command line
// make of the stand-in what they would have made of the original (the same
// id, the same tags or none on the command line). A submitted gateway section
// ("orvane"/"http-gateway"), which SetTransferTag replaces by its own, gives
// way to a filler of the length that keeps that outcome while the rest of
// the tags can still reach the client. Tags that are not an object become
// null (SetTransferTag replaces them whole); tags that fit are left as they
// are. Called on a submitted spec before it is stored.
void DropUnusableTags(TransferSpec& spec);

TransferTag getGatewayTransferTag(const TransferSpec& spec, const TagRequest& request, int64_t zip_compression);
// An unknown (empty) address gives "NA" for its host and port and a warning
// with "transferID".
ClientConnection getClientConnection(const TransferSpec& spec, const TagRequest& request);
TransferRequest getTransferRequest(const TransferSpec& spec);
Archiver getArchiver(const TransferSpec& spec, int64_t zip_compression);
// The gateway section as a JSON object whose members keep declaration order.
boost::json::value TransferTagToValue(const TransferTag& tag);

// Replaces every directory segment and the file's base name by a random name,
// keeping the extension (the text from the name's last "."). Equal names get
// equal replacements through `replacements`, which the caller keeps for one
// upload. The result is relative and has no empty segments.
std::string GetAnonymizePath(std::unordered_map<std::string, std::string>& replacements,
                             std::string_view path);
// One fresh replacement name: the base64 of a new UUID's text without "/",
// "+" and "=" (at most 48 letters and digits).
std::string base64UUID();

}  // namespace gw::transfer
