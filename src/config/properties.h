// The properties-file reader: one key/value table per file in the usual
// properties syntax (comments, continuation lines, escapes, \uXXXX), with
// ${name} references that are checked when the file is loaded and replaced
// on lookup through Get.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gw::config {

// A file that cannot be read, parsed or substituted. what() is the text
// shown in the gateway's messages: "expansion too deep", "circular
// reference", "malformed expression", or a description of the bad line.
class PropertiesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Properties {
 public:
  // A reference chain may nest this deep; one more reference fails.
  static constexpr std::size_t kMaxExpansionDepth = 64;
  // A value may grow this long when substituted, and the substitutions of a
  // lookup (of the whole file, when it is loaded) may cost this much, each
  // 64 plus the length of the text it builds; beyond either the lookup or
  // the load fails with "expansion too large". Without the bounds a few
  // lines that each refer twice to the next take hours and all memory.
  static constexpr std::size_t kMaxExpandedSize = std::size_t{256} << 10;
  static constexpr std::size_t kMaxExpansionWork = std::size_t{1} << 20;

  // Reads and parses a file (UTF-8). Every value is test-substituted against
  // the file's own keys and the environment; any failure throws
  // PropertiesError.
  static Properties Load(const std::string& path);
  // The same for text already in memory.
  static Properties Parse(std::string_view text);

  bool Has(std::string_view key) const;
  // The value as written (escapes decoded, references left alone).
  std::optional<std::string> Raw(std::string_view key) const;
  // The value with every ${name} replaced: by key `name` of this file
  // (substituted first) or else by the environment variable `name` (empty
  // when unset); the result is scanned again from its start. Throws
  // PropertiesError for a nesting deeper than kMaxExpansionDepth, a
  // circular reference, "${" without "}", or a result past the bounds above.
  std::optional<std::string> Get(std::string_view key) const;
  // Every key with its value as written.
  const std::map<std::string, std::string, std::less<>>& Entries() const { return entries_; }

 private:
  std::string Expand(std::string text, std::vector<std::string>& chain,
                     std::size_t& work) const;

  std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace gw::config
