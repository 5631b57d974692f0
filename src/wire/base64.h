// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding). The
// decoder is table driven and handles whole 4-character groups per step:
// uploads decode every received slice through it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gw::base64 {

// Length of the encoding of `n` bytes (padded).
constexpr std::size_t EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }
// Upper bound of the decoded length of `n` characters.
constexpr std::size_t DecodedMaxSize(std::size_t n) { return n / 4 * 3 + 3; }

// Writes EncodedSize(in.size()) characters to `out`.
void EncodeTo(std::string_view in, char* out);
std::string Encode(std::string_view in);

// Decodes `in` into `out`, which must hold DecodedMaxSize(in.size()) bytes;
// `out` may equal in.data() or lie before it in the same buffer (decoding in
// place: every write stays behind the reading). Returns the decoded length,
// or nothing when `in` is not valid Base64: a character outside the alphabet,
// a last group that is incomplete or wrongly padded, or anything after the
// padding. Line breaks (CR, LF) anywhere are skipped. On failure `out` holds
// unspecified bytes, and `bad_at` (when given) the offset of the first byte
// of `in` that cannot belong to standard Base64 at its place: a byte outside
// the alphabet, padding too early, anything but padding after it, or the
// length of `in` when the last group is incomplete. Decoding in place, this
// is still the byte the caller passed in.
std::optional<std::size_t> DecodeTo(std::string_view in, char* out, std::size_t* bad_at = nullptr);
// Decodes the longest prefix of `in` made of whole 4-character groups of
// alphabet characters (no padding, no line breaks), with DecodeTo's rules for
// `out`; returns the characters decoded, three bytes written for every four.
// DecodeTo of the rest, written after those bytes, completes the decoding of
// `in`: whole groups decode alone.
std::size_t DecodeGroups(std::string_view in, char* out);
// The offset DecodeTo names for a text it refuses, found byte by byte
// without decoding: the rule the decoders are held to.
std::size_t FirstBadByte(std::string_view in);
// Decodes into `out` (its old content is replaced, its capacity reused).
// Returns false for invalid input.
bool Decode(std::string_view in, std::string& out);

// One implementation of DecodeTo. Each accepts exactly what the scalar one
// accepts and writes the same bytes; the faster ones only differ in how many
// characters they handle per step.
struct Decoder {
  const char* name;
  std::optional<std::size_t> (*decode_to)(std::string_view in, char* out, std::size_t* bad_at);
  std::size_t (*decode_groups)(std::string_view in, char* out);
};
// The implementations this processor can run, the scalar one first and the
// one DecodeTo uses last.
std::span<const Decoder> Decoders();

}  // namespace gw::base64
