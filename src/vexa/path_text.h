// Slash-path helpers of the command builder: lexical joining and cleaning of
// slash-separated paths, and the last element of a path.
#pragma once

#include <string>
#include <string_view>

#include "base/trim_space.h"

namespace gw::vexa {

// Lexical cleaning of a slash path: runs of "/" become one, "." elements go,
// ".." removes the element before it (not another ".."), ".." right after
// the root is dropped, no trailing "/" (except for "/" itself); a path that
// cleans to nothing is ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result; all parts empty
// gives the empty text.
std::string JoinPath(std::string_view a, std::string_view b);
// Last element: trailing "/" removed, then the text after the last "/"; a
// path of only "/" gives "/", the empty path ".".
std::string LastElement(std::string_view path);

// A positional argument that would read as an option gets "./" in front.
std::string SafePositional(std::string arg);

}  // namespace gw::vexa
