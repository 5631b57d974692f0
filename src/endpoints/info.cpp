/*
 * Builds the information record from literals on each request and sends it as JSON, reading
 * neither the parameters nor the request, so calls share no state.
 */
#include "endpoints/info.h"

#include "api/json_producer.h"

namespace gw::endpoints {

api::GatewayConfig GatewayInformation() {
  api::GatewayConfig config;
  config.DownloadEndpoint = "/orvane/http-gwy/v1/download";
  // The transfer paths here repeat DownloadEndpoint and UploadEndpoint, and kUploadPath in
  // http_upload.cpp matches the upload one; change them together.
  config.Endpoints = std::vector<std::string>{
      "/orvane/http-gwy/v1/info", "/orvane/http-gwy/v1/upload", "/orvane/http-gwy/v1/download"};
  config.Name = "Vadric Orvane HTTP Gateway";
  config.UploadEndpoint = "/orvane/http-gwy/v1/upload";
  config.Version = "2.0";
  return config;
}

api::OperationHandler<api::GetGatewayConfigParams> GetGatewayConfigHandler() {
  return [](const api::GetGatewayConfigParams&, http::Request&,
            http::ResponseWriter& writer) -> boost::asio::awaitable<void> {
    co_await api::WriteJSON(writer, 200, GatewayInformation().MarshalJSON());
  };
}

}  // namespace gw::endpoints
