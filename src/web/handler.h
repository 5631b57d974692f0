// The request pipeline's handler type: what the HTTP layer calls for every
// request, over every transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "web/request.h"
#include "web/response_writer.h"

namespace gw::http {

using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

}  // namespace gw::http
