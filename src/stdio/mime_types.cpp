/*
 * Maps file extensions to MIME types through one hash table per MimeTypes object. The constructor
 * loads the built-in pairs, and WithFile then adds a file's entries where the extension is still
 * free. Lookups return views into the table's own strings, so a result must not outlive its table.
 */
#include "stdio/mime_types.h"

#include <fstream>
#include <sstream>

#include "base/text.h"

namespace gw::stdio {
namespace {

constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

}  // namespace

MimeTypes::MimeTypes() {
  for (const auto& [ext, type] : kBuiltIn) types_.emplace(ext, type);
}

MimeTypes MimeTypes::WithFile(const std::string& path) {
  MimeTypes table;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Cutting at the hash also drops trailing comments; a line left blank yields no type and is
    // skipped.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type)) continue;
    std::string ext;
    while (fields >> ext) table.types_.emplace("." + ext, type);  // keeps earlier entries
  }
  return table;
}

std::string_view MimeTypes::ByExtension(std::string_view extension) const {
  if (extension.empty()) return {};
  if (auto it = types_.find(std::string(extension)); it != types_.end()) return it->second;
  // Only the query is lowered, not the stored keys: ".PDF" finds ".pdf", but a file entry "PDF"
  // answers only to ".PDF".
  if (auto it = types_.find(base::AsciiLower(extension)); it != types_.end()) return it->second;
  return {};
}

std::string_view MimeTypes::ByFileName(std::string_view name) const {
  return ByExtension(FileExtension(name));
}

std::string_view FileExtension(std::string_view name) {
  // Scanning from the end makes "a.tar.gz" give ".gz", while "v1.2/readme" stops at the slash and
  // gives nothing.
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

const MimeTypes& SystemMimeTypes() {
  static const MimeTypes table = MimeTypes::WithFile("/etc/mime.types");
  return table;
}

}  // namespace gw::stdio
