// GET v1/file/download: one file from a node, named by the query (node, user,
// path), streamed back raw through a download processor. Nothing is stored
// and no tags are built.
#pragma once

#include "api/orvane_httpgateway_api.h"
#include "api/params.h"
#include "endpoints/handler_context.h"
#include "transfer/transfer_spec.h"

namespace gw::endpoints {

// The operation handler. A failure before anything was sent is answered with
// an ErrorResponse: a ServiceError with its own status (500 when it carries
// none), "_messageCode_" that status in decimal and its DisplayMessage();
// any other fault with 500 "Internal Server Error". After the head a failure
// aborts the response. Runs on the request's coroutine; never throws.
api::OperationHandler<api::GetFileDownloadParams> GetFileDownloadHandler(HandlerContext context);

// The spec of one single-file download: id, node, user, public-key
// authentication, direction "recv", the one path and its last element as the
// download name; everything else empty.
transfer::TransferSpec SingleFileDownloadSpec(const std::string& transfer_id,
                                              const api::GetFileDownloadParams& params);

}  // namespace gw::endpoints
