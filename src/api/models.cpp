/*
 * Converts between JSON text and the API's records. A download submission enters through
 * PostTransferSpecForDownloadBody::FromJSON, which parses the text and hands the nested object to
 * DownloadTransferSpec::FromJSON; a value of the wrong JSON type ends decoding with a DecodeError.
 * An absent or null required member does not: it is kept as nullopt, and Validate, run afterwards,
 * reports it as a composite error. The MarshalJSON methods go the other way, the spec through
 * json::Writer and the small answer records by appending to a string.
 */
#include "api/models.h"

#include <boost/json.hpp>
#include <cmath>

#include "api/json_producer.h"
#include "base/format.h"
#include "base/text.h"
#include "transfer/json.h"
#include "transfer/transfer_spec.h"

namespace gw::api {
namespace {

[[noreturn]] void WrongType(const boost::json::value& v, std::string_view where,
                            std::string_view type) {
  throw DecodeError(Format("json: cannot unmarshal %s into %s of type %s", json::KindName(v), where, type));
}

// A member as the transfer spec reader finds it: its name in any letter
// case, the last one that is not null. What is checked here is then what the
// transfer client receives.
const boost::json::value* Member(const boost::json::object& obj, std::string_view key) {
  // Keeps scanning after a match so that a later spelling wins: {"token":"a","Token":"b"} gives
  // "b". A null never replaces an earlier value, so {"token":"a","TOKEN":null} still gives "a".
  const boost::json::value* found = nullptr;
  for (const auto& member : obj) {
    if (!member.value().is_null() && base::EqualsIgnoreCase(member.key(), key)) found = &member.value();
  }
  return found;
}

// Absent and null both come back as nullopt, which Validate later reports for required members; an
// empty string is a present value. Any other kind throws, with the member named as in
// "transfer_spec.token".
std::optional<std::string> OptionalString(const boost::json::object& obj, std::string_view key,
                                          std::string_view where) {
  const auto* v = Member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) WrongType(*v, Format("%s.%s", where, key), "string");
  return std::string(v->as_string());
}

// Generic values hold every number as a double; a number beyond the double
// range (read as an infinity) does not decode.
boost::json::value NumbersAsDoubles(const boost::json::value& v, std::string_view where) {
  // Recurses through arrays and objects, rebuilding them so that nested integers are converted
  // too. Integers beyond 2^53 are rounded: 9007199254740993 becomes 9007199254740992. Strings,
  // booleans and null pass through unchanged.
  switch (v.kind()) {
    case boost::json::kind::int64: return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
      if (!std::isfinite(v.get_double())) WrongType(v, where, "float64");
      return v;
    case boost::json::kind::array: {
      boost::json::array out;
      out.reserve(v.get_array().size());
      // Nested items keep the outer `where`, so a failure deep inside "tags" is reported against
      // "transfer_spec.tags", without an index or inner name.
      for (const auto& item : v.get_array()) out.push_back(NumbersAsDoubles(item, where));
      return out;
    }
    case boost::json::kind::object: {
      boost::json::object out;
      for (const auto& [k, item] : v.get_object()) out[k] = NumbersAsDoubles(item, where);
      return out;
    }
    default: return v;
  }
}

// An empty value writes nothing and leaves `first` alone, so the next member written still gets no
// leading comma. The caller writes the braces and passes one `first` through the whole object.
void AppendMember(std::string& out, std::string_view key, std::string_view value, bool& first) {
  if (value.empty()) return;
  out += first ? "" : ",";
  first = false;
  AppendJSONString(out, key);
  out += ':';
  AppendJSONString(out, value);
}

// A single validation error without a name is named after the member that
// holds it, and the name is put in front of its message; composites and
// named errors go on unchanged.
void NameLoneError(Error& err, const std::string& name) {
  if (err.kind == Error::Kind::kComposite || !err.name.empty()) return;
  err.name = name;
  err.message = name + err.message;
}

}  // namespace

// Checks presence, not content: an empty "source" string passes.
std::optional<Error> DownloadTransferSpecPathsItems0::Validate() const {
  if (!Source) return Composite({Required("source", "body")});
  return std::nullopt;
}

// Known members are looked up through Member, the rest are copied into the additional properties.
// Missing members do not throw here; callers run Validate for those.
DownloadTransferSpec DownloadTransferSpec::FromJSON(const boost::json::value& value,
                                                    std::string_view where) {
  if (!value.is_object()) WrongType(value, where, "DownloadTransferSpec");
  const auto& obj = value.get_object();
  DownloadTransferSpec m;
  m.Direction = OptionalString(obj, "direction", where);
  if (const auto* paths = Member(obj, "paths")) {
    const std::string paths_where = Format("%s.paths", where);
    if (!paths->is_array()) WrongType(*paths, paths_where, "[]DownloadTransferSpecPathsItems0");
    // Created before the loop so that "paths": [] becomes an empty list, which passes Validate,
    // while an absent or null "paths" stays nullopt and fails it.
    m.Paths.emplace();
    for (const auto& item : paths->get_array()) {
      if (item.is_null()) {
        // The null item keeps its place, so later items keep their index in the "paths.N" names
        // and MarshalJSON can write the null back.
        m.Paths->emplace_back();
        continue;
      }
      if (!item.is_object()) WrongType(item, paths_where, "DownloadTransferSpecPathsItems0");
      m.Paths->push_back(
          DownloadTransferSpecPathsItems0{OptionalString(item.get_object(), "source", paths_where)});
    }
  }
  m.RemoteHost = OptionalString(obj, "remote_host", where);
  m.Token = OptionalString(obj, "token", where);
  // Skips known names in any letter case, the same match Member uses. Otherwise a "TOKEN" member
  // would be held twice, as Token and as an additional property, and MarshalJSON would write both.
  for (const auto& [key, member] : obj) {
    if (base::EqualsIgnoreCase(key, "direction") || base::EqualsIgnoreCase(key, "paths") || base::EqualsIgnoreCase(key, "remote_host") ||
        base::EqualsIgnoreCase(key, "token")) {
      continue;
    }
    m.DownloadTransferSpecAdditionalProperties[std::string(key)] =
        NumbersAsDoubles(member, Format("%s.%s", where, std::string_view(key)));
  }
  return m;
}

// Absent known members are written as null, which FromJSON reads back as absent. The token is
// written in full here, unlike in Text.
std::string DownloadTransferSpec::MarshalJSON() const {
  json::Writer w;
  auto optional_string = [&w](const std::optional<std::string>& s) {
    if (s) {
      w.String(*s);
    } else {
      w.Null();
    }
  };
  w.BeginObject().Key("direction");
  optional_string(Direction);
  w.Key("paths");
  if (Paths) {
    w.BeginArray();
    for (const auto& item : *Paths) {
      if (!item) {
        w.Null();
        continue;
      }
      w.BeginObject().Key("source");
      optional_string(item->Source);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("remote_host");
  optional_string(RemoteHost);
  w.Key("token");
  optional_string(Token);
  for (const auto& [key, value] : DownloadTransferSpecAdditionalProperties) {
    w.Key(key).Value(value);
  }
  w.EndObject();
  return w.Take();
}

// Collects failures across the four members instead of stopping at the first, so one answer can
// name them together.
std::optional<Error> DownloadTransferSpec::Validate() const {
  std::vector<Error> errors;
  if (!Direction) errors.push_back(Required("direction", "body"));
  if (!Paths) {
    errors.push_back(Required("paths", "body"));
  } else {
    for (std::size_t i = 0; i < Paths->size(); ++i) {
      const auto& item = (*Paths)[i];
      if (!item) continue;
      if (auto err = item->Validate()) {
        // Only a lone unnamed error would be named after the item; a
        // composite goes on unchanged.
        NameLoneError(*err, Format("paths.%v", i));
        errors.push_back(std::move(*err));
        // One failing item is enough: for "paths": [{}, {}] the composite holds the error of item
        // 0 and none for item 1.
        break;
      }
    }
  }
  if (!RemoteHost) errors.push_back(Required("remote_host", "body"));
  if (!Token) errors.push_back(Required("token", "body"));
  if (errors.empty()) return std::nullopt;
  return Composite(std::move(errors));
}

// With direction "receive", sources "a" and "b", host "h" and a token set, the text starts
// "&{receive [a b] h **** " and goes on with the additional members.
std::string DownloadTransferSpec::Text() const {
  std::string out = "&{";
  out += Direction.value_or("");
  out += " [";
  if (Paths) {
    for (std::size_t i = 0; i < Paths->size(); ++i) {
      if (i) out += ' ';
      const auto& item = (*Paths)[i];
      out += item ? item->Source.value_or("") : "<nil>";
    }
  }
  out += "] ";
  out += RemoteHost.value_or("");
  out += ' ';
  // A fixed mask keeps the token and its length out of the text; an absent and an empty token both
  // print as nothing.
  out += Token.value_or("").empty() ? "" : "****";
  out += ' ';
  boost::json::object additional;
  for (const auto& [key, value] : DownloadTransferSpecAdditionalProperties) additional[key] = value;
  out += transfer::TagsText(additional);
  out += '}';
  return out;
}

// The document "null" yields an empty body rather than an exception, and Validate then reports the
// missing spec.
PostTransferSpecForDownloadBody PostTransferSpecForDownloadBody::FromJSON(std::string_view text) {
  boost::json::value doc;
  try {
    doc = json::Parse(text);
  } catch (const json::JsonError& e) {
    // Rethrown as DecodeError so that a caller has one exception type to catch for bad syntax and
    // wrong types alike.
    throw DecodeError(e.what());
  }
  PostTransferSpecForDownloadBody body;
  if (doc.is_null()) return body;
  if (!doc.is_object()) WrongType(doc, "value", "PostTransferSpecForDownloadBody");
  // This name is matched in its exact letter case, unlike the members inside the spec.
  if (const auto* spec = doc.get_object().if_contains("transfer_spec"); spec && !spec->is_null()) {
    body.TransferSpec = DownloadTransferSpec::FromJSON(*spec);
  }
  return body;
}

// A present spec's failure is wrapped in a further composite. The inner error is already a
// composite, so NameLoneError leaves its names as they are.
std::optional<Error> PostTransferSpecForDownloadBody::Validate() const {
  if (!TransferSpec) return Composite({Required("transfer_spec.transfer_spec", "body")});
  auto err = TransferSpec->Validate();
  if (!err) return std::nullopt;
  NameLoneError(*err, "transfer_spec.transfer_spec");
  return Composite({std::move(*err)});
}

std::string ErrorResponse::MarshalJSON() const {
  std::string out = "{";
  bool first = true;
  AppendMember(out, "_messageCode_", MessageCode, first);
  // Zero means "not set". A record with status 404 and message "x" gives
  // {"_statusCode_":404,"message":"x"}.
  if (StatusCode != 0) {
    out += first ? "" : ",";
    first = false;
    out += "\"_statusCode_\":" + std::to_string(StatusCode);
  }
  AppendMember(out, "exception", Exception, first);
  AppendMember(out, "message", Message, first);
  return out + "}";
}

std::string GatewayConfig::MarshalJSON() const {
  std::string out = "{";
  bool first = true;
  AppendMember(out, "download_endpoint", DownloadEndpoint, first);
  // Written in either case, so the comma depends just on whether the download endpoint was; from
  // here on `first` is false and later members start with a comma.
  out += first ? "\"endpoints\":" : ",\"endpoints\":";
  first = false;
  if (Endpoints) {
    out += '[';
    for (std::size_t i = 0; i < Endpoints->size(); ++i) {
      if (i) out += ',';
      AppendJSONString(out, (*Endpoints)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  AppendMember(out, "name", Name, first);
  AppendMember(out, "upload_endpoint", UploadEndpoint, first);
  AppendMember(out, "version", Version, first);
  AppendMember(out, "websocket_url", WebsocketURL, first);
  return out + "}";
}

std::string TransferSpecDownloadResponse::MarshalJSON() const {
  std::string out = "{";
  bool first = true;
  AppendMember(out, "transfer_spec_id", TransferSpecID, first);
  AppendMember(out, "url", URL, first);
  return out + "}";
}

}  // namespace gw::api
