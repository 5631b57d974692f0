#include "endpoints/upload_messages.h"

#include <boost/json/parse.hpp>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "base/format.h"
#include "wire/plain_text.h"
#include "base/text.h"
#include "log/logger.h"
#include "wire/base64.h"
#include "transfer/json.h"
#include "transfer/service_error.h"
#include "transfer/tags.h"

namespace gw::endpoints {

namespace json = boost::json;

namespace {

constexpr std::string_view kSpecMember = "transfer_spec";
constexpr std::string_view kSliceMember = "slice_upload";

// A member chosen by its exact name, else by the name ignoring ASCII letter
// case (as the spec reader does).
json::value* Member(json::object& object, std::string_view name) {
  if (auto* v = object.if_contains(name)) return v;
  for (auto& member : object) {
    if (base::EqualsIgnoreCase(member.key(), name)) return &member.value();
  }
  return nullptr;
}

void ReadText(json::object& object, std::string_view name, std::string& out) {
  if (auto* v = Member(object, name); v && v->is_string()) out = std::string(v->get_string());
}

void ReadUint(json::object& object, std::string_view name, uint64_t& out) {
  auto* v = Member(object, name);
  if (!v) return;
  if (v->is_uint64()) out = v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) out = static_cast<uint64_t>(v->get_int64());
}

void ReadInt(json::object& object, std::string_view name, int64_t& out) {
  auto* v = Member(object, name);
  if (!v) return;
  if (v->is_int64()) out = v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get_uint64());
  }
}

void Log(const transfer::TransferSpec& spec, std::string_view message) {
  log::With("transferID", spec.ID).Info(message);
}

constexpr const char* kSliceBeyondSize =
    "Invalid Data received - Slice data beyond the declared file size";
constexpr const char* kFileShort = "Invalid Data received - File data short of the declared file size";
constexpr const char* kSliceOutsideFile =
    "Invalid Data received - Slice does not continue the file being uploaded";
constexpr const char* kSliceOutOfRange =
    "Invalid Data received - Slice index outside the file's slices";

transfer::ServiceError StreamError(std::string err, const char* operation) {
  return transfer::ServiceError(std::move(err), operation).HTTPStatusCode(400);
}

[[noreturn]] void ThrowShortFile(const FileSrcDestnMap& files, const SliceUpload& slice) {
  throw StreamError(Format("File %v ended %v bytes short of its declared size at slice %v of %v "
                           "of file %v",
                           files.current, files.remaining, slice.Slice, slice.TotalSlices,
                           slice.Name),
                    kFileShort);
}

// Throws unless `slice` is the next slice of the open record: its name, its
// index one past the last one written, and the size and count that slice 0
// declared.
void CheckContinuesOpenFile(const FileSrcDestnMap& files, const SliceUpload& slice) {
  std::string why;
  if (!files.open) {
    why = "no file is being uploaded";
  } else if (slice.Name != files.current) {
    why = Format("the open file is %v", files.current);
  } else if (slice.Slice != files.next_slice) {
    why = Format("slice %v of %v is the next one", files.next_slice, files.total_slices);
  } else if (slice.TotalSlices != files.total_slices) {
    why = Format("its slice 0 declared %v slices", files.total_slices);
  } else if (slice.Size != files.size) {
    why = Format("its slice 0 declared the size %v", files.size);
  } else {
    return;
  }
  throw StreamError(Format("Slice %v of %v of file %v (size %v) continues no file being uploaded: %v",
                           slice.Slice, slice.TotalSlices, slice.Name, slice.Size, why),
                    kSliceOutsideFile);
}

// The placeholder for the data in the rest of a slice message: a one-NUL
// string, which only this escape can write.
constexpr std::string_view kNulEscape = "\\u0000";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the value of the first `"data": "` of the text begins: a candidate
// only, which the caller proves to be the slice's data member.
std::optional<std::size_t> FindDataValue(std::string_view text) {
  constexpr std::string_view kKey = "\"data\"";
  std::size_t i = text.find(kKey);
  if (i == std::string_view::npos) return std::nullopt;
  i += kKey.size();
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size() || text[i] != ':') return std::nullopt;
  ++i;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size() || text[i] != '"') return std::nullopt;
  return i + 1;
}

// How many string values anywhere in the document hold a NUL.
std::size_t CountNulValues(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return value.get_string().find('\0') != json::string::npos ? 1 : 0;
    case json::kind::array: {
      std::size_t n = 0;
      for (const auto& item : value.get_array()) n += CountNulValues(item);
      return n;
    }
    case json::kind::object: {
      std::size_t n = 0;
      for (const auto& member : value.get_object()) n += CountNulValues(member.value());
      return n;
    }
    default:
      return 0;
  }
}

// The member "slice_upload" when it is an object.
json::object* SliceObject(json::value& document) {
  if (!document.is_object()) return nullptr;
  json::value* member = document.get_object().if_contains(kSliceMember);
  return member && member->is_object() ? &member->get_object() : nullptr;
}

}  // namespace

UploadMessage ParseWholeUploadMessage(std::string_view text) {
  UploadMessage message;
  boost::system::error_code ec;
  json::value document = json::parse(text, ec);
  if (ec || !document.is_object()) return message;
  const json::object& object = document.get_object();
  if (object.contains(kSpecMember)) {
    message.kind = UploadMessageKind::kTransferSpec;
  } else if (object.contains(kSliceMember)) {
    message.kind = UploadMessageKind::kSliceUpload;
  }
  message.document = std::move(document);
  return message;
}

UploadMessage ParseUploadMessage(std::string text) {
  // The data of a slice is nearly all of it: decode it where it is, parse
  // the rest, and prove that the data found is the data the whole document
  // would give.
  if (auto found = FindDataValue(text)) {
    const std::size_t begin = *found;
    // Whole groups of Base64 letters are plain string text; decoding them
    // first also finds where plain text may end, and their bytes are what
    // the slice carries when the proof holds.
    char* data = text.data() + begin;
    const std::size_t decoded = base64::DecodeGroups(std::string_view(text).substr(begin), data);
    // The value ends at its quote when nothing before that needs unescaping.
    const std::size_t end =
        begin + decoded + base::FirstNonPlain(std::string_view(text).substr(begin + decoded));
    if (end < text.size() && text[end] == '"') {
      std::string_view before = std::string_view(text).substr(0, begin);
      std::string_view after = std::string_view(text).substr(end);
      // Nothing but the placeholder may put a NUL into a value: outside the
      // data, neither JSON text nor a raw NUL (which JSON forbids) can.
      if (before.find(kNulEscape) == std::string_view::npos &&
          after.find(kNulEscape) == std::string_view::npos) {
        std::string rest;
        rest.reserve(before.size() + kNulEscape.size() + after.size());
        rest.append(before).append(kNulEscape).append(after);
        UploadMessage message = ParseWholeUploadMessage(rest);
        // The only value holding a NUL is the one string token that spans
        // exactly the placeholder; when the slice's data member is that
        // value, the data's token spans exactly [begin, end) in the message,
        // and the message parses as `rest` does with that value in place.
        if (message.kind == UploadMessageKind::kSliceUpload && CountNulValues(message.document) == 1) {
          json::object* slice = SliceObject(message.document);
          if (json::value* value = slice ? Member(*slice, "data") : nullptr;
              value && value->is_string() && value->get_string() == std::string_view("\0", 1)) {
            message.text = std::move(text);
            message.data = std::span<char>(message.text.data() + begin, end - begin);
            message.decoded_chars = decoded;
            return message;
          }
        }
      }
    }
    // Not the slice's data after all: its text comes back, encoded again
    // from the bytes that replaced it (whole groups encode back to exactly
    // the letters they came from).
    const std::string bytes(data, decoded / 4 * 3);
    base64::EncodeTo(bytes, data);
  }
  return ParseWholeUploadMessage(text);
}

transfer::TransferSpec getTransferSpec(const json::value& document) {
  transfer::TransferSpec spec;
  try {
    const json::value* member = nullptr;
    if (document.is_object()) member = document.get_object().if_contains(kSpecMember);
    if (member) spec = transfer::TransferSpecFromValue(*member);
  } catch (const gw::json::JsonError&) {
    throw transfer::ServiceError(
        "Invalid Data received. Expected Transfer Spec",
        "Invalid Data received - Expected Transfer Spec. Error occured in unmarshalling "
        "transfer spec")
        .HTTPStatusCode(400);
  }
  if (auto found = transfer::FindUnpassableValue(spec)) {
    const std::string text = "Invalid Transfer Spec received. " +
                             transfer::UnpassableText(found->member, found->character);
    throw transfer::ServiceError(text, text).HTTPStatusCode(400);
  }
  return spec;
}

SliceUpload DecodeSliceUpload(UploadMessage& message) {
  SliceUpload slice;
  json::object* found = SliceObject(message.document);
  if (!found) return slice;
  json::object& object = *found;
  ReadText(object, "name", slice.Name);
  ReadText(object, "type", slice.Type);
  ReadUint(object, "size", slice.Size);
  if (message.data) {
    slice.Data = *message.data;
    slice.DecodedChars = message.decoded_chars;
  } else if (auto* data = Member(object, "data"); data && data->is_string()) {
    json::string& text = data->get_string();
    slice.Data = std::span<char>(text.data(), text.size());
  }
  ReadInt(object, "slice", slice.Slice);
  ReadInt(object, "total_slices", slice.TotalSlices);
  return slice;
}

FileSrcDestnMap initfileSrcDestnMap(const transfer::TransferSpec& spec) {
  FileSrcDestnMap files;
  if (spec.ObfuscateFileName) log::Info("Obfuscating file name");
  std::unordered_map<std::string, std::string> replacements;
  for (const auto& path : spec.Path) {
    if (transfer::IsBlank(path.Source)) {
      constexpr const char* kBlankSource =
          "Invalid Transfer Spec received. Expected Transfer Spec with path source not empty";
      throw transfer::ServiceError(kBlankSource, kBlankSource).HTTPStatusCode(400);
    }
    std::string destination;
    if (spec.ObfuscateFileName) {
      destination = transfer::GetAnonymizePath(replacements, path.Source);
    } else if (!transfer::IsBlank(path.Destination)) {
      destination = path.Destination;
    } else {
      destination = path.Source;
    }
    files.destinations[path.Source] = std::move(destination);
    files.pending.insert(path.Source);
  }
  return files;
}

std::size_t GetBytes(std::string_view text, char* out, std::size_t offset) {
  std::size_t bad_at = 0;
  if (auto n = base64::DecodeTo(text, out, &bad_at)) return *n;
  throw transfer::ServiceError(
      Format("Error in base64 decoding of the data Error illegal base64 data at input byte %v",
             offset + bad_at),
      "Internal Error - Execute file transfer")
      .HTTPStatusCode(500);
}

std::span<char> DecodeSliceData(const SliceUpload& slice) {
  // The characters still to decode; their bytes go right after those of
  // the groups decoded already. Decoding in place needs room for the
  // decoder's whole-word stores; only texts of a few characters lack it.
  const std::size_t done = slice.DecodedChars;
  char* const bytes = slice.Data.data();
  char* const out = bytes + done / 4 * 3;
  const std::string_view text(bytes + done, slice.Data.size() - done);
  std::size_t n = 0;
  if (base64::DecodedMaxSize(text.size()) > text.size()) {
    std::string small(base64::DecodedMaxSize(text.size()), '\0');
    n = GetBytes(text, small.data(), done);
    if (n > 0) std::memcpy(out, small.data(), n);
  } else {
    n = GetBytes(text, out, done);
  }
  return {bytes, static_cast<std::size_t>(out - bytes) + n};
}

boost::asio::awaitable<void> handleTotalFileTranferHeader(const transfer::TransferSpec& spec,
                                                          const UploadWriter& upload) {
  const auto count = static_cast<int64_t>(spec.Path.size());
  int64_t total = 0;
  for (const auto& path : spec.Path) total += path.FileSize;
  Log(spec, Format("Total Files (%v) of size (%v)", count, total));
  co_await stdio::WriteStreamTotals(count, total, upload);
}

boost::asio::awaitable<void> handleData(UploadMessage& message, const transfer::TransferSpec& spec,
                                        FileSrcDestnMap& files, const UploadWriter& upload) {
  SliceUpload slice = DecodeSliceUpload(message);
  // The stream takes the bytes in arrival order: a slice out of its place
  // would store a file that differs from the one sent, under its size.
  if (slice.Slice < 0 || slice.Slice >= slice.TotalSlices) {
    throw StreamError(Format("Slice %v of %v of file %v is not one of its file's slices",
                             slice.Slice, slice.TotalSlices, slice.Name),
                      kSliceOutOfRange);
  }
  if (slice.Slice == 0) {
    if (files.open && files.remaining > 0) ThrowShortFile(files, slice);
    if (files.open) {
      throw StreamError(Format("Slice 0 of %v of file %v begins a file while file %v still lacks "
                               "slices %v to %v of %v",
                               slice.TotalSlices, slice.Name, files.current, files.next_slice,
                               files.total_slices - 1, files.total_slices),
                        kSliceOutsideFile);
    }
    Log(spec, Format("New File revd %v of size %v for destination root %v ", slice.Name,
                     slice.Size, spec.DestinationRoot));
    auto found = files.destinations.find(slice.Name);
    std::string_view destination =
        found == files.destinations.end() ? std::string_view() : std::string_view(found->second);
    co_await stdio::WriteFileRecordHeader(destination, slice.Size, upload);
    files.open = true;
    files.current = slice.Name;
    files.remaining = slice.Size;
    files.size = slice.Size;
    files.total_slices = slice.TotalSlices;
  } else {
    CheckContinuesOpenFile(files, slice);
  }

  const std::span<char> bytes = DecodeSliceData(slice);
  const std::size_t n = bytes.size();
  if (n > files.remaining) {
    throw StreamError(Format("Slice %v of %v of file %v carries %v bytes where the declared size "
                             "leaves %v",
                             slice.Slice, slice.TotalSlices, slice.Name, n, files.remaining),
                      kSliceBeyondSize);
  }
  co_await stdio::WriteFileContent(std::string_view(bytes.data(), n), upload);
  files.remaining -= n;
  files.next_slice = slice.Slice + 1;

  if (slice.Slice == slice.TotalSlices - 1) {
    if (files.remaining > 0) ThrowShortFile(files, slice);
    co_await stdio::WriteFileRecordEnd(upload);
    files.open = false;
    files.pending.erase(slice.Name);
    Log(spec, Format("File: %v transfer completed to destination root %v ", slice.Name,
                     spec.DestinationRoot));
  }
}

std::pair<int64_t, std::string> FailureAnswer(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const transfer::ServiceError& e) {
    return {e.GetHTTPStatusCode(), e.DisplayMessage()};
  } catch (...) {
  }
  return {500, "Internal Server Error"};
}

std::string WsFileUploadErrMessage(const std::exception_ptr& failure) {
  auto [status, message] = FailureAnswer(failure);
  const std::string message_code = std::to_string(status);
  // The gateway's compact JSON (with "<", ">", "&" escaped), Base64 inside a
  // JSON string, one line end.
  gw::json::Writer record;
  record.BeginObject()
      .Key("_messageCode_").String(message_code)
      .Key("_statusCode_").Int(status)
      .Key("message").String(message)
      .EndObject();
  std::string text = "\"";
  text += base64::Encode(record.str());
  text += "\"\n";
  return text;
}

}  // namespace gw::endpoints
