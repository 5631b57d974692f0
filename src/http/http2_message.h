// The mapping between HTTP/2 header blocks and the transport-neutral request
// and response: pseudo-header fields, the header-size limit, lower-cased
// response field names without the connection-specific fields HTTP/2
// forbids; and which stream ids a client has used. Pure logic, without
// nghttp2 or Asio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/headers.h"
#include "web/request.h"

namespace gw::http {

// Collects one request's header block into a Request.
struct RequestHead {
  // Limit on the block's size (each field counts name + value + 32, as in
  // HTTP/2's header-list size); zero: no limit.
  std::size_t max_size = 0;
  std::size_t size = 0;
  bool too_large = false;  // once set, further fields are dropped
  std::string authority;

  // Takes one field: pseudo-header fields fill method/target/authority,
  // regular ones are appended to request.headers.
  void AddField(std::string_view name, std::string_view value, Request& request);
};

// Completes a request whose header block has ended: path and query from the
// target, the authority mirrored as Host, content_length from Content-Length.
void FinishRequest(const RequestHead& head, Request& request);

struct ResponseHead {
  // ":status" first, then the response's fields with lower-case names.
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<uint64_t> content_length;
  // Whether DATA frames follow the head (false: the HEADERS frame ends the
  // stream).
  bool has_body = true;
};

// `date` is sent as the Date field unless the headers carry one. Fields with
// names that are not tokens are left out; CR, LF and NUL in values become
// blanks; a Content-Length that is not a number is left out.
ResponseHead BuildResponseHead(int status, const Headers& headers, bool head_only,
                               std::string_view date);

// The stream ids a client has opened, as far as they tell a HEADERS frame on
// a lower id than one already used (RFC 9113 5.1.1: a connection error) from
// a late one on a stream that was opened (trailers for a stream the server
// has already reset, which the client cannot have known). nghttp2 ignores
// both, since it keeps no record of the ids it saw; here the ids skipped
// below the highest one are kept as gaps, so that only an id never opened is
// refused.
class ClientStreamIds {
 public:
  // Gaps beyond this many are forgotten, oldest first (their ids then pass
  // as opened, the safe side), so a client that skips ids on purpose holds
  // a bounded amount of memory.
  static constexpr std::size_t kMaxGaps = 1024;

  // A HEADERS frame begins on stream `id`. False when `id` is an odd (client)
  // id below the highest opened one that was never opened itself: the use of
  // the higher id closed it.
  bool OnHeaders(int32_t id);

 private:
  int32_t highest_ = -1;
  std::deque<std::pair<int32_t, int32_t>> gaps_;  // [first, last] odd ids, ascending
};

}  // namespace gw::http
