/*
 * Parses media types, checks them against an allowed list and picks a response type from Accept
 * headers. ParseMediaType consumes its input from the left with small helpers that shorten a
 * string view, and reports a failure as an empty type with an error text. ContentTypeAllowed and
 * NegotiateContentType work on their own and compare types without regard to case, with wildcards
 * on the side that lists the accepted types.
 */
#include "api/media_type.h"

#include <cctype>
#include <cstdlib>
#include <set>

#include "base/text.h"

namespace gw::api {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  // The cast makes bytes from 0x80 up compare as large values where char is signed, so non-ASCII
  // is refused along with control characters, space and DEL.
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Splits a leading token off `s`.
std::string_view ConsumeToken(std::string_view& s) {
  // When the first character is not a token character, the result is empty and s is unchanged;
  // callers read that as a missing token.
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string; false when neither is there or a quote is open.
bool ConsumeValue(std::string_view& s) {
  if (s.empty()) return false;
  if (s.front() != '"') return !ConsumeToken(s).empty();
  // Starts after the opening quote and removes the text up to and including the closing one. If no
  // closing quote is found, s is left as it was.
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // Skips the character after a backslash, so an escaped quote does not end the string.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
  }
  return false;
}

}  // namespace

ParsedMediaType ParseMediaType(std::string_view value) {
  ParsedMediaType out;
  const std::size_t semi = value.find(';');
  std::string_view base = value.substr(0, semi);
  std::string type = base::AsciiLower(Trim(base));
  std::string_view rest = type;
  // The view runs over the lowercased copy. A single token without a slash is accepted, since
  // nothing is left after it; "text/" fails for lack of a subtype.
  if (ConsumeToken(rest).empty()) return {"", "mime: no media type"};
  if (!rest.empty()) {
    if (rest.front() != '/') return {"", "mime: expected slash after first token"};
    rest.remove_prefix(1);
    if (ConsumeToken(rest).empty()) return {"", "mime: expected token after slash"};
    if (!rest.empty()) return {"", "mime: unexpected content after media subtype"};
  }
  out.type = type;
  if (semi == std::string_view::npos) return out;
  std::string_view params = value.substr(semi);
  // Names are lowercased before they go in, so "Charset" and "charset" count as duplicates.
  std::set<std::string> seen;
  while (true) {
    params = TrimLeft(params);
    if (params.empty()) break;
    // Parsing advances a copy, so on failure params still starts at the bad parameter. The check
    // below needs that to recognise a lone trailing semicolon, as in "text/plain;".
    std::string_view p = params;
    bool ok = false;
    std::string name;
    if (p.front() == ';') {
      p = TrimLeft(p.substr(1));
      name = base::AsciiLower(ConsumeToken(p));
      p = TrimLeft(p);
      if (!name.empty() && !p.empty() && p.front() == '=') {
        p = TrimLeft(p.substr(1));
        ok = ConsumeValue(p);
      }
    }
    if (!ok) {
      if (Trim(params) == ";") break;  // a trailing semicolon is tolerated
      return {"", "mime: invalid media parameter"};
    }
    if (!seen.insert(name).second) return {"", "mime: duplicate parameter name"};
    params = p;
  }
  return out;
}

bool ContentTypeAllowed(const std::vector<std::string>& allowed, std::string_view type) {
  if (allowed.empty()) return true;
  const std::size_t slash = type.find('/');
  for (const auto& a : allowed) {
    if (base::EqualsIgnoreCase(a, type) || a == "*/*") return true;
    if (slash != std::string_view::npos && base::EqualsIgnoreCase(a, std::string(type.substr(0, slash)) + "/*")) {
      return true;
    }
  }
  return false;
}

std::string NegotiateContentType(const std::vector<std::string_view>& accept_values,
                                 const std::vector<std::string>& offers) {
  struct Spec {
    std::string range;
    double q;
  };
  std::vector<Spec> specs;
  for (std::string_view header : accept_values) {
    std::size_t start = 0;
    // The last item sets comma to the header's size, which moves start past the end and stops the
    // loop. Empty items, as in "a/b,,c/d", are skipped.
    while (start <= header.size()) {
      std::size_t comma = header.find(',', start);
      if (comma == std::string_view::npos) comma = header.size();
      std::string_view item = header.substr(start, comma - start);
      start = comma + 1;
      const std::size_t semi = item.find(';');
      std::string_view range = Trim(item.substr(0, semi));
      if (range.empty()) continue;
      double q = 1.0;
      bool bad = false;
      std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
      while (!params.empty()) {
        std::size_t next = params.find(';');
        std::string_view param = Trim(params.substr(0, next));
        params = next == std::string_view::npos ? "" : params.substr(next + 1);
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          std::string text(Trim(param.substr(2)));
          char* end = nullptr;
          q = std::strtod(text.c_str(), &end);
          // The whole text must be a number from 0 to 1. Otherwise the range is dropped
          // altogether, so "text/html;q=2" does not count.
          if (text.empty() || *end != '\0' || q < 0 || q > 1) bad = true;
        }
      }
      if (!bad) specs.push_back({base::AsciiLower(range), q});
    }
  }
  if (offers.empty()) return "";
  // With no usable range, whether the header is absent or its entries were dropped, the first
  // offer wins.
  if (specs.empty()) return offers.front();
  std::string best;
  double best_q = 0;
  int best_wild = 3;
  for (const auto& raw : offers) {
    // Parameters of an offer are ignored for matching, but the offer is returned in full as it was
    // given.
    std::string offer = base::AsciiLower(Trim(std::string_view(raw).substr(0, raw.find(';'))));
    for (const Spec& s : specs) {
      if (s.q <= 0) continue;
      int wild;
      if (s.range == "*/*") {
        wild = 2;
      } else if (s.range.size() > 2 && s.range.ends_with("/*") &&
                 offer.starts_with(s.range.substr(0, s.range.size() - 1))) {
        wild = 1;
      } else if (s.range == offer) {
        wild = 0;
      } else {
        continue;
      }
      if (s.q > best_q || (s.q == best_q && wild < best_wild)) {
        best = raw;
        best_q = s.q;
        best_wild = wild;
      }
    }
  }
  // Empty when no offer matched a range with q above 0.
  return best;
}

}  // namespace gw::api
