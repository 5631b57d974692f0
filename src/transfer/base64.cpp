#include "transfer/base64.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace gw::base64 {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kBad = 0x01FFFFFF;

// Four tables, one per position in a group, holding the decoded bits already
// in place in a little-endian 24-bit word; a character outside the alphabet
// sets bit 24, so one test after OR-ing a group catches any bad character.
struct DecodeTables {
  uint32_t d[4][256] = {};
  int8_t value[256] = {};
  constexpr DecodeTables() {
    for (int c = 0; c < 256; ++c) {
      value[c] = -1;
      for (auto& table : d) table[c] = kBad;
    }
    for (uint32_t v = 0; v < 64; ++v) {
      auto c = static_cast<unsigned char>(kAlphabet[v]);
      value[c] = static_cast<int8_t>(v);
      d[0][c] = v << 2;
      d[1][c] = (v >> 4) | ((v & 0x0F) << 12);
      d[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
      d[3][c] = v << 16;
    }
  }
};
constexpr DecodeTables kTables;

// Two output characters per 12 input bits.
struct EncodeTable {
  char pair[4096][2] = {};
  constexpr EncodeTable() {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = kAlphabet[v >> 6];
      pair[v][1] = kAlphabet[v & 63];
    }
  }
};
constexpr EncodeTable kEncode;

// Decodes characters one by one from `in[pos]`: line breaks skipped, the last
// group padded. Writes at `out + q`; returns the final output length.
std::optional<std::size_t> DecodeTail(std::string_view in, std::size_t pos, char* out,
                                      std::size_t q) {
  auto skip_breaks = [&] {
    while (pos < in.size() && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
  };
  uint32_t quad[4];
  int count = 0;
  while (pos < in.size()) {
    char c = in[pos++];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (count < 2) return std::nullopt;
      if (count == 2) {
        skip_breaks();
        if (pos == in.size() || in[pos] != '=') return std::nullopt;
        ++pos;
      }
      skip_breaks();
      if (pos != in.size()) return std::nullopt;
      out[q++] = static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      if (count == 3) out[q++] = static_cast<char>((quad[1] << 4) | (quad[2] >> 2));
      return q;
    }
    int8_t v = kTables.value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    quad[count++] = static_cast<uint32_t>(v);
    if (count == 4) {
      out[q++] = static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      out[q++] = static_cast<char>((quad[1] << 4) | (quad[2] >> 2));
      out[q++] = static_cast<char>((quad[2] << 6) | quad[3]);
      count = 0;
    }
  }
  if (count != 0) return std::nullopt;
  return q;
}

}  // namespace

void EncodeTo(std::string_view in, char* out) {
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    uint32_t w = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    std::memcpy(out, kEncode.pair[w >> 12], 2);
    std::memcpy(out + 2, kEncode.pair[w & 0xFFF], 2);
  }
  if (i < n) {
    uint32_t w = uint32_t{src[i]} << 16;
    if (i + 1 < n) w |= uint32_t{src[i + 1]} << 8;
    *out++ = kAlphabet[w >> 18];
    *out++ = kAlphabet[(w >> 12) & 63];
    *out++ = i + 1 < n ? kAlphabet[(w >> 6) & 63] : '=';
    *out++ = '=';
  }
}

std::string Encode(std::string_view in) {
  std::string out(EncodedSize(in.size()), '\0');
  EncodeTo(in, out.data());
  return out;
}

std::optional<std::size_t> DecodeTo(std::string_view in, char* out) {
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t groups = in.size() / 4;
  std::size_t g = 0;
  std::size_t q = 0;
  // Whole groups without padding or line breaks; the first group that is not
  // one (normally the padded last group) goes to the careful path.
  const auto& d = kTables.d;
  // Four groups per step, one check for all of them.
  for (; g + 4 <= groups; g += 4) {
    const unsigned char* s = src + 4 * g;
    uint32_t w0 = d[0][s[0]] | d[1][s[1]] | d[2][s[2]] | d[3][s[3]];
    uint32_t w1 = d[0][s[4]] | d[1][s[5]] | d[2][s[6]] | d[3][s[7]];
    uint32_t w2 = d[0][s[8]] | d[1][s[9]] | d[2][s[10]] | d[3][s[11]];
    uint32_t w3 = d[0][s[12]] | d[1][s[13]] | d[2][s[14]] | d[3][s[15]];
    if ((w0 | w1 | w2 | w3) >= 0x01000000) break;
    if constexpr (std::endian::native == std::endian::little) {
      // Each store's fourth byte is overwritten by the next one; all input
      // bytes of this step were read before the first store.
      std::memcpy(out + q, &w0, 4);
      std::memcpy(out + q + 3, &w1, 4);
      std::memcpy(out + q + 6, &w2, 4);
      std::memcpy(out + q + 9, &w3, 4);
      q += 12;
    } else {
      for (uint32_t w : {w0, w1, w2, w3}) {
        out[q++] = static_cast<char>(w);
        out[q++] = static_cast<char>(w >> 8);
        out[q++] = static_cast<char>(w >> 16);
      }
    }
  }
  for (; g < groups; ++g) {
    const unsigned char* s = src + 4 * g;
    uint32_t w = kTables.d[0][s[0]] | kTables.d[1][s[1]] | kTables.d[2][s[2]] |
                 kTables.d[3][s[3]];
    if (w >= 0x01000000) break;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out + q, &w, 4);  // the fourth byte is overwritten next
    } else {
      out[q] = static_cast<char>(w);
      out[q + 1] = static_cast<char>(w >> 8);
      out[q + 2] = static_cast<char>(w >> 16);
    }
    q += 3;
  }
  return DecodeTail(in, 4 * g, out, q);
}

bool Decode(std::string_view in, std::string& out) {
  out.resize(DecodedMaxSize(in.size()));
  auto n = DecodeTo(in, out.data());
  if (!n) {
    out.clear();
    return false;
  }
  out.resize(*n);
  return true;
}

}  // namespace gw::base64
