/*
 * Finds the first byte that is not printable ASCII, or is a quote or backslash, using the widest
 * vectors the processor offers. Plain states the rule for one byte, and the vector scans apply it
 * to whole blocks, turning each into a bit mask whose lowest set bit marks the answer. The 16- and
 * 32-byte scans leave the tail to ScanFrom, while the 64-byte one masks its last load. Detect
 * lists the usable scans once, and FirstNonPlain keeps the last of them.
 */
#include "wire/plain_text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "base/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace gw::base {

namespace {

bool Plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

std::size_t ScanFrom(std::string_view text, std::size_t i) {
  while (i < text.size() && Plain(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

#if defined(__SSE2__)
// As signed bytes, everything from 0x80 up is below 0x20 too.
std::size_t ScanSse2(std::string_view text) {
  const char* s = text.data();
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  std::size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int bits = _mm_movemask_epi8(bad); bits != 0) {
      // Bit k of the mask stands for byte k of the block. With i at 16 and a quote in the block's
      // fifth byte, the mask's lowest set bit is 4 and the result is 20.
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(bits)));
    }
  }
  return ScanFrom(text, i);
}
#else
std::size_t ScanSse2(std::string_view text) { return ScanFrom(text, 0); }
#endif

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t ScanAvx2(std::string_view text) {
  const char* s = text.data();
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i del = _mm256_set1_epi8(0x7f);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  std::size_t i = 0;
  for (; i + 32 <= text.size(); i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    // AVX2 has only a signed greater-than for bytes, so "v below space" is written as "space above
    // v".
    const __m256i bad =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi8(space, v), _mm256_cmpeq_epi8(v, del)),
                        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
    if (const auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(bad)); bits != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(bits));
    }
  }
  return ScanFrom(text, i);
}

// 128 bytes per step, each byte classified by one lookup in a 128-entry
// table (two VBMI byte permutes' worth); bytes from 0x80 up carry their own
// top bit. About twice the bytes per cycle of comparisons on the same
// 64-byte vectors.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) __mmask64 NotPlainVbmi(__m512i v, __m512i lo,
                                                                              __m512i hi) {
  // The permute uses the low seven bits of each byte as its index and ignores the top one. A quote
  // (0x22) selects its 0x80 entry; 0xc3 selects entry 0x43, which is 0, so OR-ing `v` back in is
  // what marks it.
  return _mm512_movepi8_mask(_mm512_or_si512(v, _mm512_permutex2var_epi8(lo, v, hi)));
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t ScanVbmi(std::string_view text) {
  static const auto table = [] {
    std::array<unsigned char, 128> t{};
    // The mark must be 0x80, because the mask is built from each byte's top bit.
    for (std::size_t c = 0; c < t.size(); ++c) t[c] = Plain(static_cast<unsigned char>(c)) ? 0 : 0x80;
    return t;
  }();
  const __m512i lo = _mm512_loadu_si512(table.data());
  const __m512i hi = _mm512_loadu_si512(table.data() + 64);
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __mmask64 a = NotPlainVbmi(_mm512_loadu_si512(s + i), lo, hi);
    const __mmask64 b = NotPlainVbmi(_mm512_loadu_si512(s + i + 64), lo, hi);
    if ((a | b) != 0) {
      // `a` covers the earlier 64 bytes, so a hit there wins over one in `b`.
      return i + (a != 0 ? static_cast<std::size_t>(std::countr_zero(a))
                         : 64 + static_cast<std::size_t>(std::countr_zero(b)));
    }
  }
  for (; i < n; i += 64) {
    // Shifting by 64 would be undefined, hence the separate full mask. With 3 bytes left the mask
    // is 7: the load touches only those, and the final AND drops the zeroed lanes, which the table
    // would report as control characters.
    const __mmask64 there = n - i >= 64 ? ~__mmask64{0} : (uint64_t{1} << (n - i)) - 1;
    if (const __mmask64 bits = NotPlainVbmi(_mm512_maskz_loadu_epi8(there, s + i), lo, hi) & there; bits != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(bits));
    }
  }
  return n;
}
#endif

std::span<const PlainScanner> Detect() {
  static const std::vector<PlainScanner> scanners = [] {
    std::vector<PlainScanner> all{{"baseline", &ScanSse2}};
#if defined(__x86_64__)
    // Order matters: FirstNonPlain takes the last entry. The baseline is present on any processor,
    // so the list is not empty.
    if (CpuHasAvx2()) all.push_back({"avx2", &ScanAvx2});
    if (CpuHasAvx512vbmi()) all.push_back({"avx512vbmi", &ScanVbmi});
#endif
    return all;
  }();
  return scanners;
}

}  // namespace

std::span<const PlainScanner> PlainScanners() { return Detect(); }

std::size_t FirstNonPlain(std::string_view text) {
  static const auto best = Detect().back().scan;
  return best(text);
}

}  // namespace gw::base
