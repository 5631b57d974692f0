// Small text and slash-path helpers of the command builder: white-space
// trimming (Unicode spaces included), lexical joining and cleaning of
// slash-separated paths, and the last element of a path.
#pragma once

#include <string>
#include <string_view>

namespace gw::vexa {

// `text` without leading and trailing white space: ASCII space, tab, LF, VT,
// FF, CR and the Unicode spaces (U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view TrimSpace(std::string_view text);
// True when TrimSpace(text) is empty.
bool IsBlankText(std::string_view text);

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
