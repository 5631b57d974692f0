/*
 * Reads the WebSocket frames a client sends and builds the frames that go back. Next() runs a
 * state machine over whatever bytes have arrived: it collects a header, checks it, then unmasks
 * the payload into the message buffer or the separate control buffer, so that a ping or close
 * between two fragments leaves the half-built message alone. DirectRoom() and TakeDirect() are a
 * second way in, where the caller puts payload bytes straight into the message buffer and they are
 * unmasked in place. Unmasking goes through the last routine in a list detected once for the CPU,
 * and also reports bytes above 0x7f, which spares pure ASCII text the UTF-8 check. A fault is
 * final for the reader.
 */
#include "wire/websocket_frames.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/cpu.h"
#include "wire/utf8.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace gw::http {

namespace {

// The largest length the 7-bit field can state by itself; 126 and 127 announce a longer length
// field. An oversized control frame therefore shows in its first two bytes.
constexpr std::size_t kMaxControlPayload = 125;
// Before its bytes arrive, a declared length gets at most this much room, or
// the last message's size and an eighth when that is more.
constexpr std::size_t kEagerReserve = std::size_t{2} << 20;

// True for reserved opcodes such as 0xB as well, so CheckStart asks IsKnownOpcode first.
bool IsControl(unsigned opcode) { return (opcode & 0x8) != 0; }

bool IsKnownOpcode(unsigned opcode) {
  switch (static_cast<WsOpcode>(opcode)) {
    case WsOpcode::kContinuation:
    case WsOpcode::kText:
    case WsOpcode::kBinary:
    case WsOpcode::kClose:
    case WsOpcode::kPing:
    case WsOpcode::kPong:
      return true;
  }
  return false;
}

// Codes a peer may put in a close frame: the registered ones meant to be
// sent, and the ranges for libraries and applications.
bool IsSendableCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013:
      return true;
    default:
      return false;
  }
}

// The first byte has the final bit set, so what is sent is a whole message in one frame, and the
// mask bit stays clear. The shortest length form is chosen: 125 is one byte, 200 becomes 126, 0,
// 200, and 65536 becomes 127 and eight bytes, high byte first.
void AppendHeader(std::string& out, WsOpcode opcode, std::size_t length) {
  out.push_back(static_cast<char>(0x80 | static_cast<unsigned>(opcode)));
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(uint64_t{length} >> shift));
  }
}

}  // namespace

// Faults without a case of their own are protocol errors, 1002. A bad close reason shares 1007
// with bad text because it is raised for a reason that is not UTF-8.
uint16_t CloseCodeFor(WsFault fault) {
  switch (fault) {
    case WsFault::kMessageTooBig:
      return 1009;
    case WsFault::kBadUtf8:
    case WsFault::kBadCloseReason:
      return 1007;
    default:
      return 1002;
  }
}

namespace {

// The mask from byte `phase` on, eight bytes long: as a 64-bit word it masks
// any eight bytes that start at a multiple of four from the start.
uint64_t MaskWord(const unsigned char mask[4], std::size_t phase) {
  unsigned char key[8];
  // With phase 1 the key bytes are mask 1, 2, 3, 0, 1, 2, 3, 0. Eight is a multiple of four, so
  // the same word fits every later group of eight.
  for (std::size_t i = 0; i < 8; ++i) key[i] = mask[(phase + i) & 3];
  uint64_t word;
  std::memcpy(&word, key, sizeof word);
  return word;
}

// Bytes from `i` on, eight at a time, then one at a time; `high` carries
// what the wider steps before saw.
bool UnmaskTail(const char* in, char* out, std::size_t i, std::size_t n, uint64_t key64, bool high) {
  uint64_t seen64 = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, in + i, sizeof word);
    word ^= key64;
    std::memcpy(out + i, &word, sizeof word);
    seen64 |= word;
  }
  unsigned char seen8 = 0;
  for (; i < n; ++i) {
    // The wider steps all advance by multiples of eight, so i & 7 still picks the key byte that
    // belongs to this position.
    const auto byte = static_cast<unsigned char>(static_cast<unsigned char>(in[i]) ^
                                                 static_cast<unsigned char>(key64 >> (8 * (i & 7))));
    out[i] = static_cast<char>(byte);
    seen8 |= byte;
  }
  return high || (seen64 & 0x8080808080808080ULL) != 0 || (seen8 & 0x80) != 0;
}

// `in` and `out` may be the same address, as TakeDirect passes them: each step loads its bytes
// before it stores to the same places. The result tells whether any unmasked byte is above 0x7f.
bool UnmaskBaseline(const char* in, char* out, std::size_t n, const unsigned char mask[4],
                    std::size_t phase) {
  const uint64_t key64 = MaskWord(mask, phase);
  std::size_t i = 0;
  bool high = false;
#if defined(__SSE2__)
  const __m128i k = _mm_set1_epi64x(static_cast<long long>(key64));
  __m128i seen = _mm_setzero_si128();
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), k);
    const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16)), k);
    const __m128i c = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32)), k);
    const __m128i d = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 48)), k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 48), d);
    seen = _mm_or_si128(seen, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
  }
  // movemask gathers the top bit of each byte, so one test after the loop covers everything OR-ed
  // into `seen`.
  high = _mm_movemask_epi8(seen) != 0;
#endif
  return UnmaskTail(in, out, i, n, key64, high);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) bool UnmaskAvx2(const char* in, char* out, std::size_t n,
                                                const unsigned char mask[4], std::size_t phase) {
  const uint64_t key64 = MaskWord(mask, phase);
  const __m256i k = _mm256_set1_epi64x(static_cast<long long>(key64));
  __m256i seen = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)), k);
    const __m256i b = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32)), k);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32), b);
    seen = _mm256_or_si256(seen, _mm256_or_si256(a, b));
  }
  return UnmaskTail(in, out, i, n, key64, _mm256_movemask_epi8(seen) != 0);
}

// 128 bytes per step; the last bytes go through masked loads and stores.
__attribute__((target("avx512f,avx512bw"))) bool UnmaskAvx512(const char* in, char* out, std::size_t n,
                                                              const unsigned char mask[4],
                                                              std::size_t phase) {
  const __m512i k = _mm512_set1_epi64(static_cast<long long>(MaskWord(mask, phase)));
  __m512i seen = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m512i a = _mm512_xor_si512(_mm512_loadu_si512(in + i), k);
    const __m512i b = _mm512_xor_si512(_mm512_loadu_si512(in + i + 64), k);
    _mm512_storeu_si512(out + i, a);
    _mm512_storeu_si512(out + i + 64, b);
    seen = _mm512_or_si512(seen, _mm512_or_si512(a, b));
  }
  for (; i < n; i += 64) {
    // A full mask needs its own case, since shifting a 64-bit one by 64 is undefined. With n = 70
    // the first round takes 64 bytes and the second has 6 left, giving the mask 0b111111.
    const __mmask64 there = n - i >= 64 ? ~__mmask64{0} : (uint64_t{1} << (n - i)) - 1;
    const __m512i a = _mm512_xor_si512(_mm512_maskz_loadu_epi8(there, in + i), k);
    _mm512_mask_storeu_epi8(out + i, there, a);
    // Lanes past the end were loaded as zero, but the XOR turned them into key bytes. They are
    // cleared here, or a mask byte above 0x7f would count as payload.
    seen = _mm512_or_si512(seen, _mm512_maskz_mov_epi8(there, a));
  }
  return _mm512_movepi8_mask(seen) != 0;
}
#endif

std::span<const Unmasker> DetectUnmaskers() {
  static const std::vector<Unmasker> unmaskers = [] {
    // Ordered from narrowest to widest, which UnmaskCopy relies on when it takes the last entry.
    // The baseline needs no CPU test, so the list is never empty.
    std::vector<Unmasker> all{{"baseline", &UnmaskBaseline}};
#if defined(__x86_64__)
    if (base::CpuHasAvx2()) all.push_back({"avx2", &UnmaskAvx2});
    if (base::CpuHasAvx512bw()) all.push_back({"avx512bw", &UnmaskAvx512});
#endif
    return all;
  }();
  return unmaskers;
}

}  // namespace

std::span<const Unmasker> Unmaskers() { return DetectUnmaskers(); }

bool UnmaskCopy(const char* in, char* out, std::size_t n, const unsigned char mask[4],
                std::size_t phase) {
  static const auto best = DetectUnmaskers().back().unmask;
  return best(in, out, n, mask, phase);
}

std::string_view WsFrameReader::close_reason() const {
  return control_size_ >= 2 ? std::string_view(control_ + 2, control_size_ - 2) : std::string_view();
}

WsFrameReader::Event WsFrameReader::Fail(WsFault fault) {
  state_ = State::kFailed;
  fault_ = fault;
  return Event::kFault;
}

// What the first two bytes alone show to be wrong.
WsFault WsFrameReader::CheckStart() const {
  const unsigned opcode = header_[0] & 0x0F;
  if ((header_[0] & 0x70) != 0) return WsFault::kBadReservedBits;
  if (!IsKnownOpcode(opcode)) return WsFault::kBadOpcode;
  if ((header_[1] & 0x80) == 0) return WsFault::kUnmaskedFrame;
  if (IsControl(opcode)) {
    if ((header_[0] & 0x80) == 0) return WsFault::kBadControlFragment;
    // The length markers 126 and 127 are above the limit too, so a control frame that gets past
    // here has its whole length in these seven bits.
    if ((header_[1] & 0x7F) > kMaxControlPayload) return WsFault::kBadControlSize;
  } else if (opcode == 0 && !in_message_) {
    return WsFault::kBadContinuation;
  } else if (opcode != 0 && in_message_) {
    return WsFault::kBadDataFrame;
  }
  return WsFault::kNone;
}

std::size_t WsFrameReader::HeaderSize() const {
  const unsigned length7 = header_[1] & 0x7F;
  // The four mask bytes are always counted, because CheckStart has already refused unmasked
  // frames. The sizes are 6, 8 for the 16-bit length and 14 for the 64-bit one. The second header
  // byte must have arrived.
  return 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + 4;
}

// Needs the complete header. kNeedMore here only means that the header was accepted; Next() goes
// on to the payload in the same call, which is how frames without payload complete.
WsFrameReader::Event WsFrameReader::ParseHeader() {
  const unsigned length7 = header_[1] & 0x7F;
  uint64_t length = length7;
  std::size_t at = 2;
  if (length7 >= 126) {
    const std::size_t bytes = length7 == 126 ? 2 : 8;
    length = 0;
    for (std::size_t j = 0; j < bytes; ++j) length = (length << 8) | header_[at + j];
    at += bytes;
    // Refuses a length with the top bit set and one that would have fitted a shorter form: 125 in
    // the 16-bit field, or 65535 in the 64-bit field.
    if ((length >> 63) != 0 || length < (bytes == 2 ? 126 : 0x10000)) return Fail(WsFault::kBadLength);
  }
  std::memcpy(mask_, header_ + at, 4);
  mask_phase_ = 0;
  header_size_ = 0;
  opcode_ = static_cast<WsOpcode>(header_[0] & 0x0F);
  fin_ = (header_[0] & 0x80) != 0;
  remaining_ = length;

  if (IsControl(static_cast<unsigned>(opcode_))) {
    control_size_ = 0;
    state_ = State::kControl;
    return Event::kNeedMore;
  }
  // A new message counts from zero, since `filled_` still holds the previous message's size at
  // this point. With a limit of 1000 and 600 bytes filled, a continuation of 401 is refused.
  // Subtracting from the limit avoids the overflow that adding a huge declared length could cause.
  const std::size_t so_far = opcode_ == WsOpcode::kContinuation ? filled_ : 0;
  if (length > max_message_ - so_far) return Fail(WsFault::kMessageTooBig);
  if (opcode_ != WsOpcode::kContinuation) {
    in_message_ = true;
    // Remembered for the whole message, because continuation frames carry opcode 0 and do not
    // repeat the type.
    binary_ = opcode_ == WsOpcode::kBinary;
    not_ascii_ = false;
    filled_ = 0;
    utf8_valid_ = 0;
    // Sizes are compared, not capacities: bytes already within the size can be overwritten without
    // RoomFor having to grow and zero-fill the string again.
    if (recycled_.size() > message_.size()) message_.swap(recycled_);
    recycled_ = std::string();
    // A first frame declaring 1 GiB reserves 2 MiB; after a 16 MiB message it would reserve 18
    // MiB. The rest grows as bytes really arrive.
    const auto room = static_cast<std::size_t>(
        std::min<uint64_t>(length, std::max(last_size_ + last_size_ / 8, kEagerReserve)));
    if (room > message_.capacity()) {
      // Nothing of the old bytes is worth the copy a reallocation makes.
      message_.clear();
      message_.reserve(room);
    }
  }
  state_ = State::kData;
  return Event::kNeedMore;
}

// `size` counts from the start of the header, not from what is already there, so Next() can ask
// for 2 and then for the full size, and a header split anywhere resumes where it stopped.
bool WsFrameReader::TakeHeader(std::string_view& input, std::size_t size) {
  const std::size_t k = std::min(size - header_size_, input.size());
  if (k > 0) std::memcpy(header_ + header_size_, input.data(), k);
  header_size_ += k;
  input.remove_prefix(k);
  return header_size_ == size;
}

bool WsFrameReader::Unmask(const char* in, char* out, std::size_t n) {
  if (n == 0) return false;
  const bool high = UnmaskCopy(in, out, n, mask_, mask_phase_);
  // Keeps the mask in step across pieces: after 5 bytes from phase 0 the next piece starts with
  // mask byte 1.
  mask_phase_ = (mask_phase_ + n) & 3;
  remaining_ -= n;
  return high;
}

bool WsFrameReader::TakePayload(std::string_view& input, char* out, std::size_t n) {
  const bool high = Unmask(input.data(), out, n);
  input.remove_prefix(n);
  return high;
}

char* WsFrameReader::RoomFor(std::size_t n) {
  // Only ever grows, so the string may be longer than `filled_` until FinishMessage trims it.
  // Growing can move the buffer, which invalidates pointers handed out earlier.
  if (message_.size() < filled_ + n) message_.resize(filled_ + n);
  return message_.data() + filled_;
}

// Empty room means that no payload is due or fewer than `min` bytes are left of it. Nothing is
// counted until TakeDirect.
std::span<char> WsFrameReader::DirectRoom(std::size_t min, std::size_t max) {
  if (state_ != State::kData || remaining_ == 0 || remaining_ < min) return {};
  const auto n = static_cast<std::size_t>(std::min<uint64_t>(remaining_, max));
  return {RoomFor(n), n};
}

// `n` must not exceed the room DirectRoom gave. This neither checks text nor ends the frame, so
// Next() has to follow, with empty input if need be, to deliver the message.
void WsFrameReader::TakeDirect(std::size_t n) {
  char* bytes = message_.data() + filled_;
  not_ascii_ |= Unmask(bytes, bytes, n);
  filled_ += n;
}

WsFrameReader::Event WsFrameReader::FinishMessage() {
  in_message_ = false;
  message_.resize(filled_);
  // Only the part after the prefix that Next() already checked is read again. Unlike ValidPrefix,
  // IsValid also refuses a character cut short, which is right once no more bytes can follow.
  if (!binary_ && not_ascii_ && !utf8::IsValid(std::string_view(message_).substr(utf8_valid_))) {
    return Fail(WsFault::kBadUtf8);
  }
  last_size_ = message_.size();
  return Event::kMessage;
}

WsFrameReader::Event WsFrameReader::FinishControl() {
  switch (opcode_) {
    case WsOpcode::kPing:
      return Event::kPing;
    case WsOpcode::kPong:
      return Event::kPong;
    default:
      break;
  }
  if (control_size_ == 0) {
    // 1005 stands for a close frame without a code. It cannot be confused with a received one, as
    // IsSendableCloseCode refuses it.
    close_code_ = 1005;
    return Event::kClose;
  }
  if (control_size_ == 1) return Fail(WsFault::kBadCloseSize);
  // High byte first: 0x03 0xE8 is 1000. The casts keep a negative char from spreading its sign
  // bits into the code.
  close_code_ = static_cast<uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                      static_cast<unsigned char>(control_[1]));
  if (!IsSendableCloseCode(close_code_)) return Fail(WsFault::kBadCloseCode);
  if (!utf8::IsValid(close_reason())) return Fail(WsFault::kBadCloseReason);
  return Event::kClose;
}

// kNeedMore comes back only when `input` is used up. After other events the rest of `input` may
// hold further frames, so the caller has to call again with it.
WsFrameReader::Event WsFrameReader::Next(std::string_view& input) {
  for (;;) {
    switch (state_) {
      case State::kFailed:
        return Event::kFault;

      case State::kHeader: {
        // With two or more bytes held, CheckStart has already passed and is not repeated on
        // resuming.
        if (header_size_ < 2) {
          TakeHeader(input, 2);
          if (header_size_ < 2) return Event::kNeedMore;
          if (WsFault fault = CheckStart(); fault != WsFault::kNone) return Fail(fault);
        }
        if (!TakeHeader(input, HeaderSize())) return Event::kNeedMore;
        if (ParseHeader() == Event::kFault) return Event::kFault;
        break;
      }

      case State::kData: {
        const auto k = static_cast<std::size_t>(std::min<uint64_t>(remaining_, input.size()));
        if (k > 0) {
          not_ascii_ |= TakePayload(input, RoomFor(k), k);
          filled_ += k;
        }
        if (remaining_ == 0 && fin_) {
          // Set before FinishMessage, so that a failure there can still replace it with kFailed.
          state_ = State::kHeader;
          return FinishMessage();
        }
        // Text that can no longer become UTF-8 is refused as soon as its
        // frame has arrived (or at once), without waiting for the rest.
        if (!binary_ && not_ascii_) {
          const auto valid = utf8::ValidPrefix(std::string_view(message_.data() + utf8_valid_, filled_ - utf8_valid_));
          if (!valid) return Fail(WsFault::kBadUtf8);
          // A character split between pieces stays outside the checked prefix: if only 0xC3 of a
          // two-byte character has arrived, the prefix stops before it and the next check starts
          // there.
          utf8_valid_ += *valid;
        }
        if (remaining_ > 0) return Event::kNeedMore;
        state_ = State::kHeader;
        break;
      }

      case State::kControl: {
        const auto k = static_cast<std::size_t>(std::min<uint64_t>(remaining_, input.size()));
        TakePayload(input, control_ + control_size_, k);
        control_size_ += k;
        if (remaining_ > 0) return Event::kNeedMore;
        state_ = State::kHeader;
        return FinishControl();
      }
    }
  }
}

std::string EncodeWsFrame(WsOpcode opcode, std::string_view payload) {
  std::string out;
  // Ten bytes is the longest header written here: two, and eight of length.
  out.reserve(payload.size() + 10);
  AppendHeader(out, opcode, payload.size());
  out.append(payload);
  return out;
}

bool IsWebSocketKey(std::string_view key) {
  // 16 bytes are five whole groups of three and one byte more: 22 letters,
  // then the padding of a group that holds one byte.
  constexpr std::size_t kLetters = 22;
  // The size is tested first, so substr cannot be asked for a start beyond the end, which would
  // throw.
  if (key.size() != kLetters + 2 || key.substr(kLetters) != "==") return false;
  for (char c : key.substr(0, kLetters)) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/';
    if (!letter) return false;
  }
  return true;
}

std::string EncodeWsClose(uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code));
  payload.append(reason.substr(0, kMaxControlPayload - 2));
  return EncodeWsFrame(WsOpcode::kClose, payload);
}

}  // namespace gw::http
