/*
 * Checks the syntax of length and host values and implements a header list kept as a plain vector
 * of name/value pairs. Host checking splits off the port, then sends a bracketed host to the IP
 * literal check and any other host to the reg-name check. Lookups and removals scan the vector
 * linearly, ignoring case, so fields keep their insertion order and duplicates can coexist.
 */
#include "web/headers.h"

#include <charconv>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace gw::http {

std::optional<uint64_t> ParseLength(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so "12a" yields 12 and only the end
  // check rejects it. Overflow arrives through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

bool IsUnreservedOrSubDelim(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

bool ValidRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c == '%') {
      // A percent sign needs two hex digits after it: "%41" passes, while "%4" ends too early.
      if (i + 2 >= name.size() || !std::isxdigit(static_cast<unsigned char>(name[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
        return false;
      }
      i += 2;
    } else if (!IsUnreservedOrSubDelim(c)) {
      return false;
    }
  }
  return true;
}

// The text between the brackets: an IPv6 address or "v" HEX "." rest.
bool ValidIpLiteral(std::string_view inner) {
  if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) {
    std::size_t dot = inner.find('.');
    // Requires at least one character on each side of the dot, so "v.x" and "v1." both fail.
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == inner.size()) return false;
    for (std::size_t i = 1; i < dot; ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(inner[i]))) return false;
    }
    for (char c : inner.substr(dot + 1)) {
      if (c != ':' && !IsUnreservedOrSubDelim(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  in6_addr addr{};
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  return inet_pton(AF_INET6, std::string(inner).c_str(), &addr) == 1;
}

}  // namespace

bool ValidHostValue(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
    if (!ValidIpLiteral(host.substr(1, host.size() - 2))) return false;
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where ValidRegName refuses
    // it, so an unbracketed "::1" fails.
    if (std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    if (!ValidRegName(host)) return false;
  }
  // An empty port passes, so "host:" is valid.
  return std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The view points into the stored field, so changing the list may invalidate it.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualsIgnoreCase(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::Set(std::string name, std::string value) {
  // Must precede the move, which leaves name unspecified. The new field lands at the end, not in
  // the old one's place.
  Remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualsIgnoreCase(f.first, name); });
}

}  // namespace gw::http
