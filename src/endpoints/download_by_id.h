// GET v1/download/{transfer_spec_id}: the second step of a browser download.
// Takes the submitted spec out of the store (single use), completes its
// transfer tags and streams the transfer through a download processor, as a
// ZIP archive for every spec that has paths.
#pragma once

#include "api/orvane_httpgateway_api.h"
#include "api/params.h"
#include "endpoints/handler_context.h"

namespace gw::endpoints {

inline constexpr const char* kTransferSpecCode = "HTTP_GWY_TRANSFER_SPEC";
inline constexpr const char* kDownloadInvalidated =
    "Download Invalidated. Resubmit transfer spec for download";
inline constexpr const char* kDownloadContentError =
    "Internal Error in downloading content. Possibly due to incorrect transfer spec";
inline constexpr const char* kTransferTagsError = "Internal Error in constructing Transfer Tags";

// The operation handler. Answers 400 for an unknown or consumed id and for a
// failed transfer, 500 when the tags cannot be built or an unexpected fault
// occurs, all while nothing has been sent; after the head a failure aborts
// the response. Runs on the request's coroutine; never throws.
api::OperationHandler<api::GetFileDownloadUsingTransferSpecIDParams>
GetFileDownloadUsingTransferSpecIDHandler(HandlerContext context);

}  // namespace gw::endpoints
