// The WebSocket frame reader on any bytes a client may send: the events must
// not depend on how the bytes are cut into receives, a message never passes
// the limit, a text message is always UTF-8, a control payload never passes
// 125 bytes, and once refused the stream stays refused. The fused unmasking
// is held to the byte-by-byte rule on the same bytes. The handshake's key
// check takes what decodes to 16 bytes, nothing else.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "wire/utf8.h"
#include "wire/websocket_frames.h"
#include "wire/base64.h"

namespace {

using gw::http::WsFrameReader;

constexpr std::size_t kLimit = 4096;

// `recycle`: messages are read into bigger, dirty buffers handed back, and
// payload bytes due go straight into the message (DirectRoom).
std::vector<std::string> Events(std::string_view bytes, uint32_t seed, bool recycle) {
  WsFrameReader reader(kLimit);
  gw::fuzz::Pieces pieces(seed);
  std::vector<std::string> events;
  std::string spare;
  while (!bytes.empty()) {
    const std::size_t n = seed == 0 ? bytes.size() : std::min(bytes.size(), pieces.Next());
    std::string_view input = bytes.substr(0, n);
    bytes.remove_prefix(n);
    for (bool more = true; more;) {
      if (std::span<char> room = recycle ? reader.DirectRoom(1, input.size()) : std::span<char>(); !room.empty()) {
        std::memcpy(room.data(), input.data(), room.size());
        reader.TakeDirect(room.size());
        input.remove_prefix(room.size());
      }
      const WsFrameReader::Event event = reader.Next(input);
      switch (event) {
        case WsFrameReader::Event::kNeedMore:
          FUZZ_CHECK(input.empty());
          more = false;
          break;
        case WsFrameReader::Event::kMessage: {
          std::string message = std::move(reader.message());
          FUZZ_CHECK(message.size() <= kLimit);
          FUZZ_CHECK(reader.binary() || gw::utf8::IsValid(message));
          events.push_back((reader.binary() ? "b:" : "t:") + message);
          if (recycle) {
            // A bigger, dirty buffer handed back must not show through.
            message.resize(message.size() + 100, '#');
            reader.Recycle(std::move(message));
          }
          break;
        }
        case WsFrameReader::Event::kFault: {
          events.push_back("fault:" + std::to_string(static_cast<int>(reader.fault())));
          std::string_view again = "\x81\x80mask";
          FUZZ_CHECK(reader.Next(again) == WsFrameReader::Event::kFault);
          return events;
        }
        default:
          FUZZ_CHECK(reader.control().size() <= 125);
          events.push_back(std::to_string(static_cast<int>(event)) + ":" + std::string(reader.control()) +
                           (event == WsFrameReader::Event::kClose
                                ? ":" + std::to_string(reader.close_code())
                                : std::string()));
          break;
      }
    }
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint32_t seed = data[0] | 1u;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> whole = Events(bytes, 0, false);
  FUZZ_CHECK(Events(bytes, seed, false) == whole);
  FUZZ_CHECK(Events(bytes, seed + 2, true) == whole);

  const unsigned char mask[4] = {data[0], 0x5a, 0xa5, 0xff};
  const std::size_t phase = data[0] & 3;
  for (const gw::http::Unmasker& unmasker : gw::http::Unmaskers()) {
    std::string out(bytes.size(), '\0');
    const bool high = unmasker.unmask(bytes.data(), out.data(), bytes.size(), mask, phase);
    bool want_high = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto byte = static_cast<unsigned char>(static_cast<unsigned char>(bytes[i]) ^ mask[(phase + i) & 3]);
      FUZZ_CHECK(static_cast<unsigned char>(out[i]) == byte);
      want_high |= (byte & 0x80) != 0;
    }
    FUZZ_CHECK(high == want_high);
  }

  // A handshake key is taken exactly when it is 16 bytes in standard
  // Base64, as the general decoder reads it; every such encoding is taken.
  const std::string_view key = bytes.substr(0, 24 + (data[0] & 7));
  if (key.find_first_of("\r\n") == std::string_view::npos) {
    std::string decoded;
    const bool sixteen = key.size() == 24 && key.ends_with("==") && gw::base64::Decode(key, decoded) &&
                         decoded.size() == 16;
    FUZZ_CHECK(gw::http::IsWebSocketKey(key) == sixteen);
  }
  if (bytes.size() >= 16) FUZZ_CHECK(gw::http::IsWebSocketKey(gw::base64::Encode(bytes.substr(0, 16))));
  return 0;
}
