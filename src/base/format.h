// Printf-like formatting of the gateway's fixed message texts: every "%v",
// "%d" or "%s" is replaced by the next argument in its default text form,
// "%q" by the argument as a double-quoted, escaped string, "%%" by "%".
#pragma once

#include <concepts>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace gw {

// Default text form of a value: integers in decimal, booleans true/false,
// strings unchanged, anything with operator<< through it.
template <typename T>
std::string ToText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else {
    std::ostringstream out;
    out << value;
    return out.str();
  }
}

// Double-quoted form with backslash escapes (the "%q" verb).
std::string Quote(std::string_view text);

namespace detail {
std::string FormatImpl(std::string_view format, const std::string* args, std::size_t count);
}

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::FormatImpl(format, nullptr, 0);
  } else {
    const std::string texts[] = {ToText(args)...};
    return detail::FormatImpl(format, texts, sizeof...(Args));
  }
}

}  // namespace gw
