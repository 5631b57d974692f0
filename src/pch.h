// Precompiled header for the HTTP transports and what starts them: Asio, its
// TLS and Beast.
#pragma once
#include "pch_asio.h"
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/ssl.hpp>
