// The one translation unit that compiles Asio (BOOST_ASIO_SEPARATE_COMPILATION);
// Asio's TLS and Beast are in beast_impl.cpp.
#include <boost/asio/impl/src.hpp>
