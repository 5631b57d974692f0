/*
 * Turns properties text into a sorted key/value table and resolves the ${name} references in it.
 * Load reads a whole file into memory and hands it to Parse, which checks the encoding, joins
 * continued lines, splits each into key and value and decodes their escapes. Parse then expands
 * every value once, so that a bad reference fails the load and not a later lookup. The table keeps
 * the unexpanded texts; Get expands again on each call and so sees the environment as it is at
 * that moment.
 */
#include "config/properties.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "wire/utf8.h"

namespace gw::config {
namespace {

// Line ends are left out because PhysicalLines has already cut them off.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

[[noreturn]] void Fail(std::size_t line, std::string_view what) {
  throw PropertiesError(Format("line %v: %v", line, what));
}

// Four hex digits at text[i], or -1.
long Hex4(std::string_view text, std::size_t i) {
  // Catches an escape cut short by the end of the text, so the loop never reads past it.
  if (i + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = text[k];
    int digit = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Decodes the escapes of a key or value: \t \n \r \f, \uXXXX (a surrogate
// pair as one character), and a backslash before anything else stands for
// that character.
std::string Unescape(std::string_view text, std::size_t line) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is dropped.
    if (text[i] != '\\' || i + 1 == text.size()) {
      if (text[i] != '\\') out += text[i];
      continue;
    }
    char c = text[++i];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        long cp = Hex4(text, i + 1);
        if (cp < 0) Fail(line, "malformed \\uXXXX escape");
        // i now rests on the last hex digit; the loop's ++i steps past it.
        i += 4;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          // A missing or malformed second half gives -1, which fails the same range test as a
          // wrong one.
          long low = text.substr(i + 1).starts_with("\\u") ? Hex4(text, i + 3) : -1;
          if (low < 0xdc00 || low > 0xdfff) Fail(line, "\\uXXXX escape with an unpaired surrogate");
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          i += 6;
        } else if (cp >= 0xdc00 && cp <= 0xdfff) {
          Fail(line, "\\uXXXX escape with an unpaired surrogate");
        }
        utf8::Append(out, static_cast<char32_t>(cp));
        break;
      }
      default: out += c;
    }
  }
  return out;
}

// True when the line ends with an odd number of backslashes.
bool Continues(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  // Backslashes pair up: two at the end are one escaped backslash, a third continues the line.
  return n % 2 == 1;
}

std::string_view SkipBlanks(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  return text.substr(i);
}

// Cuts at \n, \r or \r\n. Empty lines are kept, because Parse derives line numbers from the index.
// The views point into `text`, which must outlive them.
std::vector<std::string_view> PhysicalLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

Properties Properties::Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PropertiesError(Format("open %v: %v", path, std::strerror(errno)));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int error = errno;
      ::close(fd);
      throw PropertiesError(Format("read %v: %v", path, std::strerror(error)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Parse(text);
}

Properties Properties::Parse(std::string_view text) {
  for (std::size_t i = 0, line = 1; i < text.size();) {
    char32_t code = 0;
    std::size_t n = utf8::SequenceAt(text, i, code);
    if (n == 0) Fail(line, "invalid UTF-8");
    if (text[i] == '\n') ++line;
    i += n;
  }
  Properties props;
  std::vector<std::string_view> lines = PhysicalLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Taken before continuation lines are joined, so an escape error names the line where the
    // entry starts.
    const std::size_t line_number = i + 1;
    std::string_view first = SkipBlanks(lines[i]);
    // Tested on the first physical line only: a continuation line starting with '#' belongs to the
    // value.
    if (first.empty() || first[0] == '#' || first[0] == '!') continue;
    std::string logical(first);
    while (Continues(logical)) {
      logical.pop_back();
      // A continuation backslash on the last line is just removed.
      if (i + 1 == lines.size()) break;
      logical += SkipBlanks(lines[++i]);
    }
    // The key ends at the first unescaped blank, '=' or ':'.
    std::size_t k = 0;
    while (k < logical.size() && !IsBlank(logical[k]) && logical[k] != '=' && logical[k] != ':') {
      // An escaped character is stepped over together with its backslash: a\=b=c splits at the
      // second '=', giving key "a=b" and value "c".
      k += logical[k] == '\\' && k + 1 < logical.size() ? 2 : 1;
    }
    std::string_view rest = SkipBlanks(std::string_view(logical).substr(k));
    // Only one separator is consumed, so "k == v" has the value "= v".
    if (!rest.empty() && (rest[0] == '=' || rest[0] == ':')) rest = SkipBlanks(rest.substr(1));
    // Escapes are decoded after the split, so a decoded '=' cannot end the key. A repeated key
    // keeps its last value.
    props.entries_[Unescape(std::string_view(logical).substr(0, k), line_number)] =
        Unescape(rest, line_number);
  }
  // One budget for the whole table, whereas Get starts each lookup at zero.
  std::size_t work = 0;
  for (const auto& [key, value] : props.entries_) {
    // The chain starts with the key itself, so a=${a} is found to be circular.
    std::vector<std::string> chain{key};
    props.Expand(value, chain, work);
  }
  return props;
}

bool Properties::Has(std::string_view key) const { return entries_.find(key) != entries_.end(); }

std::optional<std::string> Properties::Raw(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Properties::Get(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  std::vector<std::string> chain{it->first};
  std::size_t work = 0;
  return Expand(it->second, chain, work);
}

// Replaces the leftmost reference and scans again from the start, because a replacement can
// complete a new one: with b={c}, "$${b}" becomes "${c}", which is expanded in turn.
std::string Properties::Expand(std::string text, std::vector<std::string>& chain,
                               std::size_t& work) const {
  // chain[0] is the key being looked up; chain[d] the name of the d-th
  // nested reference.
  for (;;) {
    std::size_t start = text.find("${");
    if (start == std::string::npos) return text;
    std::size_t end = text.find('}', start + 2);
    if (end == std::string::npos) throw PropertiesError("malformed expression");
    std::string name = text.substr(start + 2, end - start - 2);
    if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
      throw PropertiesError("circular reference");
    }
    // The chain also holds the key, so a size of 65 means 64 references are already open.
    if (chain.size() > kMaxExpansionDepth) throw PropertiesError("expansion too deep");
    std::string value;
    if (auto it = entries_.find(name); it != entries_.end()) {
      value = it->second;
    } else if (const char* env = std::getenv(name.c_str())) {
      // Used only when the file lacks the key. The text goes through Expand too, so references
      // inside it are resolved.
      value = env;
    }
    chain.push_back(name);
    std::string replacement = Expand(std::move(value), chain, work);
    // Removed again so that the same name may be used side by side, as in ${a}${a}.
    chain.pop_back();
    // Computed before the text is built, so an oversized result is never assembled. "x${a}y" with
    // a=123: 6 - 4 + 3 = 5.
    const std::size_t size = text.size() - (end + 1 - start) + replacement.size();
    // The fixed 64 makes empty replacements cost something too, which bounds the loop at 16384
    // substitutions per budget.
    work += 64 + size;
    if (size > kMaxExpandedSize || work > kMaxExpansionWork) {
      throw PropertiesError("expansion too large");
    }
    text = text.substr(0, start) + replacement + text.substr(end + 1);
  }
}

}  // namespace gw::config
