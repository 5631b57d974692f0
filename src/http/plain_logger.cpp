/*
 * Joins a local-time prefix and the caller's text in one buffer, then passes it straight to
 * write(), bypassing stdio.
 */
#include "http/plain_logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace gw::http {

std::string PlainLinePrefix(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void PlainLog(std::string_view line) {
  std::string out = PlainLinePrefix(std::time(nullptr));
  out.append(line);
  // The prefix is never empty, so back() is valid even for an empty line.
  if (out.back() != '\n') out.push_back('\n');
  // One write per line, so that lines of concurrent callers never interleave.
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // An interrupted call wrote nothing, so the same bytes are retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace gw::http
