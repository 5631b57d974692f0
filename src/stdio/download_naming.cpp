/*
 * Builds the names a download shows its client, inside the archive or in the response head. The
 * functions share no state and depend only on their arguments. ZipEntryName and RawFileName drop
 * leading separators through the same helper, while AttachmentDisposition only quotes the name it
 * is given.
 */
#include "stdio/download_naming.h"

#include <stdexcept>

#include "wire/zip_writer.h"
#include "vexa/path_text.h"

namespace gw::stdio {
namespace {

std::string_view StripLeadingSeparators(std::string_view name) {
  // The order matters: "/\a" loses both characters, but "\/a" loses only the backslash.
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.starts_with('\\')) name.remove_prefix(1);
  return name;
}

}  // namespace

std::string ZipEntryName(const vexa::StringMap& lookup, std::string_view reported,
                         std::string_view download_name, uint64_t ordinal) {
  std::string looked;
  // A match of the full name wins over one of its first element. With "d" mapped to "/src/d",
  // "d/a.txt" becomes "/src/d/a.txt".
  if (auto it = lookup.find(std::string(reported)); it != lookup.end()) {
    looked = it->second;
  } else if (auto slash = reported.find('/'); slash != std::string_view::npos &&
                                              (it = lookup.find(std::string(reported.substr(0, slash)))) !=
                                                  lookup.end()) {
    // A file inside a requested directory: "<dir>/<rest>" under the
    // directory's source path.
    looked = it->second + std::string(reported.substr(slash));
  } else {
    looked = std::string(reported);
  }
  std::string_view path = StripLeadingSeparators(looked);
  // Each path starts with an empty download name, so it is then kept unjoined.
  std::string name = path.starts_with(download_name) ? std::string(path)
                                                     : vexa::JoinPath(download_name, path);
  name = SanitizeZipEntryName(name);
  // Tested after sanitizing, which may itself leave nothing.
  if (name.empty()) name = "file-" + std::to_string(ordinal);
  return name;
}

std::string RawFileName(const transfer::TransferSpec& spec) {
  if (spec.Path.empty()) {
    throw std::runtime_error("the transfer spec has no paths, so the response has no file name");
  }
  return std::string(StripLeadingSeparators(spec.Path.front().Source));
}

std::string AttachmentDisposition(std::string_view file_name) {
  std::string value = "attachment; filename=\"";
  for (char c : file_name) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly count as control
    // characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      value += '_';
    } else {
      if (c == '"' || c == '\\') value += '\\';
      value += c;
    }
  }
  value += '"';
  return value;
}

}  // namespace gw::stdio
