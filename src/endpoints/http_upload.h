// The multipart upload (POST v1/upload): one request carries one upload
// session as multipart/form-data, first a part "spec" holding the same
// document as the WebSocket session's spec message, then one part per file
// whose filename parameter is the file's source in the spec. Each part's
// bytes go into the transfer client's stdio-tar stream as they arrive; the
// session holds one read buffer, whatever the files' sizes, and a slow child
// slows the reading of the request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "endpoints/handler_context.h"
#include "web/handler.h"

namespace gw::endpoints {

// Whether a request is the multipart upload: POST to the upload path (with
// or without its trailing "/"). Its body is streamed to the handler.
bool IsHttpUpload(std::string_view method, std::string_view path);

// Answers the multipart upload in front of `next`, which gets every other
// request. The answer is 200 with {"message":..,"transferID":..,"files":..,
// "bytes":..} once every file was written and the transfer client exited 0;
// otherwise the gateway's error body {"_messageCode_":..,"_statusCode_":..,
// "message":..}: 403 for an Origin that serverconfig.cors does not admit,
// 400 for a body that is not the session described above, 408 when the
// client sends nothing for serverconfig.inbound_data_timeout seconds, 503
// without a free transfer slot, 500 when the transfer client fails.
http::Handler WithHttpUpload(HandlerContext context, http::Handler next);

}  // namespace gw::endpoints
