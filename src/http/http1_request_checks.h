// What an HTTP/1.1 request's head must satisfy before the connection trusts
// it, and the bare answer to one refused before any handler sees it.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace gw::http::http1 {

// A request's framing is only trusted when its transfer coding is exactly
// "chunked": any other coding (or a list ending in one) would leave the body's
// end to be guessed, and a proxy in front may guess differently.
bool AcceptableTransferEncoding(const boost::beast::http::request<boost::beast::http::string_body>& msg);

// More than one Host, or one that is no URI authority, makes the request's
// target ambiguous; its value is also copied into URLs the gateway hands out.
bool AcceptableHost(const boost::beast::http::request<boost::beast::http::string_body>& msg);

// A bare "400 Bad Request" style answer for requests that never reach a
// handler; it closes the connection.
std::string SimpleResponse(int status);

}  // namespace gw::http::http1
