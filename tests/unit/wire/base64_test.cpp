#include "wire/base64.h"

#include <algorithm>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace gw::base64 {
namespace {

struct Vector {
  std::string plain;
  std::string encoded;
};
// Valid encodings with their decoding (for EncodeAndDecode: also what the
// encoder writes).
const Vector kVectors[] = {
    {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
    {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/"},
    {std::string("\0\0\0\0", 4), "AAAAAA=="},
};
const Vector kLineBreaks[] = {
    {"foobar", "Zm9v\r\nYmFy\n"},
    {"foo", "Z\nm\n9\nv"},
    {"f", "Zg=\n="},
    {"", "\n\n"},
};
const char* const kMalformed[] = {
    "Zg",          // unpadded last group
    "Zg=",         // half the padding
    "Zm9vYg",      // unpadded after whole groups
    "Z===",        // one character and padding
    "====",
    "=Zg=",
    "Zm9v!mFy",    // outside the alphabet
    "Zm9v YmFy",   // blank
    "Zm9-",        // URL alphabet
    "Zg==Zg==",    // data after padding
    "Zg==\nx",
    "Zm8=a",
    "Zm9vY",
};

TEST(Base64, KnownVectors) {
  for (const auto& c : kVectors) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Encode(c.plain), c.encoded);
    std::string decoded = "stale";
    ASSERT_TRUE(Decode(c.encoded, decoded));
    EXPECT_EQ(decoded, c.plain);
  }
}

TEST(Base64, RoundTripOfRandomDataAtEveryLength) {
  std::mt19937 random(7);
  std::string decoded;
  for (std::size_t n = 0; n < 300; ++n) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    std::string encoded = Encode(data);
    ASSERT_EQ(encoded.size(), EncodedSize(n));
    ASSERT_TRUE(Decode(encoded, decoded)) << n;
    ASSERT_EQ(decoded, data) << n;
    // In place: the output trails the input.
    std::string buffer = encoded;
    buffer.resize(std::max(buffer.size(), DecodedMaxSize(encoded.size())));
    auto length = DecodeTo(std::string_view(buffer.data(), encoded.size()), buffer.data());
    ASSERT_TRUE(length.has_value()) << n;
    ASSERT_EQ(std::string_view(buffer.data(), *length), data) << n;
  }
}

TEST(Base64, LineBreaksAreSkipped) {
  for (const auto& c : kLineBreaks) {
    SCOPED_TRACE(c.encoded);
    std::string decoded;
    ASSERT_TRUE(Decode(c.encoded, decoded));
    EXPECT_EQ(decoded, c.plain);
  }
}

TEST(Base64, RejectsMalformedInput) {
  for (const char* bad : kMalformed) {
    SCOPED_TRACE(bad);
    std::string out = "keep";
    EXPECT_FALSE(Decode(bad, out));
    EXPECT_TRUE(out.empty());
  }
}

// Every implementation this processor runs, each through its own entry point,
// into a buffer of exactly DecodedMaxSize (so that a store beyond it shows
// under AddressSanitizer) and in place.
class EveryDecoder : public ::testing::Test {
 protected:
  // Decodes `in` with `decoder` both ways; both must agree.
  // A refused text names its first bad byte by the byte-by-byte rule, in
  // place too, where the bytes before it have been decoded over.
  static std::optional<std::string> Run(const Decoder& decoder, std::string_view in) {
    std::vector<char> out(DecodedMaxSize(in.size()));
    std::size_t bad_copied = 0;
    auto n = decoder.decode_to(in, out.data(), &bad_copied);
    std::vector<char> buffer(std::max(in.size(), DecodedMaxSize(in.size())));
    std::copy(in.begin(), in.end(), buffer.begin());
    std::size_t bad_in_place = 0;
    auto m = decoder.decode_to(std::string_view(buffer.data(), in.size()), buffer.data(), &bad_in_place);
    EXPECT_EQ(n.has_value(), m.has_value()) << "in place";
    if (!n) {
      EXPECT_EQ(bad_copied, FirstBadByte(in));
    }
    if (!m) {
      EXPECT_EQ(bad_in_place, FirstBadByte(in)) << "in place";
    }
    if (!n || !m) return std::nullopt;
    EXPECT_EQ(std::string_view(out.data(), *n), std::string_view(buffer.data(), *m)) << "in place";
    return std::string(out.data(), *n);
  }

  // The whole groups of alphabet letters at the start of `in`, each
  // decoded alone by the scalar decoder.
  static std::pair<std::size_t, std::string> ReferenceGroups(std::string_view in) {
    constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t chars = 0;
    while (chars + 4 <= in.size() && in.substr(chars, 4).find_first_not_of(kLetters) == std::string_view::npos) {
      chars += 4;
    }
    std::string bytes;
    EXPECT_TRUE(Decode(in.substr(0, chars), bytes));
    return {chars, bytes};
  }

  // Decodes the whole groups at the start of `in` with `decoder`, into a
  // buffer of exactly DecodedMaxSize and in place: both must give what
  // ReferenceGroups gives.
  static void CheckGroups(const Decoder& decoder, std::string_view in) {
    const auto [chars, bytes] = ReferenceGroups(in);
    std::vector<char> out(DecodedMaxSize(in.size()));
    EXPECT_EQ(decoder.decode_groups(in, out.data()), chars);
    EXPECT_EQ(std::string_view(out.data(), bytes.size()), bytes);
    std::vector<char> buffer(std::max(in.size(), DecodedMaxSize(in.size())));
    std::copy(in.begin(), in.end(), buffer.begin());
    EXPECT_EQ(decoder.decode_groups(std::string_view(buffer.data(), in.size()), buffer.data()), chars)
        << "in place";
    EXPECT_EQ(std::string_view(buffer.data(), bytes.size()), bytes) << "in place";
  }
};

// The shared tables above behind valid prefixes of many lengths, so that each
// case lands at every place of the wide blocks: the blocks must hand over to
// the scalar path without accepting or rejecting anything it would not.
TEST_F(EveryDecoder, SameStrictnessBehindPrefixesOfEveryLength) {
  std::mt19937 random(11);
  std::string prefix_plain(3 * 70, '\0');
  for (auto& c : prefix_plain) c = static_cast<char>(random());
  const std::string prefix_text = Encode(prefix_plain);  // 280 characters, no padding
  for (const auto& decoder : Decoders()) {
    SCOPED_TRACE(decoder.name);
    for (std::size_t groups = 0; groups <= 70; ++groups) {
      SCOPED_TRACE(groups);
      const std::string text = prefix_text.substr(0, 4 * groups);
      const std::string plain = prefix_plain.substr(0, 3 * groups);
      for (auto table : {std::span<const Vector>(kVectors), std::span<const Vector>(kLineBreaks)}) {
        for (const auto& c : table) {
          SCOPED_TRACE(c.encoded);
          auto decoded = Run(decoder, text + c.encoded);
          ASSERT_TRUE(decoded.has_value());
          EXPECT_EQ(*decoded, plain + c.plain);
          CheckGroups(decoder, text + c.encoded);
        }
      }
      for (const char* bad : kMalformed) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Run(decoder, text + bad).has_value());
        // Followed by a long valid run too: a later clean block must not
        // cover the fault.
        EXPECT_FALSE(Run(decoder, text + bad + prefix_text).has_value());
        CheckGroups(decoder, text + bad + prefix_text);
      }
    }
  }
}

// The byte a refused text is blamed on, for each way of going wrong, also
// behind long valid prefixes (where the wide blocks hand over) and in place.
TEST_F(EveryDecoder, NamesTheFirstBadByte) {
  const struct {
    std::string_view text;
    std::size_t bad_at;
  } cases[] = {
      {"Zm9v!mFy", 4},  {"Zm\nv!", 4},     {"=Zg=", 0},     {"Z=g=", 1},      {"Zg=x", 3},
      {"Zg=\n\nx", 5}, {"Zg=", 3},         {"Zg", 2},       {"Zm9vY", 5},     {"Zg==Zg==", 4},
      {"Zg===", 5},     {"Zg===\n=x=", 7}, {"Zm8==", 5},    {"Zm8=\r\na", 6}, {"Zm9v\x80", 4},
  };
  const std::string prefix = Encode(std::string(3 * 40, '\x5a'));  // 160 characters
  for (const auto& decoder : Decoders()) {
    SCOPED_TRACE(decoder.name);
    for (std::size_t groups : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{16}, std::size_t{33}}) {
      for (const auto& c : cases) {
        const std::string text = prefix.substr(0, 4 * groups) + std::string(c.text);
        SCOPED_TRACE(text);
        EXPECT_EQ(FirstBadByte(text), 4 * groups + c.bad_at);
        EXPECT_FALSE(Run(decoder, text).has_value());  // checks the decoder's answer against the rule
      }
    }
  }
}

// Each of the 256 byte values put in place of one character of a long valid
// text, at every place of two 64-character blocks: exactly the alphabet
// decodes (and encodes back to the text); any other byte, "=" included, is
// refused; a line break put between the characters changes nothing.
TEST_F(EveryDecoder, EveryByteAtEveryPlace) {
  std::mt19937 random(5);
  std::string plain(3 * 48, '\0');
  for (auto& c : plain) c = static_cast<char>(random());
  const std::string text = Encode(plain);  // 192 characters
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (const auto& decoder : Decoders()) {
    SCOPED_TRACE(decoder.name);
    for (std::size_t at = 0; at < 128; ++at) {
      SCOPED_TRACE(at);
      for (int byte = 0; byte < 256; ++byte) {
        std::string changed = text;
        changed[at] = static_cast<char>(byte);
        auto decoded = Run(decoder, changed);
        CheckGroups(decoder, changed);
        if (alphabet.find(static_cast<char>(byte)) != std::string_view::npos) {
          ASSERT_TRUE(decoded.has_value()) << byte;
          EXPECT_EQ(Encode(*decoded), changed) << byte;
        } else {
          EXPECT_FALSE(decoded.has_value()) << byte;
        }
      }
      for (const char* brk : {"\n", "\r\n"}) {
        std::string broken = text;
        broken.insert(at, brk);
        auto decoded = Run(decoder, broken);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, plain);
      }
    }
  }
}

TEST_F(EveryDecoder, RoundTripOfRandomDataAtEveryLength) {
  std::mt19937 random(9);
  for (const auto& decoder : Decoders()) {
    SCOPED_TRACE(decoder.name);
    for (std::size_t n = 0; n < 400; ++n) {
      std::string data(n, '\0');
      for (auto& c : data) c = static_cast<char>(random());
      auto decoded = Run(decoder, Encode(data));
      ASSERT_TRUE(decoded.has_value()) << n;
      ASSERT_EQ(*decoded, data) << n;
    }
  }
}

}  // namespace
}  // namespace gw::base64
