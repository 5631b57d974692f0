// What the HTTP/1.1 classes share about the connection they serve: the
// stream types, the lowest socket under a stream, and the Connection they
// are parts of (http1_connection_impl.h, instantiated once per stream type).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "http/http1_connection.h"

namespace gw::http::http1 {

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);
// A peer that does not answer our TLS close_notify is not waited for longer.
inline constexpr auto kTlsCloseWait = std::chrono::seconds(1);

inline boost::asio::ip::tcp::socket& LowestSocket(boost::asio::ip::tcp::socket& s) { return s; }
inline boost::asio::ip::tcp::socket& LowestSocket(TlsStream& s) { return s.next_layer(); }

template <class Stream>
class Connection;

}  // namespace gw::http::http1
