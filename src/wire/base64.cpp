#include "wire/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Where a failed decode went wrong: every byte of `in` before `pos` was read
// and fit, so `bad` (the first byte that does not) is all that is left to say.
std::nullopt_t Fail(std::size_t* bad_at, std::size_t bad) {
  if (bad_at != nullptr) *bad_at = bad;
  return std::nullopt;
}

// Decodes characters one by one from `in[pos]`: line breaks skipped, the last
// group padded. Writes at `out + q`; returns the final output length. Every
// byte before `pos` belongs to whole groups without padding, and the bytes
// from `pos` on are intact (in place, writes stay behind the reading), so a
// failure can name its byte: the first one that cannot belong to standard
// Base64 at its place, or the text's length when the last group is
// incomplete or its padding cut short.
std::optional<std::size_t> DecodeTail(std::string_view in, std::size_t pos, char* out, std::size_t q,
                                      std::size_t* bad_at) {
  auto skip_breaks = [&] {
    while (pos < in.size() && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
  };
  uint32_t quad[4];
  int count = 0;
  while (pos < in.size()) {
    char c = in[pos++];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (count < 2) return Fail(bad_at, pos - 1);
      if (count == 2) {
        skip_breaks();
        if (pos == in.size() || in[pos] != '=') return Fail(bad_at, pos);
        ++pos;
      }
      skip_breaks();
      if (pos != in.size()) {
        // More padding is taken as part of it; the first byte after it that
        // is neither padding nor a line break is the bad one.
        while (pos < in.size() && (in[pos] == '=' || in[pos] == '\r' || in[pos] == '\n')) ++pos;
        return Fail(bad_at, pos);
      }
      out[q++] = static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      if (count == 3) out[q++] = static_cast<char>((quad[1] << 4) | (quad[2] >> 2));
      return q;
    }
    int8_t v = kTables.value[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(bad_at, pos - 1);
    quad[count++] = static_cast<uint32_t>(v);
    if (count == 4) {
      out[q++] = static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      out[q++] = static_cast<char>((quad[1] << 4) | (quad[2] >> 2));
      out[q++] = static_cast<char>((quad[2] << 6) | quad[3]);
      count = 0;
    }
  }
  if (count != 0) return Fail(bad_at, in.size());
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

namespace {

// Decodes whole groups of alphabet characters from group `g` on, writing at
// `out + q`; returns the characters decoded from the start of `in`.
std::size_t GroupsScalarFrom(std::string_view in, std::size_t g, char* out, std::size_t q) {
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t groups = in.size() / 4;
  // The first group that is not one (normally the padded last group) ends
  // them.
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
  return 4 * g;
}

std::size_t GroupsScalar(std::string_view in, char* out) { return GroupsScalarFrom(in, 0, out, 0); }

// Whole groups the fast way, then the careful path (which alone decides what
// is valid) from the first group that is not one.
template <std::size_t (*Groups)(std::string_view, char*)>
std::optional<std::size_t> DecodeWith(std::string_view in, char* out, std::size_t* bad_at) {
  const std::size_t pos = Groups(in, out);
  return DecodeTail(in, pos, out, pos / 4 * 3, bad_at);
}

#if defined(__x86_64__)
// Blocks of 32 characters (AVX2) or 64 (AVX-512 VBMI) that are all in the
// alphabet are decoded here; from the first block that is not (padding, a
// line break, a bad character, or too few characters left) the scalar path
// goes on. Every store writes a few bytes beyond the block's output: the
// loops stop early enough for DecodedMaxSize to hold them, and in place no
// store reaches input that is still unread.

// A character is in the alphabet when the entries for its low and its high
// nibble share no bit; the offset that maps it to its value depends on its
// high nibble, and "/" (which shares the nibble with "+") has its own.
__attribute__((target("avx2"))) std::size_t GroupsAvx2(std::string_view in, char* out) {
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  // The same 16 entries in both 128-bit lanes, as the byte shuffles want.
  const __m256i lut_lo = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A));
  const __m256i lut_hi = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10));
  const __m256i lut_roll = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  // Bytes 0-2 of each 32-bit word after the multiplications, reversed.
  const __m256i order = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t pos = 0;
  std::size_t q = 0;
  // 40 characters left guarantee room for the 32-byte store.
  for (; pos + 40 <= n; pos += 32, q += 24) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + pos));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
    const __m256i lo = _mm256_and_si256(chars, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi))) {
      break;
    }
    const __m256i roll =
        _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(chars, slash), hi));
    const __m256i values = _mm256_add_epi8(chars, roll);
    // Two 6-bit values into 12 bits, two of those into 24.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + q), packed);
  }
  return GroupsScalarFrom(in, pos / 4, out, q);
}

// Each character looks up its value in a 128-entry table (the alphabet's
// values, 0xFF elsewhere); a byte with the high bit set in the character or
// in its value is outside the alphabet. 48 bytes per block are stored under a
// mask, so no store goes beyond the block's output.
struct Values128 {
  alignas(64) int8_t v[128] = {};
  constexpr Values128() {
    for (int c = 0; c < 128; ++c) v[c] = kTables.value[c];
  }
};
constexpr Values128 kValues128;

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t GroupsAvx512(std::string_view in,
                                                                                 char* out) {
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  const __m512i values_lo = _mm512_load_si512(kValues128.v);
  const __m512i values_hi = _mm512_load_si512(kValues128.v + 64);
  // Output byte i is byte 2 - i % 3 of 32-bit word i / 3.
  alignas(64) static constexpr auto kOrder = [] {
    std::array<uint8_t, 64> order{};
    for (int i = 0; i < 48; ++i) order[i] = static_cast<uint8_t>(4 * (i / 3) + 2 - i % 3);
    return order;
  }();
  const __m512i order = _mm512_load_si512(kOrder.data());
  const __mmask64 kStored = (uint64_t{1} << 48) - 1;
  std::size_t pos = 0;
  std::size_t q = 0;
  for (; pos + 64 <= n; pos += 64, q += 48) {
    const __m512i chars = _mm512_loadu_si512(src + pos);
    const __m512i values = _mm512_permutex2var_epi8(values_lo, chars, values_hi);
    if (_mm512_movepi8_mask(_mm512_or_si512(chars, values)) != 0) break;
    const __m512i pairs = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
    const __m512i words = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
    _mm512_mask_storeu_epi8(out + q, kStored, _mm512_maskz_permutexvar_epi8(kStored, order, words));
  }
  return GroupsScalarFrom(in, pos / 4, out, q);
}
#endif

std::span<const Decoder> Detect() {
  static const std::vector<Decoder> decoders = [] {
    std::vector<Decoder> all{{"scalar", &DecodeWith<GroupsScalar>, &GroupsScalar}};
#if defined(__x86_64__)
    if (base::CpuHasAvx2()) all.push_back({"avx2", &DecodeWith<GroupsAvx2>, &GroupsAvx2});
    if (base::CpuHasAvx512vbmi()) {
      all.push_back({"avx512vbmi", &DecodeWith<GroupsAvx512>, &GroupsAvx512});
    }
#endif
    return all;
  }();
  return decoders;
}

}  // namespace

std::span<const Decoder> Decoders() { return Detect(); }

std::optional<std::size_t> DecodeTo(std::string_view in, char* out, std::size_t* bad_at) {
  static const auto best = Detect().back().decode_to;
  return best(in, out, bad_at);
}

std::size_t DecodeGroups(std::string_view in, char* out) {
  static const auto best = Detect().back().decode_groups;
  return best(in, out);
}

std::size_t FirstBadByte(std::string_view in) {
  std::size_t digits = 0;  // alphabet characters and padding seen so far
  bool padded = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only fill the third and fourth place of a group.
      if (!padded && digits % 4 < 2) return i;
      padded = true;
      ++digits;
      continue;
    }
    if (kTables.value[c] < 0 || padded) return i;
    ++digits;
  }
  // Every byte fits: the last group is incomplete or wrongly padded.
  return in.size();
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
