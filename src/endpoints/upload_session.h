// The WebSocket upload session (GET v1/upload): the browser sends a transfer
// spec, then every file's content in Base64 slices; each slice goes straight
// into the transfer client's standard input in stdio-tar framing and is
// acknowledged with "end upload". A slow client slows the reading of further
// messages, so a session holds at most one slice in memory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/params.h"
#include "endpoints/handler_context.h"

namespace gw::http {
struct Request;
class ResponseWriter;
}  // namespace gw::http

namespace gw::endpoints {

// The handler of the upload operation. Refuses (403) an upgrade whose Origin
// is not in serverconfig.cors, answers 400 to a request that is not a
// WebSocket upgrade, and otherwise runs the session on the upgraded
// connection until every file has had its last slice, the browser stays
// silent for serverconfig.inbound_data_timeout seconds, the connection fails,
// or a failure is reported in an error message. The session ends with a close
// handshake: 1000 after a completed upload, 1011 otherwise. Never throws.
boost::asio::awaitable<void> WsFileUploadWithTransferSpecHandler(
    HandlerContext context, const api::PostFileWithTransferFileSpecParams& params, http::Request& request,
    http::ResponseWriter& writer);

}  // namespace gw::endpoints
