// POST v1/download: the first step of a download. The submitted spec is
// stored under a fresh id and the answer carries the id and the URL that
// streams the download (GET v1/download/{id}).
#pragma once

#include <string_view>

#include "api/models.h"
#include "api/orvane_httpgateway_api.h"
#include "endpoints/handler_context.h"
#include "transfer/transfer_spec.h"

namespace gw::endpoints {

// The bound model as a full TransferSpec: written as JSON (known members,
// then every additional one) and read back by the TransferSpec rules, so
// additional members that name spec fields fill them. Throws
// transfer::ServiceError (status 400, parameter "downloadTransferSpec") when
// writing or reading fails.
transfer::TransferSpec getTransferSpec(const api::DownloadTransferSpec& model);

// "<scheme>://<host>/orvane/http-gwy/v1/download/<id>", host exactly as sent.
std::string DownloadURL(std::string_view scheme, std::string_view host, std::string_view id);

// The handler of postTransferSpecForDownload: stores the spec (marked for ZIP
// delivery when it has a path) and answers 200 {"transfer_spec_id","url"};
// a conversion failure answers 400, anything else 500, each with an
// ErrorResponse body and an error log line.
api::OperationHandler<api::PostTransferSpecForDownloadParams> PostTransferSpecForDownloadHandler(
    HandlerContext context);

}  // namespace gw::endpoints
