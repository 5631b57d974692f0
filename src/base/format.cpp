/*
 * Builds message texts in one pass over the format. Inserted arguments are not scanned again, so a
 * percent sign inside one stays as it is.
 */
#include "base/format.h"

#include <cstdio>

namespace gw {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up are not taken for control bytes and UTF-8 passes unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace detail {

std::string FormatImpl(std::string_view format, const std::string* args, std::size_t count) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A percent sign at the very end has no verb and is copied.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
    } else if (verb == 'v' || verb == 'd' || verb == 's' || verb == 'q') {
      ++i;
      if (next < count) {
        out += verb == 'q' ? Quote(args[next]) : args[next];
        ++next;
      } else {
        // A missing argument shows in the text instead of failing; surplus arguments are ignored.
        out += "%!";
        out += verb;
        out += "(MISSING)";
      }
    } else {
      // Only the percent sign is copied here; the next round copies the byte after it.
      out += c;
    }
  }
  return out;
}

}  // namespace detail
}  // namespace gw
