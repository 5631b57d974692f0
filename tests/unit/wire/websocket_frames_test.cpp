/*
 * Checks the reading and writing of WebSocket frames against byte strings that are built here.
 * ClientFrame turns a FrameSpec into bytes, well formed or deliberately wrong, and Events feeds
 * them to a WsFrameReader in chosen pieces and records what it reports as text lines for
 * comparison. The reader carries its state from one piece to the next, so those lines must not
 * depend on the cuts. The other tests hold each unmasking routine to a byte-by-byte result and
 * check the encoder's headers.
 */
#include "wire/websocket_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw::http {
namespace {

// A client frame as a browser sends it (masked unless told otherwise).
// `length` overrides the declared length; `form` forces the 16- or 64-bit
// length field.
struct FrameSpec {
  unsigned first;  // FIN, RSV and opcode bits
  std::string payload;
  bool masked = true;
  // Negative means the payload's own size. Any other value changes only the header, so a frame can
  // announce 101 bytes and carry none.
  int64_t length = -1;
  int form = 0;  // 0: shortest, 2: 16-bit, 8: 64-bit
};

// Writes the first byte, the mask bit with the length, the longer length field if there is one,
// the mask and the masked payload, in that order.
std::string ClientFrame(const FrameSpec& f) {
  static constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
  const uint64_t length = f.length >= 0 ? static_cast<uint64_t>(f.length) : f.payload.size();
  std::string out;
  out.push_back(static_cast<char>(f.first));
  const char mask_bit = f.masked ? static_cast<char>(0x80) : 0;
  // Up to 125 the length fits in the second byte, up to 65535 it takes two more bytes, beyond that
  // eight. A forced form skips this choice, which is how a needlessly long field is made.
  const int form = f.form != 0 ? f.form : length < 126 ? 0 : length <= 0xFFFF ? 2 : 8;
  if (form == 0) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(length)));
  } else {
    out.push_back(static_cast<char>(mask_bit | (form == 2 ? 126 : 127)));
    // Most significant byte first: a length of 300 in the 16-bit form shifts by 8 and then 0 and
    // gives 01 2c.
    for (int shift = form * 8 - 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  }
  if (f.masked) out.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < f.payload.size(); ++i) {
    out.push_back(static_cast<char>(f.payload[i] ^ (f.masked ? kMask[i % 4] : 0)));
  }
  return out;
}

// kFin is the top bit of the first byte and the others are opcodes in its low four bits, so they
// combine with |. A bare 0x0 in the tables is a continuation frame.
constexpr unsigned kFin = 0x80;
constexpr unsigned kText = 0x1;
constexpr unsigned kBinary = 0x2;
constexpr unsigned kClose = 0x8;
constexpr unsigned kPing = 0x9;
constexpr unsigned kPong = 0xA;

std::string Frames(const std::vector<FrameSpec>& frames) {
  std::string out;
  for (const auto& f : frames) out += ClientFrame(f);
  return out;
}

// Every event with what it carries, as "kind:payload" lines.
// With `direct`, payload bytes due go straight into the reader's message as
// a receive into DirectRoom puts them.
std::vector<std::string> Events(WsFrameReader& reader, const std::string& bytes,
                                const std::vector<std::size_t>& cuts, bool direct = false) {
  std::vector<std::string> events;
  std::size_t at = 0;
  // Returns true once the input is used up and false after a fault, upon which Events stops and
  // later pieces are not fed.
  auto feed = [&](std::string_view input) {
    for (;;) {
      // The room is capped at input.size(), so the copy cannot read past the piece. TakeDirect
      // must follow the copy with the exact number of bytes stored, and Next still has to run
      // afterwards to report a message those bytes completed.
      if (std::span<char> room = direct ? reader.DirectRoom(1, input.size()) : std::span<char>(); !room.empty()) {
        std::memcpy(room.data(), input.data(), room.size());
        reader.TakeDirect(room.size());
        input.remove_prefix(room.size());
      }
      switch (reader.Next(input)) {
        case WsFrameReader::Event::kNeedMore:
          // Bytes left over here would be lost, because the next piece starts at its own cut.
          EXPECT_TRUE(input.empty());
          return true;
        case WsFrameReader::Event::kMessage:
          // Moves the text out of the reader, which then has to start the next message without
          // leftovers.
          events.push_back((reader.binary() ? "binary:" : "text:") + std::move(reader.message()));
          break;
        case WsFrameReader::Event::kPing:
          events.push_back("ping:" + std::string(reader.control()));
          break;
        case WsFrameReader::Event::kPong:
          events.push_back("pong:" + std::string(reader.control()));
          break;
        case WsFrameReader::Event::kClose:
          events.push_back("close:" + std::to_string(reader.close_code()) + ":" + std::string(reader.close_reason()));
          break;
        case WsFrameReader::Event::kFault:
          // The fault is recorded as the close code it maps to, for instance 1002.
          events.push_back("fault:" + std::to_string(CloseCodeFor(reader.fault())));
          return false;
      }
    }
  };
  for (std::size_t cut : cuts) {
    if (!feed(std::string_view(bytes).substr(at, cut - at))) return events;
    at = cut;
  }
  feed(std::string_view(bytes).substr(at));
  return events;
}

// The ping and pong sit between fragments of a text message and must be reported before it. The
// three bytes of the euro sign are spread over three fragments, so the text has to be judged
// across frames and not one frame at a time.
TEST(WsFrameReader, MessagesAndControlFramesWhateverTheReceivesLookLike) {
  // 70000 is above 65535 and so needs the 64-bit length field; the 300 bytes of binary take the
  // 16-bit one.
  const std::string big(70000, 'A');
  const std::string utf8 = "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80";
  std::string binary;
  for (int i = 0; i < 300; ++i) binary.push_back(static_cast<char>(i * 7));
  const std::string bytes = Frames({
      {kFin | kText, "hello"},
      {kFin | kText, ""},
      {kFin | kText, utf8},
      {kFin | kBinary, binary},
      {kText, "one \xe2"},
      {0x0, "\x82"},
      {kFin | kPing, "hi"},
      {0x0, "\xac two "},
      {kFin | kPong, ""},
      {kFin | 0x0, "three"},
      {kFin | kText, big},
      {kFin | kClose, "\x03\xe8" "bye"},
  });
  const std::vector<std::string> want = {
      "text:hello", "text:", "text:" + utf8, "binary:" + binary, "ping:hi", "pong:",
      "text:one \xe2\x82\xac two three", "text:" + big, "close:1000:bye"};

  struct Split {
    const char* name;
    std::vector<std::size_t> cuts;
  };
  // The second and third entries are filled in by index below, so their order matters.
  std::vector<Split> splits = {{"whole", {}}, {"byte by byte", {}}, {"random", {}}};
  for (std::size_t i = 1; i < bytes.size(); ++i) splits[1].cuts.push_back(i);
  // The fixed seed makes the same cuts in each run, with pieces of 1 to 3000 bytes.
  std::mt19937 random(7);
  for (std::size_t at = 0;;) {
    at += 1 + random() % 3000;
    if (at >= bytes.size()) break;
    splits[2].cuts.push_back(at);
  }
  for (const auto& split : splits) {
    for (bool direct : {false, true}) {
      SCOPED_TRACE(std::string(split.name) + (direct ? ", received into the message" : ""));
      WsFrameReader reader(1 << 20);
      EXPECT_EQ(Events(reader, bytes, split.cuts, direct), want);
    }
  }
}

// Each row must give exactly one event. The table separates broken framing (1002), too much data
// (1009) and bad text (1007): a 64-bit length with its top bit set is 1002, while 2^63 - 1 is well
// formed and merely too large.
TEST(WsFrameReader, RefusesWhatTheProtocolForbids) {
  // Fills the reader's limit of 100 exactly, so the single byte of the next fragment is what goes
  // over it.
  const std::string max(100, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // Close codes are the first two payload bytes, high byte first: \x03\xed is 1005 and \x13\x88 is
  // 5000. 1005 is refused when it is sent, yet it is what the reader reports for a close frame
  // with an empty payload.
  const std::vector<Case> cases = {
      {"unmasked", Frames({{kFin | kText, "a", false}}), "fault:1002"},
      {"RSV1", Frames({{kFin | 0x40 | kText, "a"}}), "fault:1002"},
      {"RSV3", Frames({{kFin | 0x10 | kText, "a"}}), "fault:1002"},
      {"opcode 3", Frames({{kFin | 0x3, "a"}}), "fault:1002"},
      {"opcode 0xB", Frames({{kFin | 0xB, "a"}}), "fault:1002"},
      {"continuation first", Frames({{kFin | 0x0, "a"}}), "fault:1002"},
      {"text inside a message", Frames({{kText, "a"}, {kFin | kText, "b"}}), "fault:1002"},
      {"fragmented ping", Frames({{kPing, "a"}}), "fault:1002"},
      {"ping of 126 bytes", Frames({{kFin | kPing, std::string(126, 'p')}}), "fault:1002"},
      {"16-bit form for 125", Frames({{kFin | kText, std::string(125, 'a'), true, -1, 2}}), "fault:1002"},
      {"64-bit form for 65535", Frames({{kFin | kText, "", true, 65535, 8}}), "fault:1002"},
      {"length 2^63", std::string("\x81\xff\x80\0\0\0\0\0\0\0mask", 14), "fault:1002"},
      {"length 2^63 - 1", Frames({{kFin | kText, "", true, INT64_MAX, 8}}), "fault:1009"},
      {"declared over the limit", Frames({{kFin | kText, "", true, 101}}), "fault:1009"},
      {"fragments over the limit", Frames({{kText, max}, {kFin | 0x0, "y"}}), "fault:1009"},
      {"bad byte", Frames({{kFin | kText, "a\xff"}}), "fault:1007"},
      {"overlong", Frames({{kFin | kText, "\xc0\xaf"}}), "fault:1007"},
      {"surrogate", Frames({{kFin | kText, "\xed\xa0\x80"}}), "fault:1007"},
      {"cut sequence at the end", Frames({{kText, "ok"}, {kFin | 0x0, "\xe2\x82"}}), "fault:1007"},
      {"bad byte in an unfinished message", Frames({{kText, "a\xff"}}), "fault:1007"},
      {"sequence that cannot go on", Frames({{kText, "a\xed\xa0"}}), "fault:1007"},
      {"close of one byte", Frames({{kFin | kClose, "\x03"}}), "fault:1002"},
      {"close code 1005", Frames({{kFin | kClose, "\x03\xed"}}), "fault:1002"},
      {"close code 999", Frames({{kFin | kClose, "\x03\xe7"}}), "fault:1002"},
      {"close code 5000", Frames({{kFin | kClose, "\x13\x88"}}), "fault:1002"},
      {"close code 1014", Frames({{kFin | kClose, "\x03\xf6"}}), "fault:1002"},
      {"close reason not UTF-8", Frames({{kFin | kClose, "\x03\xe8\xff"}}), "fault:1007"},
      {"close without a code", Frames({{kFin | kClose, ""}}), "close:1005:"},
      {"close code 4000", Frames({{kFin | kClose, "\x0f\xa0"}}), "close:4000:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With this limit a header that declares 101 bytes is refused before any payload has arrived.
    WsFrameReader reader(100);
    EXPECT_EQ(Events(reader, c.bytes, {}), std::vector<std::string>{c.want});
    if (c.want.rfind("fault", 0) == 0) {
      // A refused stream stays refused.
      const std::string frame = ClientFrame({kFin | kText, "a"});
      // This frame is valid by itself, so the fault can only come from what the reader remembers.
      std::string_view more = frame;
      EXPECT_EQ(reader.Next(more), WsFrameReader::Event::kFault);
    }
  }
}

// The buffer goes back still holding 5000 characters. The next message must contain none of them,
// while its capacity shows that the allocation was used again.
TEST(WsFrameReader, ARecycledBufferHoldsJustTheNextMessage) {
  WsFrameReader reader(1 << 20);
  std::string_view input;
  std::string first = ClientFrame({kFin | kText, std::string(5000, 'a')});
  input = first;
  ASSERT_EQ(reader.Next(input), WsFrameReader::Event::kMessage);
  std::string buffer = std::move(reader.message());
  reader.Recycle(std::move(buffer));
  // The message comes in two fragments, and the single call of Next below has to pass the first
  // without an event.
  std::string second = ClientFrame({kText, "bc"}) + ClientFrame({kFin | 0x0, "d\xc3\xa9"});
  input = second;
  ASSERT_EQ(reader.Next(input), WsFrameReader::Event::kMessage);
  EXPECT_EQ(reader.message(), "bcd\xc3\xa9");
  EXPECT_GE(reader.message().capacity(), 5000u);
}

// Every implementation against the byte rule: each mask phase, lengths
// around the vector widths, misaligned input and output, in place, and a
// single byte outside ASCII at each place (or none) for the answer.
TEST(UnmaskCopy, EveryImplementationFollowsTheByteRule) {
  // Two of the mask bytes have their top bit set and two do not, so a routine that looked for high
  // bytes in the masked input would give wrong answers.
  const unsigned char mask[4] = {0x80, 0x01, 0xfe, 0x7f};
  for (const Unmasker& unmasker : Unmaskers()) {
    for (std::size_t phase = 0; phase < 4; ++phase) {
      for (std::size_t offset = 0; offset < 3; ++offset) {
        for (std::size_t n = 0; n <= 300; n += (n < 140 ? 1 : 23)) {
          // high_at equal to n means that no byte is high. Below 20 each place is tried; above,
          // steps of 7 reach n only when it is a multiple of 7.
          for (std::size_t high_at = 0; high_at <= n; high_at += (n < 20 ? 1 : 7)) {
            SCOPED_TRACE(testing::Message() << unmasker.name << " phase " << phase << " offset " << offset
                                            << " n " << n << " high at " << high_at);
            std::string want(n, '\0');
            for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<char>((i * 31 + n) & 0x7f);
            if (high_at < n) want[high_at] = static_cast<char>(0x80 | want[high_at]);
            std::string in(offset + n, '\0');
            // Byte i is masked with mask[(phase + i) & 3], so phase 3 starts with 0x7f and goes on
            // with 0x80.
            for (std::size_t i = 0; i < n; ++i) in[offset + i] = static_cast<char>(want[i] ^ mask[(phase + i) & 3]);

            // One guard byte on each side; writing from index 1 also shifts the output against the
            // input.
            std::string out(n + 2, '*');
            const bool high = unmasker.unmask(in.data() + offset, out.data() + 1, n, mask, phase);
            ASSERT_EQ(out.substr(1, n), want);
            ASSERT_EQ(high, high_at < n);
            ASSERT_EQ(out.front(), '*');  // nothing written outside the n bytes
            ASSERT_EQ(out.back(), '*');

            std::string in_place = in.substr(offset);
            ASSERT_EQ(unmasker.unmask(in_place.data(), in_place.data(), n, mask, phase), high_at < n);
            ASSERT_EQ(in_place, want);
          }
        }
      }
    }
  }
}

// The heads carry no mask bit, and the size check rules out mask bytes: 126 bytes of text make a
// frame of 4 + 126 = 130.
TEST(EncodeWsFrame, UsesTheShortestLengthForm) {
  struct Case {
    std::size_t size;
    std::string head;
  };
  // Heads with NUL bytes are built with an explicit length, as they would otherwise end at the
  // first one.
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\0\0\0\0\0\x01\0\0", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string frame = EncodeWsFrame(WsOpcode::kText, std::string(c.size, 'z'));
    EXPECT_EQ(frame.substr(0, c.head.size()), c.head);
    EXPECT_EQ(frame.size(), c.head.size() + c.size);
  }
  // The length 5 is two bytes of code, 1011 being 0x03f3, and three of reason.
  EXPECT_EQ(EncodeWsClose(1011, "why"), "\x88\x05\x03\xf3why");
  // A control frame carries at most 125 bytes, so after the code 123 of the 200 characters remain.
  EXPECT_EQ(EncodeWsClose(1000, std::string(200, 'r')).size(), 2u + 125u);
}

}  // namespace
}  // namespace gw::http
