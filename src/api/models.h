// The JSON records of the API: the download spec model that keeps undeclared
// members, the request body of the download submission, and the answer
// records (error, gateway information, submission result).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/errors.h"

namespace gw::api {

// A body that does not decode into a model; what() is the decoder's reason.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DownloadTransferSpecPathsItems0 {
  std::optional<std::string> Source;  // "source", required

  // Required "source"; a failure is a composite.
  std::optional<Error> Validate() const;
  bool operator==(const DownloadTransferSpecPathsItems0&) const = default;
};

struct DownloadTransferSpec {
  std::optional<std::string> Direction;   // "direction"
  // "paths"; null items are kept as nullopt.
  std::optional<std::vector<std::optional<DownloadTransferSpecPathsItems0>>> Paths;
  std::optional<std::string> RemoteHost;  // "remote_host"
  std::optional<std::string> Token;       // "token"
  // Every other member, by name; numbers are held as doubles.
  std::map<std::string, boost::json::value> DownloadTransferSpecAdditionalProperties;

  // Reads the model from a JSON object (`where` names it in reasons). Member
  // names match exactly. Throws DecodeError.
  static DownloadTransferSpec FromJSON(const boost::json::value& value,
                                       std::string_view where = "transfer_spec");
  // The four known members first (absent ones as null), then the additional
  // members in name order. Throws json::JsonError for a non-finite number.
  std::string MarshalJSON() const;
  // Required direction, paths (each present item's source), remote_host,
  // token; a composite of what failed, in that order.
  std::optional<Error> Validate() const;
  // &{direction [source ...] remote_host **** map[name:value ...]}
  std::string Text() const;

  bool operator==(const DownloadTransferSpec&) const = default;
};

struct PostTransferSpecForDownloadBody {
  std::optional<DownloadTransferSpec> TransferSpec;  // "transfer_spec"

  // Decodes a request body (one JSON document). Throws DecodeError.
  static PostTransferSpecForDownloadBody FromJSON(std::string_view text);
  std::optional<Error> Validate() const;
};

// Answer records; members that are empty or zero are left out (except
// GatewayConfig's "endpoints", written as null when there is no list).
struct ErrorResponse {
  std::string MessageCode;  // "_messageCode_"
  int64_t StatusCode = 0;   // "_statusCode_"
  std::string Exception;    // "exception"
  std::string Message;      // "message"

  std::string MarshalJSON() const;
};

struct GatewayConfig {
  std::string DownloadEndpoint;                   // "download_endpoint"
  std::optional<std::vector<std::string>> Endpoints;  // "endpoints"
  std::string Name;                               // "name"
  std::string UploadEndpoint;                     // "upload_endpoint"
  std::string Version;                            // "version"
  std::string WebsocketURL;                       // "websocket_url"

  std::string MarshalJSON() const;
};

struct TransferSpecDownloadResponse {
  std::string TransferSpecID;  // "transfer_spec_id"
  std::string URL;             // "url"

  std::string MarshalJSON() const;
};

}  // namespace gw::api
