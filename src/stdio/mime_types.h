// MIME type lookup by file extension, for the Content-Type of raw downloads:
// a small built-in table of the web's common types, completed by the
// system's /etc/mime.types (read once, on first use).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace gw::stdio {

class MimeTypes {
 public:
  // The built-in table only.
  MimeTypes();
  // The built-in table completed by a mime.types file ("type ext ext ..."
  // lines, "#" comments); the built-in entries take precedence, and of
  // repeated extensions in the file the first wins. A missing or unreadable
  // file leaves the built-in table.
  static MimeTypes WithFile(const std::string& path);

  // The type for an extension with its leading dot (".pdf"); an exact match
  // first, then the lower-case form; empty when unknown.
  std::string_view ByExtension(std::string_view extension) const;
  // The type for the extension of a file name's last element ("a/b.txt" ->
  // ".txt"); empty when there is none or it is unknown.
  std::string_view ByFileName(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::string> types_;
};

// The process-wide table: built-in plus /etc/mime.types. Thread-safe.
const MimeTypes& SystemMimeTypes();

// The extension of a file name's last element, with its dot ("" if none).
std::string_view FileExtension(std::string_view name);

}  // namespace gw::stdio
