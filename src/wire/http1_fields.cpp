/*
 * Checks field names against the token characters, turns line ends in outgoing values into blanks,
 * and looks up tokens through the header's ForEachListItem.
 */
#include "wire/http1_fields.h"

#include <charconv>

#include "base/text.h"

namespace gw::http::http1 {

namespace {

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

void AppendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}


bool ContainsToken(std::string_view list, std::string_view token) {
  bool found = false;
  // ForEachListItem cannot stop early, so a match is latched in `found` and the later items skip
  // the comparison.
  ForEachListItem(list, [&](std::string_view item) { found = found || base::EqualsIgnoreCase(item, token); });
  return found;
}

}  // namespace gw::http::http1
