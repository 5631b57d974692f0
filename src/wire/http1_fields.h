// The header-field text rules that the HTTP/1.1 reader and writer share:
// tokens, list values, lengths, and values that must never split a head.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gw::http::http1 {

// Whether `name` is a non-empty token, as a field name must be.
bool ValidFieldName(std::string_view name);

// Header values from handlers never split the head: CR and LF become blanks.
void AppendFieldValue(std::string& out, std::string_view value);

// Calls `fn` with each element of a comma-separated field value, blanks
// around it removed (empty elements included).
template <class Fn>
void ForEachListItem(std::string_view list, Fn fn) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    fn(item);
    pos = end + 1;
  }
}

// Whether the comma-separated `list` holds `token` (case-insensitive).
bool ContainsToken(std::string_view list, std::string_view token);

}  // namespace gw::http::http1
