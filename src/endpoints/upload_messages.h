// The pieces of the WebSocket upload session that need no connection: what a
// browser's message is (transfer spec, slice, anything else), the decoding of
// both kinds, the map from each uploaded source to the name the transfer
// client stores it under, the Base64 decoding of slice data, the framing of a
// slice into the client's stdio-tar stream, and the error message the
// browser receives when a failure ends the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "stdio/upload_records.h"
#include "transfer/transfer_spec.h"
#include "wire/stdio_tar.h"

namespace gw::endpoints {

enum class UploadMessageKind {
  kTransferSpec,  // an object with the member "transfer_spec"
  kSliceUpload,   // otherwise, an object with the member "slice_upload"
  kOther,         // anything else, text that is not JSON included
};

// One browser message, parsed once. Text that is not JSON (or JSON that is
// not an object) counts as an object without members.
//
// A slice whose "data" is plain Base64 text (no escapes, which Base64 never
// needs) is not copied into the document: `text` keeps the whole message,
// `data` is the value's place inside it, and the document holds "\u0000" in
// its stead. The value's first `decoded_chars` characters (whole groups of
// Base64 letters) are already decoded there, their bytes at its start.
// Otherwise `text` is empty and the document holds everything.
struct UploadMessage {
  UploadMessageKind kind = UploadMessageKind::kOther;
  boost::json::value document;  // an object, or null for non-objects
  std::string text;
  std::optional<std::span<char>> data;
  std::size_t decoded_chars = 0;
};
UploadMessage ParseUploadMessage(std::string text);

// The same message parsed as one whole document, data copied: what
// ParseUploadMessage must always agree with.
UploadMessage ParseWholeUploadMessage(std::string_view text);

// The spec of a spec message (TransferSpecWrapper). Throws
// transfer::ServiceError (400, "Invalid Data received - Expected Transfer
// Spec. Error occured in unmarshalling transfer spec") when it does not decode,
// and (400, "Invalid Transfer Spec received. <member> holds ...") when a value
// could not reach the transfer client unchanged, such as a file name that
// cannot be framed (transfer::FindUnpassableValue).
transfer::TransferSpec getTransferSpec(const boost::json::value& document);

// The member "slice_upload" of a slice message. Members that are absent or
// cannot be read keep their empty values; decoding never fails. `Data` is a
// mutable view of the message's Base64 text (decoded in place by
// DecodeSliceData), so it lives as long as the message it came from.
struct SliceUpload {
  std::string Name;        // "name": the file's source from the spec
  std::string Type;        // "type": not used
  uint64_t Size = 0;       // "size"
  std::span<char> Data;    // "data": Base64 text
  std::size_t DecodedChars = 0;  // of Data, decoded already (UploadMessage::decoded_chars)
  int64_t Slice = 0;       // "slice"
  int64_t TotalSlices = 0; // "total_slices"
};
SliceUpload DecodeSliceUpload(UploadMessage& message);

// Decodes the rest of the slice's data in place; returns its bytes, at the
// start of `Data`. Once per slice: the text is gone afterwards. Throws what
// GetBytes throws, naming the bad byte's offset in the whole data.
std::span<char> DecodeSliceData(const SliceUpload& slice);

// The source -> destination map, the sources still waiting for their last
// slice, and the file whose record is open in the stream.
struct FileSrcDestnMap {
  std::unordered_map<std::string, std::string> destinations;
  std::unordered_set<std::string> pending;
  // The open record: its source as the slices name it and the content bytes
  // it still takes. No record is open before the first slice and after a
  // last slice; then no content may be written at all.
  bool open = false;
  std::string current;
  uint64_t remaining = 0;
  // What its slice 0 declared ("size", "total_slices"), which every later
  // slice of the record repeats, and the index the next slice must carry.
  uint64_t size = 0;
  int64_t total_slices = 0;
  int64_t next_slice = 0;
};

// Builds the map for the spec's paths: with obfuscation the anonymised
// source (one name cache for the whole spec), else the destination unless it
// is blank, else the source. A later duplicate source replaces the earlier
// destination. Logs "Obfuscating file name" when obfuscating. Throws
// transfer::ServiceError (400) for a blank source.
FileSrcDestnMap initfileSrcDestnMap(const transfer::TransferSpec& spec);

// Decodes standard Base64 (line breaks ignored) from `text` into `out`, which
// holds base64::DecodedMaxSize(text.size()) bytes and may be text.data().
// Returns the number of bytes. Throws transfer::ServiceError (500, "Internal
// Error - Execute file transfer") for invalid input, naming the bad byte's
// offset plus `offset` (where `text` starts in the data it belongs to).
std::size_t GetBytes(std::string_view text, char* out, std::size_t offset = 0);

// Writes one piece of the stdio-tar stream into the transfer client; the
// order of the pieces is stdio's (stdio/upload_records.h).
using UploadWriter = stdio::UploadWriter;

// The totals header of the spec's files (their count, the sum of their
// file_size), logged first with the spec's id.
boost::asio::awaitable<void> handleTotalFileTranferHeader(const transfer::TransferSpec& spec,
                                                          const UploadWriter& upload);

// Writes one slice message into the stream: the file record's header for
// slice 0, the decoded data, and the two closing line feeds after the last
// slice, which also removes the source from `files.pending`. The data is
// decoded in place inside `message`. Throws what `upload` and GetBytes throw.
//
// The transfer client trusts the size line, so the content written must match
// it exactly, or bytes beyond it would be read as further records; and the
// stream is written in arrival order, so a file's slices must arrive in
// order: 0, 1, ..., "total_slices" - 1, each repeating the "name", "size" and
// "total_slices" of its slice 0. Throws transfer::ServiceError (400), writing
// nothing of the slice, when its index is outside 0 .. "total_slices" - 1
// (so a file needs at least one slice), when a slice 0 arrives while a file
// still lacks slices, when any other slice is not the next one of the open
// file, and when its data exceeds what the open record still takes; a last
// slice that leaves its record short throws after its data, without the
// closing line feeds. A slice 0 after a file's last slice begins the next
// file, also one of the same name or of a name the spec does not list.
boost::asio::awaitable<void> handleData(UploadMessage& message,
                                        const transfer::TransferSpec& spec,
                                        FileSrcDestnMap& files, const UploadWriter& upload);

// The status and display message that report `failure`: a
// transfer::ServiceError's, anything else's 500 "Internal Server Error".
std::pair<int64_t, std::string> FailureAnswer(const std::exception_ptr& failure);

// The text message that reports `failure` to the browser: a JSON string
// holding the Base64 of the compact ErrorResponse, then one LF. A
// transfer::ServiceError gives its status and display message, anything else
// 500 "Internal Server Error".
std::string WsFileUploadErrMessage(const std::exception_ptr& failure);

}  // namespace gw::endpoints
