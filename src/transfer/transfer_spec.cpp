/*
 * Converts a TransferSpec to and from JSON, renders it as log text, and checks it before its
 * values are passed on. Two constant tables map JSON names to members; the reader, the writers,
 * the size estimate and the character check walk them, while the node check names its members
 * directly. Reading runs from ReadRecord to ReadField, which comes back through ReadPath for the
 * path list; writing mirrors this with WriteRecord and WritePaths. Tags hold arbitrary JSON, so
 * separate recursive functions walk them. The functions share no mutable state, and a reading that
 * throws yields no spec.
 */
#include "transfer/transfer_spec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ostream>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "base/trim_space.h"
#include "transfer/json.h"
#include "wire/utf8.h"

namespace gw::transfer {
namespace {

namespace bj = boost::json;

// One field of a record: JSON name, member, and whether its text form is
// masked. The tables list fields in declaration order; reading, writing and
// the text form all walk them.
template <typename Record>
struct FieldOf {
  using Member = std::variant<std::string Record::*, int64_t Record::*, bool Record::*,
                              bj::value Record::*, PathList Record::*>;
  // A view, not a copy: it must point at text that lives as long as the table, as the string
  // literals below do.
  std::string_view name;
  // The alternative held here decides which JSON kind is accepted and how the value is printed.
  // ReadField, WriteRecord and ToText treat PathList as their final else, so a new alternative
  // needs its own branch in all three.
  Member member;
  // Only ToText looks at this flag, and only for string members; ToJson writes the real value.
  bool secret = false;
};

using SpecField = FieldOf<TransferSpec>;
using PathField = FieldOf<gw::transfer::Path>;

// A member missing from this table would be neither read, written, shown nor checked for
// unpassable characters. The array size must equal the number of rows: with a larger size the
// spare entries would have an empty name and a null member pointer, which the walkers would then
// dereference.
const std::array<SpecField, 31> kSpecFields = {{
    {"id", &TransferSpec::ID},
    {"timestamp", &TransferSpec::Timestamp},
    {"remote_host", &TransferSpec::RemoteHost},
    {"token", &TransferSpec::Token, true},
    {"remote_user", &TransferSpec::RemoteUser},
    {"remote_password", &TransferSpec::RemotePassword, true},
    {"authentication", &TransferSpec::Authentication},
    {"wisp_port", &TransferSpec::WispPort},
    {"ssh_port", &TransferSpec::SSHPort},
    {"direction", &TransferSpec::Direction},
    {"create_dir", &TransferSpec::CreateDir},
    {"destination_root", &TransferSpec::DestinationRoot},
    {"source_root", &TransferSpec::SourceRoot},
    {"rate_policy", &TransferSpec::RatePolicy},
    {"target_rate_kbps", &TransferSpec::TargetRateKbps},
    {"min_rate_kbps", &TransferSpec::MinRateKbps},
    {"tags", &TransferSpec::Tags},
    {"lock_rate_policy", &TransferSpec::LockRatePolicy},
    {"target_rate_cap_kbps", &TransferSpec::TargetRateCapKbps},
    {"lock_target_rate", &TransferSpec::LockTargetRate},
    {"lock_min_rate", &TransferSpec::LockMinRate},
    {"resume", &TransferSpec::Resume},
    {"cipher", &TransferSpec::Cipher},
    {"cookie", &TransferSpec::Cookie, true},
    {"dgram_size", &TransferSpec::DgramSize},
    {"content_protection_passphrase", &TransferSpec::ContentProtectionPassphrase, true},
    {"content_protection", &TransferSpec::ContentProtection},
    {"paths", &TransferSpec::Path},
    {"zip_required", &TransferSpec::ZipRequired},
    {"download_name", &TransferSpec::DownloadName},
    {"obfuscate_file_names", &TransferSpec::ObfuscateFileName},
}};

// FindUnpassableValue builds its member names from this table too, so a new string member of Path
// is checked as soon as it is listed here.
const std::array<PathField, 3> kPathFields = {{
    {"source", &Path::Source},
    {"destination", &Path::Destination},
    {"file_size", &Path::FileSize},
}};


// Returns a pointer into the table, or null for an unknown key, which ReadRecord skips.
template <typename Field, std::size_t N>
const Field* FindField(const std::array<Field, N>& fields, std::string_view key) {
  // The exact pass runs over the whole table first, so a field that differs only in case can't win
  // over an exact match further down.
  for (const auto& field : fields) {
    if (field.name == key) return &field;
  }
  for (const auto& field : fields) {
    if (base::EqualsIgnoreCase(field.name, key)) return &field;
  }
  return nullptr;
}

// Builds a message such as "... 22.5 into field TransferSpec.ssh_port of type int64". A number is
// quoted only when it is a double or a uint64, where the value itself explains the refusal; for a
// string just the kind is named, so a password sent to the wrong field doesn't reach the message.
[[noreturn]] void WrongType(const bj::value& value, std::string_view record,
                            std::string_view field, std::string_view type) {
  std::string reason = "cannot read ";
  reason += json::KindName(value);
  if (value.is_double()) {
    reason += ' ';
    json::AppendDouble(reason, value.get_double());
  } else if (value.is_uint64()) {
    reason += ' ';
    reason += std::to_string(value.get_uint64());
  }
  reason += " into field ";
  reason += record;
  reason += '.';
  reason += field;
  reason += " of type ";
  reason += type;
  throw json::JsonError(reason);
}

// Declared ahead because the calls form a cycle: ReadField reads a list item with ReadPath, which
// goes through ReadRecord back to ReadField. The cycle ends there, as a Path has no list member.
void ReadPath(const bj::value& value, Path& path);

// Stores one JSON value in the member the table entry points to. The lambda is instantiated for
// every alternative of the variant, so the branches must be `if constexpr`: the assignments would
// not compile for the other member types.
template <typename Record>
void ReadField(const FieldOf<Record>& field, const bj::value& value, Record& record,
               std::string_view record_name) {
  if (value.is_null()) return;  // null leaves the field as it is
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(record.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!value.is_string()) WrongType(value, record_name, field.name, "string");
          record.*member = std::string(value.get_string());
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // The parser yields int64 for what fits, but a value built in code can hold a small
          // number as uint64, hence the second test. 9223372036854775807 is accepted in either
          // kind and 9223372036854775808 is refused. A double is refused even when it is whole,
          // such as 22.0.
          if (value.is_int64()) {
            record.*member = value.get_int64();
          } else if (value.is_uint64() &&
                     value.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
            record.*member = static_cast<int64_t>(value.get_uint64());
          } else {
            WrongType(value, record_name, field.name, "int64");
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!value.is_bool()) WrongType(value, record_name, field.name, "bool");
          record.*member = value.get_bool();
        } else if constexpr (std::is_same_v<T, bj::value>) {
          record.*member = value;
        } else {
          if (!value.is_array()) WrongType(value, record_name, field.name, "list of Path");
          // Filled apart from the record, then moved in: a bad item leaves the record's list
          // untouched, and a second "paths" key in another letter case replaces the first list
          // instead of extending it.
          PathList paths;
          paths.reserve(value.get_array().size());
          for (const auto& item : value.get_array()) {
            // The entry is added before it is read, so a null item still gives an empty Path and
            // later items keep their index.
            paths.emplace_back();
            ReadPath(item, paths.back());
          }
          record.*member = std::move(paths);
        }
      },
      field.member);
}

// Applies the members in the order the object holds them. If "token" and "TOKEN" are both present,
// both reach the same field and the later one wins, unless it is null. A throw midway leaves
// `record` partly filled, so callers must discard it.
template <typename Record, std::size_t N>
void ReadRecord(const std::array<FieldOf<Record>, N>& fields, const bj::value& value,
                Record& record, std::string_view record_name) {
  if (value.is_null()) return;
  if (!value.is_object()) {
    throw json::JsonError(std::string("cannot read ") + std::string(json::KindName(value)) +
                          " into a value of type " + std::string(record_name));
  }
  for (const auto& member : value.get_object()) {
    const auto* field = FindField(fields, std::string_view(member.key()));
    if (field != nullptr) ReadField(*field, member.value(), record, record_name);
  }
}

void ReadPath(const bj::value& value, Path& path) { ReadRecord(kPathFields, value, path, "Path"); }

// JSON of a record: members in table order.
template <typename Record, std::size_t N>
void WriteRecord(std::string& out, const std::array<FieldOf<Record>, N>& fields,
                 const Record& record);

// Calls WriteRecord for the items, which is why that template is declared above. An empty list
// gives [].
void WritePaths(std::string& out, const PathList& paths) {
  out += '[';
  bool first = true;
  for (const auto& path : paths) {
    if (!first) out += ',';
    first = false;
    WriteRecord(out, kPathFields, path);
  }
  out += ']';
}

// Writes every field, including empty and zero ones, so a reader of the output finds the full set
// of keys.
template <typename Record, std::size_t N>
void WriteRecord(std::string& out, const std::array<FieldOf<Record>, N>& fields,
                 const Record& record) {
  out += '{';
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, field.name);
    out += ':';
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(record.*member)>;
          const T& value = record.*member;
          if constexpr (std::is_same_v<T, std::string>) {
            json::AppendString(out, value);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            out += std::to_string(value);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += value ? "true" : "false";
          } else if constexpr (std::is_same_v<T, bj::value>) {
            // Goes through TagsToJson so that embedded tags are byte for byte what that function
            // gives alone, key order included.
            out += TagsToJson(value);
          } else {
            WritePaths(out, value);
          }
        },
        field.member);
  }
  out += '}';
}

// Default text form of a double: shortest digits, exponent form below 1e-4
// and from 1e6 on (1e+06, 1.5e-05), plain decimals otherwise.
void AppendDoubleText(std::string& out, double value) {
  // Must come first: the text of an infinity or NaN has no exponent, and the search for 'e' below
  // relies on finding one.
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  // The scientific form is made first to learn the decimal exponent. 1500000 gives 1.5e+06,
  // exponent 6, and is kept as it is; 250000 gives 2.5e+05, exponent 5, and is printed again as
  // 250000. At the low end 0.00001 stays 1e-05 while 0.0001 becomes plain.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  int exponent = 0;
  auto e = text.find('e');
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is left
  // for it to read.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  if (value != 0 && (exponent < -4 || exponent >= 6)) {
    out += text;
    return;
  }
  // Reuses the buffer, which overwrites what `text` views, so `text` must not be used from here
  // on. With the exponent between -4 and 5 the plain form of a shortest double fits easily.
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

// Map form of a tags value. `level` is 0 for the document, 1 inside its
// "orvane" object and -1 elsewhere; the gateway's own section below
// "orvane"/"http-gateway" is a record and prints as {v1 v2 ...}.
void AppendTagsText(std::string& out, const bj::value& value, int level,
                    bool record) {
  switch (value.kind()) {
    case bj::kind::null: out += "<nil>"; return;
    case bj::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case bj::kind::int64: out += std::to_string(value.get_int64()); return;
    case bj::kind::uint64: out += std::to_string(value.get_uint64()); return;
    case bj::kind::double_: AppendDoubleText(out, value.get_double()); return;
    // Written raw, without quotes or escapes: the result is meant for people and can't be parsed
    // back.
    case bj::kind::string: out += std::string_view(value.get_string()); return;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out += ' ';
        first = false;
        // Items inherit `record`, so objects in a list inside the gateway's section also print as
        // {..}. The level drops to -1, so an "orvane" key inside a list has no special meaning.
        AppendTagsText(out, item, -1, record);
      }
      out += ']';
      return;
    }
    case bj::kind::object: {
      const auto& object = value.get_object();
      // A record prints its values without keys, in stored order, and everything nested in it is a
      // record as well. Sorting here would change which position stands for which member.
      if (record) {
        out += '{';
        bool first = true;
        for (const auto& member : object) {
          if (!first) out += ' ';
          first = false;
          AppendTagsText(out, member.value(), -1, true);
        }
        out += '}';
        return;
      }
      out += "map[";
      bool first = true;
      // Sorted keys make the text independent of the order in which the members arrived.
      for (const auto* member : json::SortedMembers(object)) {
        if (!first) out += ' ';
        first = false;
        std::string_view key = member->key();
        out += key;
        out += ':';
        int next = -1;
        bool child_record = false;
        // The section is recognised only at its exact place.
        // {"orvane":{"http-gateway":{"a":1,"b":[2,3]},"x":null}} prints as
        // map[orvane:map[http-gateway:{1 [2 3]} x:<nil>]], while an "http-gateway" key at the top
        // level prints as an ordinary map.
        if (level == 0 && key == "orvane") next = 1;
        if (level == 1 && key == "http-gateway") child_record = true;
        AppendTagsText(out, member->value(), next, child_record);
      }
      out += ']';
      return;
    }
  }
}

// An empty name still takes its place: source /c with no destination and size 0 prints as {/c  0},
// with two spaces.
void AppendPathText(std::string& out, const PathList& paths) {
  out += '[';
  bool first = true;
  for (const auto& path : paths) {
    if (!first) out += ' ';
    first = false;
    out += '{';
    out += path.Source;
    out += ' ';
    out += path.Destination;
    out += ' ';
    out += std::to_string(path.FileSize);
    out += '}';
  }
  out += ']';
}

// Covers the code points with Unicode's White_Space property. Zero-width characters such as U+200B
// are not among them, so a text made of those is not blank.
bool IsSpaceRune(char32_t code) {
  switch (code) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return code >= 0x2000 && code <= 0x200A;
  }
}

}  // namespace

// The spec is local, so when ReadRecord throws the partly filled one is dropped.
TransferSpec TransferSpecFromValue(const boost::json::value& value) {
  TransferSpec spec;
  ReadRecord(kSpecFields, value, spec, "TransferSpec");
  return spec;
}

TransferSpec TransferSpecFromJson(std::string_view text) {
  return TransferSpecFromValue(json::Parse(text));
}

std::string ToJson(const TransferSpec& spec) {
  std::string out;
  WriteRecord(out, kSpecFields, spec);
  return out;
}

std::string ToJson(const PathList& paths) {
  std::string out;
  WritePaths(out, paths);
  return out;
}

std::string TagsToJson(const boost::json::value& tags) {
  std::string out;
  json::AppendValueInOrderAt(out, tags, {"orvane", "http-gateway"});
  return out;
}

std::string TagsText(const boost::json::value& tags) {
  std::string out;
  AppendTagsText(out, tags, 0, false);
  return out;
}

std::string ToText(const TransferSpec& spec) {
  std::string out = "&{";
  bool first = true;
  for (const auto& field : kSpecFields) {
    if (!first) out += ' ';
    first = false;
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(spec.*member)>;
          const T& value = spec.*member;
          if constexpr (std::is_same_v<T, std::string>) {
            // The mask has a fixed length and so doesn't tell how long the secret is; an empty
            // secret prints as nothing, which lets a log reader tell unset from set.
            out += field.secret && !value.empty() ? std::string_view("****")
                                                  : std::string_view(value);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            out += std::to_string(value);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += value ? "true" : "false";
          } else if constexpr (std::is_same_v<T, bj::value>) {
            AppendTagsText(out, value, 0, false);
          } else {
            AppendPathText(out, value);
          }
        },
        field.member);
  }
  out += '}';
  return out;
}

std::ostream& operator<<(std::ostream& out, const TransferSpec& spec) {
  return out << ToText(spec);
}

namespace {

// Counts recursively, one value record per node. {"a":"xy"} comes to two value records, one member
// record and three bytes of text.
std::size_t TagsHeldBytes(const bj::value& value) {
  std::size_t bytes = sizeof(bj::value);
  if (value.is_string()) {
    bytes += value.get_string().size();
  } else if (value.is_array()) {
    for (const bj::value& item : value.get_array()) bytes += TagsHeldBytes(item);
  } else if (value.is_object()) {
    for (const auto& member : value.get_object()) {
      bytes += sizeof(bj::key_value_pair) + member.key().size() + TagsHeldBytes(member.value());
    }
  }
  return bytes;
}

}  // namespace

// Uses size() rather than capacity(), so equal specs give equal figures however their strings
// grew. Integers and booleans need no branch, as sizeof(TransferSpec) already includes them.
std::size_t HeldBytes(const TransferSpec& spec) {
  std::size_t bytes = sizeof(TransferSpec);
  for (const auto& field : kSpecFields) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(spec.*member)>;
          const T& value = spec.*member;
          if constexpr (std::is_same_v<T, std::string>) {
            bytes += value.size();
          } else if constexpr (std::is_same_v<T, bj::value>) {
            bytes += TagsHeldBytes(value);
          } else if constexpr (std::is_same_v<T, PathList>) {
            for (const Path& path : value) bytes += sizeof(Path) + path.Source.size() + path.Destination.size();
          }
        },
        field.member);
  }
  return bytes;
}

// Reports the first offending byte in text order. Comparing bytes is enough for UTF-8, whose
// multi-byte sequences contain no byte below 0x80. The result views a string literal, so it
// outlives `text`, and UnpassableValue depends on that.
std::optional<std::string_view> UnpassableCharacter(std::string_view text, bool framed_in_line) {
  for (char c : text) {
    if (c == '\0') return "a NUL";
    if (framed_in_line && c == '\n') return "a line feed";
    if (framed_in_line && c == '\r') return "a carriage return";
  }
  return std::nullopt;
}

// Names the member and the character but not the value, which may be a password.
std::string UnpassableText(std::string_view member, std::string_view character) {
  std::string text(member);
  text += " holds ";
  text += character;
  text += ", which cannot be passed to the transfer client";
  return text;
}

std::optional<UnpassableValue> FindUnpassableValue(const TransferSpec& spec) {
  std::optional<UnpassableValue> found;
  // `member` is a callable so that the name is put together only on a hit. The early return keeps
  // the first hit, since the loops over paths run on after one.
  auto check = [&](std::string_view text, bool framed_in_line, auto&& member) {
    if (found) return;
    if (auto c = UnpassableCharacter(text, framed_in_line)) found = UnpassableValue{member(), *c};
  };
  for (const auto& field : kSpecFields) {
    if (const auto* text = std::get_if<std::string TransferSpec::*>(&field.member)) {
      check(spec.**text, field.name == "source_root", [&] { return std::string(field.name); });
    } else if (std::holds_alternative<PathList TransferSpec::*>(field.member)) {
      // Reads spec.Path directly, which is right as long as "paths" is the only PathList row. A
      // line feed in the third path's source is reported as paths[2].source.
      for (std::size_t i = 0; i < spec.Path.size(); ++i) {
        for (const auto& path_field : kPathFields) {
          const auto* name = std::get_if<std::string gw::transfer::Path::*>(&path_field.member);
          // Skips file_size, which is a number and can't hold such a character.
          if (!name) continue;
          check(spec.Path[i].**name, true, [&] {
            return std::string(field.name) + "[" + std::to_string(i) + "]." +
                   std::string(path_field.name);
          });
        }
      }
    }
    if (found) break;
  }
  return found;
}

// The returned views are string literals, so the result stays valid after the spec is gone.
std::optional<RefusedNode> FindRefusedNode(const TransferSpec& spec, const base::NodeAllowlist& allowed) {
  // The same tests as the command builder's: what it passes on is checked.
  if (!base::IsBlankText(spec.RemoteHost) && !allowed.hosts.Allows(spec.RemoteHost)) {
    return RefusedNode{"remote_host", "host"};
  }
  // Only 0 counts as unset; a negative port is looked up in the allowlist like other values.
  if (spec.SSHPort != 0 && !allowed.ports.Allows(spec.SSHPort)) return RefusedNode{"ssh_port", "port"};
  if (spec.WispPort != 0 && !allowed.ports.Allows(spec.WispPort)) return RefusedNode{"wisp_port", "port"};
  return std::nullopt;
}

std::string RefusedNodeText(std::string_view member, std::string_view what) {
  return Format("%v names a %v this gateway does not serve", member, what);
}

// An empty text is blank. Decode returns the number of bytes it consumed, and the loop ends only
// because that moves `i` forward.
bool IsBlank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t code = 0;
    i += utf8::Decode(text, i, code);
    if (!IsSpaceRune(code)) return false;
  }
  return true;
}

}  // namespace gw::transfer
