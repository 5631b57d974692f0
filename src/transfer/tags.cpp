#include "transfer/tags.h"

#include <boost/json/object.hpp>

#include "log/logger.h"
#include "wire/base64.h"
#include "transfer/json.h"
#include "transfer/uuid.h"

namespace gw::transfer {
namespace {

namespace bj = boost::json;

constexpr std::string_view kNotAvailable = "NA";

std::string FirstHeader(const TagRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key.size() != name.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < key.size() && equal; ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
      equal = lower(key[i]) == lower(name[i]);
    }
    if (equal) return value;
  }
  return {};
}

// Host and port of one end of the connection, or "NA" for both when the
// address is unknown.
void SplitAddress(const TransferSpec& spec, const SocketAddress& address, std::string_view which,
                  std::string& host, std::string& port) {
  if (address.address.empty()) {
    log::With("transferID", spec.ID)
        .Warn(Format("Cannot split host and port from the request's %v address. Setting both "
                     "to NA",
                     which));
    host = kNotAvailable;
    port = kNotAvailable;
    return;
  }
  host = address.address;
  port = std::to_string(address.port);
}

bj::object XferIdOnly(const std::string& id) {
  bj::object orvane;
  orvane["xfer_id"] = id;
  return orvane;
}

std::string NewId(TransferSpec& spec) {
  spec.ID = NewUUID();
  return spec.ID;
}

// The shortest tags JSON that neither SetTransferTag keeps nor the command
// line takes.
constexpr std::size_t kUnusableTagsLength = (3 * (kMaxTagsBase64 + 1) + 3) / 4;
static_assert(!TagsFitCommandLine(kUnusableTagsLength) && TagsFitCommandLine(kUnusableTagsLength - 1));
// The member that brings a stand-in to that length. Not "orvane", so the
// gateway's own entry keeps its meaning; it never reaches the client.
constexpr std::string_view kFillerKey = "tags_dropped";
// Stands for an id the download draws: every id has this length.
constexpr std::string_view kDrawnIdStandIn = "00000000-0000-4000-8000-000000000000";

// How much longer the JSON of `object` grows when its member `key` (a name
// that needs no escaping) is set to a value written `value_length` bytes
// long, replacing any value there. Works on lengths, not on a copy: the tags
// may be megabytes.
std::ptrdiff_t GrowthBySetting(const bj::object& object, std::string_view key, std::size_t value_length) {
  if (const bj::value* old = object.if_contains(key)) {
    return static_cast<std::ptrdiff_t>(value_length) - static_cast<std::ptrdiff_t>(TagsToJson(*old).size());
  }
  // ,"key":value
  return static_cast<std::ptrdiff_t>((object.empty() ? 0 : 1) + key.size() + 3 + value_length);
}

// `tags` with the filler member that makes its JSON at least
// kUnusableTagsLength bytes long.
bj::value StandIn(bj::object tags) {
  if (TagsToJson(tags).size() >= kUnusableTagsLength) return tags;
  tags[kFillerKey] = "";
  const std::size_t length = TagsToJson(tags).size();
  // The filler's letters need no escaping: each adds one byte.
  if (length < kUnusableTagsLength) tags[kFillerKey] = std::string(kUnusableTagsLength - length, '.');
  return tags;
}

}  // namespace

void DropUnusableTags(TransferSpec& spec) {
  if (!spec.Tags.is_object()) {
    spec.Tags = nullptr;
    return;
  }
  const bj::object& tags = spec.Tags.get_object();
  const bj::value* orvane = tags.if_contains("orvane");
  try {
    if (orvane != nullptr && orvane->is_object()) {
      // SetTransferTag settles the id in the document and puts its gateway
      // section in place of any submitted "http-gateway". It keeps the whole
      // while that fits; else the settled document without the section
      // while that, the submitted section still in it, fits; else the
      // document becomes {"orvane":{"xfer_id":id}}.
      const bj::object& orvane_object = orvane->get_object();
      const bj::value* xfer_id = orvane_object.if_contains("xfer_id");
      const bool submitted_id = xfer_id != nullptr && xfer_id->is_string() && !xfer_id->get_string().empty();
      std::size_t settled = TagsToJson(spec.Tags).size();
      if (!submitted_id) {
        settled += GrowthBySetting(orvane_object, "xfer_id", kDrawnIdStandIn.size() + 2);  // quoted
      }
      if (settled * 4 / 3 < kMaxTagsBase64) return;
      if (const bj::value* section = orvane_object.if_contains("http-gateway")) {
        // The submitted section never reaches the client, but it decides
        // that a section that does not fit takes the submitted tags with it.
        // While the rest can fit beside a section, a filler string in its
        // place keeps the settled document kUnusableTagsLength - 1 bytes long,
        // just too long for the section to be left out alone.
        const std::size_t without = settled - TagsToJson(*section).size();  // "" for the section
        if (without + 2 <= kUnusableTagsLength - 1) {
          const std::size_t filler = kUnusableTagsLength - 1 - without - 2;
          spec.Tags.get_object()["orvane"].get_object()["http-gateway"] = std::string(filler, '.');
          return;
        }
      }
      bj::object kept;
      if (submitted_id) kept["xfer_id"] = *xfer_id;
      bj::object stand_in;
      stand_in["orvane"] = std::move(kept);
      spec.Tags = StandIn(std::move(stand_in));
    } else {
      // SetTransferTag puts {"xfer_id":id} under "orvane" and keeps the rest,
      // which the command line takes only while it fits.
      const std::size_t id_only = TagsToJson(XferIdOnly(std::string(kDrawnIdStandIn))).size();
      if (TagsFitCommandLine(TagsToJson(spec.Tags).size() + GrowthBySetting(tags, "orvane", id_only))) return;
      spec.Tags = StandIn(bj::object());
    }
  } catch (const json::JsonError&) {
    // Tags that cannot be written fail the download's tag builder; kept, so
    // that it fails the same way.
  }
}

std::optional<std::string> SetTransferTag(TransferSpec& spec, const TagRequest& request, int64_t zip_compression) {
  if (!spec.Tags.is_object()) {
    bj::object tags;
    tags["orvane"] = XferIdOnly(NewId(spec));
    spec.Tags = std::move(tags);
    return std::nullopt;
  }
  bj::object& tags = spec.Tags.get_object();
  bj::value* orvane_value = tags.if_contains("orvane");
  if (orvane_value == nullptr || !orvane_value->is_object()) {
    tags["orvane"] = XferIdOnly(NewId(spec));
    return std::nullopt;
  }
  bj::object& orvane = orvane_value->get_object();
  const bj::value* xfer_id = orvane.if_contains("xfer_id");
  if (xfer_id != nullptr && xfer_id->is_string() && !xfer_id->get_string().empty()) {
    spec.ID = std::string(xfer_id->get_string());
  } else {
    orvane["xfer_id"] = NewId(spec);
  }

  std::size_t before = 0;
  std::size_t after = 0;
  try {
    before = TagsToJson(spec.Tags).size();
    orvane["http-gateway"] = TransferTagToValue(getGatewayTransferTag(spec, request, zip_compression));
    after = TagsToJson(spec.Tags).size();
  } catch (const json::JsonError& e) {
    return std::string(e.what());
  }
  // The client receives the document in base64, which must stay below 4000
  // characters.
  if (after * 4 / 3 < kMaxTagsBase64) return std::nullopt;
  if (before * 4 / 3 < kMaxTagsBase64) {
    orvane.erase("http-gateway");
    return std::nullopt;
  }
  bj::object only_id;
  only_id["orvane"] = XferIdOnly(spec.ID);
  spec.Tags = std::move(only_id);
  return std::nullopt;
}

TransferTag getGatewayTransferTag(const TransferSpec& spec, const TagRequest& request, int64_t zip_compression) {
  TransferTag tag;
  tag.UUID = spec.ID;
  tag.ClientConnection = getClientConnection(spec, request);
  tag.TransferRequest = getTransferRequest(spec);
  tag.Archiver = getArchiver(spec, zip_compression);
  return tag;
}

ClientConnection getClientConnection(const TransferSpec& spec, const TagRequest& request) {
  ClientConnection connection;
  connection.XForwardedFor = FirstHeader(request, "X-Forwarded-For");
  connection.XRealIP = FirstHeader(request, "X-Real-IP");
  SplitAddress(spec, request.remote, "remote", connection.PeerIPAddress, connection.PeerTCPPort);
  SplitAddress(spec, request.local, "local", connection.LocalIPAddress,
               connection.LocalTCPPort);
  connection.XForwardedHost = FirstHeader(request, "X-Forwarded-Host");
  connection.XForwardedProto = FirstHeader(request, "X-Forwarded-Proto");
  connection.Forwarded = FirstHeader(request, "Forwarded");
  connection.UserAgent = FirstHeader(request, "User-Agent");
  return connection;
}

TransferRequest getTransferRequest(const TransferSpec& spec) {
  TransferRequest request;
  request.Direction = spec.Direction;
  request.TargetRate = std::to_string(spec.TargetRateKbps);
  request.FileCount = std::to_string(spec.Path.size());
  request.EncryptionAtRest = IsBlank(spec.ContentProtectionPassphrase) ? "no" : "yes";
  request.FileNamesObfuscation = spec.ObfuscateFileName ? "yes" : "no";
  return request;
}

Archiver getArchiver(const TransferSpec& spec, int64_t zip_compression) {
  Archiver archiver;
  if (spec.ZipRequired) {
    archiver.Method = "zip";
    archiver.CompressionRatio = std::to_string(zip_compression);
  } else {
    archiver.Method = "none";
    archiver.CompressionRatio = "N/A";
  }
  return archiver;
}

boost::json::value TransferTagToValue(const TransferTag& tag) {
  // boost::json::object keeps insertion order: members go in declaration order.
  const ClientConnection& c = tag.ClientConnection;
  bj::object connection;
  connection["peer_ip_address"] = c.PeerIPAddress;
  connection["peer_tcp_port"] = c.PeerTCPPort;
  connection["local_ip_address"] = c.LocalIPAddress;
  connection["local_tcp_port"] = c.LocalTCPPort;
  connection["x_forwarded_for"] = c.XForwardedFor;
  connection["x_real_ip"] = c.XRealIP;
  connection["x_forwarded_host"] = c.XForwardedHost;
  connection["x_forwarded_proto"] = c.XForwardedProto;
  connection["forwarded"] = c.Forwarded;
  connection["user_agent"] = c.UserAgent;

  const TransferRequest& r = tag.TransferRequest;
  bj::object request;
  request["direction"] = r.Direction;
  request["target_rate"] = r.TargetRate;
  request["file_count"] = r.FileCount;
  request["encryption_at_rest"] = r.EncryptionAtRest;
  request["filenames_obfuscation"] = r.FileNamesObfuscation;

  bj::object archiver;
  archiver["method"] = tag.Archiver.Method;
  archiver["compression_ratio"] = tag.Archiver.CompressionRatio;

  bj::object section;
  section["uuid"] = tag.UUID;
  section["client_connection"] = std::move(connection);
  section["transfer_request"] = std::move(request);
  section["archiver"] = std::move(archiver);
  return section;
}

std::string GetAnonymizePath(std::unordered_map<std::string, std::string>& replacements,
                             std::string_view path) {
  auto replace = [&](std::string_view name) -> const std::string& {
    auto [it, inserted] = replacements.try_emplace(std::string(name));
    if (inserted) it->second = base64UUID();
    return it->second;
  };
  std::string result;
  auto join = [&](std::string_view part) {
    if (part.empty()) return;
    if (!result.empty()) result += '/';
    result += part;
  };

  std::size_t slash = path.rfind('/');
  std::string_view directory = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);

  std::size_t start = 0;
  while (start < directory.size()) {
    std::size_t end = directory.find('/', start);
    if (end == std::string_view::npos) end = directory.size();
    if (end > start) join(replace(directory.substr(start, end - start)));
    start = end + 1;
  }

  std::size_t dot = name.rfind('.');
  std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
  std::string file = base.empty() ? std::string() : replace(base);
  file += extension;
  join(file);
  return result;
}

std::string base64UUID() {
  std::string encoded = base64::Encode(NewUUID());
  std::erase_if(encoded, [](char c) { return c == '/' || c == '+' || c == '='; });
  return encoded;
}

}  // namespace gw::transfer
