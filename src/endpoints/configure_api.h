// Start-up wiring of the REST interface: installs the real operation handlers
// into the API object and builds the whole request pipeline the HTTP server
// serves (CORS, /swagger.json, docs page, router, binding, handlers).
#pragma once

#include "api/orvane_httpgateway_api.h"
#include "endpoints/handler_context.h"
#include "web/handler.h"

namespace gw::endpoints {

// Sets the error writer, the logger's print function, the shutdown hook and
// the operation handlers, then returns the CORS layer (the origins in force,
// context.cors) around the API's pipeline. Called once, after the
// configuration is loaded and before serving; the handlers keep `context`.
http::Handler ConfigureAPI(api::OrvaneHttpgatewayAPI& api, HandlerContext context);

}  // namespace gw::endpoints
