// GET v1/info: what the gateway is and where its transfer endpoints are. The
// answer is a fixed record, the same for every client, host and scheme.
#pragma once

#include "api/models.h"
#include "api/orvane_httpgateway_api.h"

namespace gw::endpoints {

// The gateway's information record.
api::GatewayConfig GatewayInformation();

// The handler of getGatewayConfig: 200 with the record as compact JSON.
api::OperationHandler<api::GetGatewayConfigParams> GetGatewayConfigHandler();

}  // namespace gw::endpoints
