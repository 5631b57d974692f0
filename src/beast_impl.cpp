// The one translation unit that compiles Asio's TLS and Beast
// (BOOST_ASIO_SEPARATE_COMPILATION / BOOST_BEAST_SEPARATE_COMPILATION); only
// the HTTP transports link it.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
