/*
 * Folds only the 26 ASCII letters, so the bytes of UTF-8 characters pass through unchanged, and
 * builds host:port text.
 */
#include "base/text.h"

#include <algorithm>

namespace gw::base {
namespace {

// Not std::tolower: its result depends on the C locale.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The four-iterator form returns false for texts of different lengths instead of reading past
  // the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Host "::1" with port 8080 gives "[::1]:8080".
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string JoinHostPort(std::string_view host, int64_t port) { return JoinHostPort(host, std::to_string(port)); }

}  // namespace gw::base
