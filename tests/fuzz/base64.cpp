// Every Base64 decoder this processor runs against the scalar one: on any
// text each must accept or refuse alike and write the same bytes, into a
// buffer of exactly DecodedMaxSize and in place. Mostly-valid long texts are
// where the wide blocks work, so the first four bytes of an input can turn
// the rest into its encoding with one change: a replaced character, an added
// line break, or a cut.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "wire/base64.h"

namespace {

namespace base64 = gw::base64;

struct Result {
  std::optional<std::string> copied;
  std::optional<std::string> in_place;
  std::string groups;  // DecodeGroups: the bytes of the whole groups, also in place
};

// A refused text must name the byte the byte-by-byte rule names, also in
// place, where the bytes before it were decoded over.
Result Run(const base64::Decoder& decoder, std::string_view text) {
  Result result;
  std::vector<char> out(base64::DecodedMaxSize(text.size()));
  std::size_t bad_at = 0;
  if (auto n = decoder.decode_to(text, out.data(), &bad_at)) {
    result.copied.emplace(out.data(), *n);
  } else {
    FUZZ_CHECK(bad_at == base64::FirstBadByte(text));
  }
  std::vector<char> buffer(std::max(text.size(), base64::DecodedMaxSize(text.size())));
  std::memcpy(buffer.data(), text.data(), text.size());
  if (auto n = decoder.decode_to(std::string_view(buffer.data(), text.size()), buffer.data(), &bad_at)) {
    result.in_place.emplace(buffer.data(), *n);
  } else {
    FUZZ_CHECK(bad_at == base64::FirstBadByte(text));
  }
  // Whole groups decode alone: their bytes, then DecodeTo of the rest, are
  // DecodeTo of the whole.
  const std::size_t chars = decoder.decode_groups(text, out.data());
  FUZZ_CHECK(chars % 4 == 0 && chars <= text.size());
  result.groups.assign(out.data(), chars / 4 * 3);
  std::vector<char> rest(base64::DecodedMaxSize(text.size() - chars));
  std::size_t rest_bad_at = 0;
  auto n = decoder.decode_to(std::string_view(text).substr(chars), rest.data(), &rest_bad_at);
  FUZZ_CHECK(n.has_value() == result.copied.has_value());
  if (n) {
    FUZZ_CHECK(result.groups + std::string(rest.data(), *n) == *result.copied);
  } else {
    FUZZ_CHECK(chars + rest_bad_at == base64::FirstBadByte(text));
  }
  std::memcpy(buffer.data(), text.data(), text.size());
  FUZZ_CHECK(decoder.decode_groups(std::string_view(buffer.data(), text.size()), buffer.data()) == chars);
  FUZZ_CHECK(std::string_view(buffer.data(), chars / 4 * 3) == result.groups);
  return result;
}

std::string MakeText(const uint8_t* data, std::size_t size) {
  if (size < 4 || (data[0] & 1) == 0) return std::string(reinterpret_cast<const char*>(data), size);
  const uint8_t how = data[0];
  const std::size_t at = data[1] | std::size_t{data[2]} << 8;
  const char byte = static_cast<char>(data[3]);
  std::string text =
      base64::Encode(std::string_view(reinterpret_cast<const char*>(data + 4), size - 4));
  if (text.empty()) return text;
  const std::size_t place = at % text.size();
  switch ((how >> 1) & 3) {
    case 0: text[place] = byte; break;
    case 1: text.insert(place, (how & 8) ? "\r\n" : "\n"); break;
    case 2: text.resize(place); break;
    default: break;  // unchanged
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text = MakeText(data, size);
  const auto decoders = base64::Decoders();
  FUZZ_CHECK(!decoders.empty() && std::string_view(decoders.front().name) == "scalar");
  const Result expected = Run(decoders.front(), text);
  FUZZ_CHECK(expected.copied == expected.in_place);
  for (const auto& decoder : decoders.subspan(1)) {
    const Result got = Run(decoder, text);
    FUZZ_CHECK(got.copied == expected.copied);
    FUZZ_CHECK(got.in_place == expected.in_place);
    FUZZ_CHECK(got.groups == expected.groups);
  }
  return 0;
}
