/*
 * Works on the text of paths alone and never asks the file system, so paths need not exist and
 * symbolic links are not resolved.
 */
#include "vexa/path_text.h"

#include <vector>

namespace gw::vexa {
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // In "/a/b/../c" the ".." cancels b, giving "/a/c". With no name left to cancel, a relative
      // path keeps it, so "../../x" stays unchanged.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // A doubled slash does no harm, as CleanPath merges runs: "/data/" and "/x" give "/data/x".
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string LastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Without this test a path of only slashes would give an empty element.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string SafePositional(std::string arg) {
  if (!arg.empty() && arg.front() == '-') arg.insert(0, "./");
  return arg;
}

}  // namespace gw::vexa
