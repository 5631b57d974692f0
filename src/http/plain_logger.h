// The plain line logger of the entry point and the HTTP server: one line on
// standard error, prefixed with the local date and time
// ("YYYY/MM/DD HH:MM:SS "), used before the structured logger takes over their
// output.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace gw::http {

// "YYYY/MM/DD HH:MM:SS " for `when` in local time.
std::string PlainLinePrefix(std::time_t when);
// Writes the prefixed line (with a line end) in one write. Thread-safe.
void PlainLog(std::string_view line);

}  // namespace gw::http
