// The server's side of WebSocket framing, without I/O: a reader that turns
// the client's bytes into whole messages and control frames, and the
// encoding of the server's own (unmasked) frames.
//
// Uploads arrive as megabyte text messages, so the reader moves each payload
// byte once: unmasking, copying into the message and the scan for bytes
// outside ASCII are one pass over bytes that were just received. Text with
// no such byte is valid UTF-8 as it stands; only the rest is checked in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace gw::http {

enum class WsOpcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Why the client's frames were refused. Each one fails the connection with
// the close code CloseCodeFor gives.
enum class WsFault {
  kNone,
  kBadOpcode,           // an opcode the protocol reserves
  kBadReservedBits,     // RSV bits without a negotiated extension
  kUnmaskedFrame,       // a client frame must be masked
  kBadLength,           // a length not in its shortest form, or above 2^63
  kBadControlFragment,  // a control frame without FIN
  kBadControlSize,      // a control frame over 125 bytes
  kBadContinuation,     // a continuation with no message open
  kBadDataFrame,        // a new message while one is open
  kMessageTooBig,       // over the message limit
  kBadUtf8,             // a text message that is not UTF-8
  kBadCloseSize,        // a close payload of one byte
  kBadCloseCode,        // a close code no endpoint may send
  kBadCloseReason,      // a close reason that is not UTF-8
};

uint16_t CloseCodeFor(WsFault fault);

class WsFrameReader {
 public:
  enum class Event { kNeedMore, kMessage, kPing, kPong, kClose, kFault };

  explicit WsFrameReader(std::size_t max_message) : max_message_(max_message) {}

  // Takes bytes from the front of `input` up to the next event:
  //  kNeedMore  every byte was taken and no event is complete;
  //  kMessage   message() holds a whole message (binary() tells its kind);
  //  kPing, kPong, kClose  control() holds the frame's payload, unmasked;
  //             for kClose, close_code() and close_reason() are valid;
  //  kFault     fault() tells why; the reader takes nothing more.
  Event Next(std::string_view& input);

  // Room in the message for up to `max` payload bytes still to come of the
  // data frame being read: bytes received straight into it skip a copy.
  // Empty when fewer than `min` payload bytes of a data frame are due.
  std::span<char> DirectRoom(std::size_t min, std::size_t max);
  // Payload bytes of the message being read that have arrived so far.
  std::size_t message_bytes() const { return in_message_ ? filled_ : 0; }
  // Takes the first `n` bytes received into DirectRoom's span, as sent
  // (masked). Next() then goes on from them.
  void TakeDirect(std::size_t n);

  // The message of the last kMessage, to be moved from; the next message
  // starts empty.
  std::string& message() { return message_; }
  // A buffer of an earlier message, handed back: the next message is read
  // into it, which spares the allocation and the zero-fill of its bytes.
  void Recycle(std::string buffer) { recycled_ = std::move(buffer); }
  bool binary() const { return binary_; }
  std::string_view control() const { return {control_, control_size_}; }
  // 1005 ("no status") when the close frame carried none.
  uint16_t close_code() const { return close_code_; }
  std::string_view close_reason() const;
  WsFault fault() const { return fault_; }

 private:
  enum class State { kHeader, kData, kControl, kFailed };

  Event Fail(WsFault fault);
  WsFault CheckStart() const;
  std::size_t HeaderSize() const;
  Event ParseHeader();
  Event FinishControl();
  Event FinishMessage();
  // Adds header bytes from `input` up to `size` in all; whether it has them.
  bool TakeHeader(std::string_view& input, std::size_t size);
  // Unmasks the next `n` payload bytes of `input` into `out`; returns
  // whether any is outside ASCII.
  bool TakePayload(std::string_view& input, char* out, std::size_t n);
  bool Unmask(const char* in, char* out, std::size_t n);
  // Where the next `n` bytes of the message go.
  char* RoomFor(std::size_t n);

  const std::size_t max_message_;
  State state_ = State::kHeader;
  WsFault fault_ = WsFault::kNone;

  unsigned char header_[14] = {};
  std::size_t header_size_ = 0;

  // The frame being read.
  WsOpcode opcode_ = WsOpcode::kContinuation;
  bool fin_ = false;
  uint64_t remaining_ = 0;
  unsigned char mask_[4] = {};
  std::size_t mask_phase_ = 0;

  // The message being assembled.
  // Holds at least filled_ bytes while a message is assembled; bytes past
  // filled_ are left from a recycled buffer.
  std::string message_;
  std::size_t filled_ = 0;
  std::string recycled_;
  bool in_message_ = false;
  bool binary_ = false;
  bool not_ascii_ = false;
  std::size_t utf8_valid_ = 0;  // bytes of the message proven UTF-8 so far
  std::size_t last_size_ = 0;

  char control_[125] = {};
  std::size_t control_size_ = 0;
  uint16_t close_code_ = 1005;
};

// One unfragmented, unmasked frame as the server sends it.
std::string EncodeWsFrame(WsOpcode opcode, std::string_view payload);
// A close frame; a reason is cut to the 123 bytes that fit.
std::string EncodeWsClose(uint16_t code, std::string_view reason = {});

// Whether `key` is a valid Sec-WebSocket-Key of the opening handshake: 16
// bytes in standard Base64, so 22 letters of its alphabet and "==".
bool IsWebSocketKey(std::string_view key);

// XORs `n` bytes of `in` with the 4-byte `mask` starting at mask byte
// `phase`, into `out` (which may be `in`); returns whether any byte written
// is outside ASCII.
bool UnmaskCopy(const char* in, char* out, std::size_t n, const unsigned char mask[4],
                std::size_t phase);

// One implementation of UnmaskCopy. All write the same bytes and give the
// same answer; the wider ones handle more bytes per step.
struct Unmasker {
  const char* name;
  bool (*unmask)(const char* in, char* out, std::size_t n, const unsigned char mask[4], std::size_t phase);
};
// The implementations this processor can run, the portable one first and
// the one UnmaskCopy uses last.
std::span<const Unmasker> Unmaskers();

}  // namespace gw::http
