/*
 * Fills 16 bytes from the kernel's random source, sets the version and variant bits, and prints
 * them as hex.
 */
#include "transfer/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace gw::transfer {
namespace {

void FillRandom(unsigned char* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // getrandom may return fewer bytes than asked for, so the loop requests the rest; an
    // interrupting signal only causes a retry.
    ssize_t got = ::getrandom(data + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading the random source");
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string NewUUID() {
  unsigned char bytes[16];
  FillRandom(bytes, sizeof bytes);
  // The upper four bits become 0100: 0xAB turns into 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

}  // namespace gw::transfer
