#include "web/response_writer.h"

#include <string>

namespace gw::http {

boost::asio::awaitable<void> ResponseWriter::Send(int status, std::string_view content_type,
                                                  std::string_view body) {
  SetStatus(status);
  if (!content_type.empty()) headers().Set("Content-Type", std::string(content_type));
  headers().Set("Content-Length", std::to_string(body.size()));
  // The head goes with the body's first write (one system call where the
  // transport can), or with Finish when there is no body.
  if (!body.empty() && !head_only()) co_await Write(body);
  co_await Finish();
}

}  // namespace gw::http
