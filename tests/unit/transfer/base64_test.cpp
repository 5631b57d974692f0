/*
 * Checks the Base64 encoder and decoder first against fixed pairs, then against each other on
 * random data, where decoding in place is tried as well. The last two tests feed the decoder
 * alone: line breaks may stand anywhere, even inside a group or its padding, while other stray
 * characters, wrong padding and data after padding are refused.
 */
#include "transfer/base64.h"

#include <random>

#include <gtest/gtest.h>

namespace gw::base64 {
namespace {

TEST(Base64, KnownVectors) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Encode(c.plain), c.encoded);
    // Old content shows that Decode replaces the output rather than appending to it.
    std::string decoded = "stale";
    ASSERT_TRUE(Decode(c.encoded, decoded));
    EXPECT_EQ(decoded, c.plain);
  }
}

TEST(Base64, RoundTripOfRandomDataAtEveryLength) {
  // The fixed seed makes a failure at some length repeatable.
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
    // Grows the buffer when the decoder's upper bound exceeds the encoded length, and never cuts
    // the input. The view is taken only afterwards, as resizing may move the bytes.
    buffer.resize(std::max(buffer.size(), DecodedMaxSize(encoded.size())));
    auto length = DecodeTo(std::string_view(buffer.data(), encoded.size()), buffer.data());
    ASSERT_TRUE(length.has_value()) << n;
    ASSERT_EQ(std::string_view(buffer.data(), *length), data) << n;
  }
}

TEST(Base64, LineBreaksAreSkipped) {
  struct Case {
    std::string encoded;
    std::string plain;
  };
  const Case cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Z\nm\n9\nv", "foo"},
      {"Zg=\n=", "f"},
      {"\n\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    std::string decoded;
    ASSERT_TRUE(Decode(c.encoded, decoded));
    EXPECT_EQ(decoded, c.plain);
  }
}

TEST(Base64, RejectsMalformedInput) {
  for (const char* bad : {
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
       }) {
    SCOPED_TRACE(bad);
    // A refused input must leave the output empty, neither untouched nor half decoded.
    std::string out = "keep";
    EXPECT_FALSE(Decode(bad, out));
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace gw::base64
